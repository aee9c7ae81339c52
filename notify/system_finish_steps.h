// The finish action's steps as this system performs them: programs started through the shell
// or directly, a terminal bell, systemctl for the power actions (or, in a dry run, a line
// saying what would have run).
#pragma once

#include <string>
#include <string_view>

#include "notify/finish_action.h"
#include "notify/http_client.h"
#include "notify/power_action.h"
#include "notify/stop_signal.h"

namespace trx {

// Where the steps show what they do; implemented by the controller.
class FinishActionOutput {
 public:
  virtual ~FinishActionOutput() = default;
  // The one-line status on the console (a wait, the countdown); empty takes it away.
  virtual void ShowStatus(std::string_view text) = 0;
  // A line for standard error and the main log.
  virtual void Report(std::string_view line) = 0;
};

struct SystemFinishConfig {
  std::string soundCmd;  // the sound player; empty: a bell when standard error is a terminal
  std::string shell = "/bin/sh";  // runs each command text as "<shell> -c <text>"
  bool powerDryRun = false;       // report the power command instead of running it
  HttpConfig hookHttp;            // how the webhook reaches its server
};

// True when the environment variable TRX_POWER_DRYRUN is set and not empty.
bool PowerDryRunRequested();

// Stop signals that arrive while the steps exist end their waits (see StopSignalWatch).
class SystemFinishSteps : public FinishActionSteps, private CountdownClock {
 public:
  SystemFinishSteps(SystemFinishConfig config, FinishActionOutput* output, OtherRunsProbe* others);

  bool PlaySound(const std::string& file, bool waitUntilPlayed) override;
  bool RunCommand(const std::string& command, bool waitForEnd) override;
  bool SendWebhook(const FinishActionContext& context) override;
  bool PowerCountdown(PowerKind kind, int seconds) override;
  void PowerAction(PowerKind kind, bool force) override;

 private:
  // CountdownClock
  bool WaitOneSecond() override;
  void Show(std::string_view line) override;

  // Polls the program every 100 ms until it ends; false when a stop signal ended the wait
  // (the program goes on).
  bool WaitForProgram(int64_t pid);

  SystemFinishConfig config;
  FinishActionOutput* output;
  OtherRunsProbe* others;
  StopSignalWatch stopWatch;
};

}  // namespace trx
