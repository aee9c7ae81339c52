/*
 * Carries out a finish action in a fixed order: sound, commands, webhook, then the power action.
 * Each step is gated by its flag bits and by whether the run had errors. Every step goes through
 * the FinishActionSteps interface, and a step returning false skips all later ones.
 * RunFinishAction still returns true in that case, since its result only says whether an action
 * existed.
 */
#include "notify/finish_action.h"

#include "foundation/tokenize.h"

namespace trx {
namespace {

bool CommandsWanted(const FinishActionContext& context) {
  const int flags = context.action.flags;
  // The on-error bit is tested first, so with both command bits set the commands run only after
  // errors; with neither bit set they always run.
  if ((flags & kFinActCmdOnError) != 0) return context.runHadErrors;
  if ((flags & kFinActCmdOnSuccess) != 0) return !context.runHadErrors;
  return true;
}

bool WebhookWanted(const FinishActionContext& context) {
  return WebhookStepMayAct(context.action, context.hookurl, context.hookpost) &&
         (context.runHadErrors || (context.action.flags & kFinActWebhookOnError) == 0);
}

}  // namespace

bool RunFinishAction(const FinishActionContext& context, FinishActionSteps* steps) {
  if (context.index < 0) return false;
  const FinishActionRecord& act = context.action;
  const bool errors = context.runHadErrors;

  if (!act.sound.empty() && ((act.flags & kFinActSoundOnError) == 0 || errors)) {
    // The sound waits until played only when the process is about to exit.
    if (!steps->PlaySound(act.sound, context.aboutToExit)) return true;
  }

  if (!act.cmd.empty() && CommandsWanted(context)) {
    const bool wait = (act.flags & kFinActWaitCmd) != 0;
    for (const std::string& command : SplitFinishCommands(act.cmd)) {
      if (!steps->RunCommand(command, wait)) return true;
    }
  }

  // The webhook: a stop signal that ends its post ends the action, as in the other waits.
  if (WebhookWanted(context) && !steps->SendWebhook(context)) return true;

  const PowerKind power = PowerKindFromFlags(act.flags);
  // A negative shutdown_time disables the power step, and the skip-on-error bit suppresses it
  // after a failed run.
  if (power != PowerKind::kNone && act.shutdown_time >= 0 &&
      !(errors && (act.flags & kFinActPowerSkipOnError) != 0)) {
    // A shutdown_time of 0 acts at once, without a countdown.
    if (act.shutdown_time > 0 && !steps->PowerCountdown(power, act.shutdown_time)) return true;
    steps->PowerAction(power, (act.flags & kFinActForcePower) != 0);
  }
  return true;
}

std::vector<std::string> SplitFinishCommands(std::string_view cmd) {
  // The tokenizer takes a writable char*, so the view is copied into a string it can work on.
  std::string text(cmd);
  std::vector<std::string> commands;
  char* context = nullptr;
  for (char* token = TokQuoted(text.data(), ";", &context, false); token != nullptr;
       token = TokQuoted(nullptr, ";", &context, false)) {
    commands.emplace_back(token);
  }
  return commands;
}

bool WebhookStepMayAct(const FinishActionRecord& action, std::string_view hookurl,
                       std::string_view hookpost) {
  return (action.flags & kFinActWebhook) != 0 && !hookurl.empty() && !hookpost.empty();
}

}  // namespace trx
