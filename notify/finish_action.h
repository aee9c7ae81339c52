// The end-of-run handler: what a run's finish action does once the run has ended (a sound,
// commands, the webhook, a power action), under the conditions its flag bits set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "notify/power_action.h"
#include "settings/jobs.h"

namespace trx {

// Everything the handler decides on.
struct FinishActionContext {
  int index = -1;  // the run's finish action in the list; negative: none
  FinishActionRecord action;
  std::string hookurl;
  std::string hookpost;
  std::string report;         // the run's report for the webhook: its main-log block
  bool runHadErrors = false;  // the rule that gives the exit status -1
  bool aboutToExit = true;    // the process ends right after the handler
};

// The steps the handler takes, one call each. A step that waits returns false when a stop
// signal ended its wait: the handler then takes no further step.
class FinishActionSteps {
 public:
  virtual ~FinishActionSteps() = default;
  virtual bool PlaySound(const std::string& file, bool waitUntilPlayed) = 0;
  // command is one command of the action's list, as written.
  virtual bool RunCommand(const std::string& command, bool waitForEnd) = 0;
  // Posts the webhook; false when a stop signal ended the post.
  virtual bool SendWebhook(const FinishActionContext& context) = 0;
  // The countdown before a power action; false when it was cancelled.
  virtual bool PowerCountdown(PowerKind kind, int seconds) = 0;
  virtual void PowerAction(PowerKind kind, bool force) = 0;
};

// Runs the finish action of context. Returns false only when context names none (a negative
// index); failures of its steps never change the outcome.
bool RunFinishAction(const FinishActionContext& context, FinishActionSteps* steps);

// The commands of a finish action's command text: split at ";" outside double quotes, quotes
// kept, blanks around each command cut, empty commands dropped, duplicates kept, in order.
std::vector<std::string> SplitFinishCommands(std::string_view cmd);

// True when the webhook step of action would send (bit set, address and body present), for
// at least one of the two outcomes of a run.
bool WebhookStepMayAct(const FinishActionRecord& action, std::string_view hookurl,
                       std::string_view hookpost);

}  // namespace trx
