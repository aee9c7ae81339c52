#include "notify/system_finish_steps.h"

#include <cstdlib>
#include <utility>

#include "foundation/sys_file.h"
#include "foundation/trace.h"
#include "notify/process_spawn.h"
#include "notify/webhook.h"

namespace trx {
namespace {

std::string JoinCommand(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

}  // namespace

bool PowerDryRunRequested() {
  const char* value = std::getenv("TRX_POWER_DRYRUN");
  return value != nullptr && *value != '\0';
}

SystemFinishSteps::SystemFinishSteps(SystemFinishConfig finishConfig, FinishActionOutput* out,
                                     OtherRunsProbe* otherRuns)
    : config(std::move(finishConfig)), output(out), others(otherRuns) {}

bool SystemFinishSteps::PlaySound(const std::string& file, bool waitUntilPlayed) {
  if (config.soundCmd.empty()) {
    if (IsTerminal(2)) WriteAll(2, "\a");
    return true;
  }
  ProgramStart how;
  how.searchPath = true;
  how.detached = !waitUntilPlayed;
  SysErr err;
  const int64_t pid = StartProgram({config.soundCmd, file}, how, &err);
  if (pid < 0) {
    Trace("finish action: sound player not started (err %d)", err.code);
    return true;
  }
  return !waitUntilPlayed || WaitForProgram(pid);
}

bool SystemFinishSteps::RunCommand(const std::string& command, bool waitForEnd) {
  ProgramStart how;
  how.detached = !waitForEnd;
  SysErr err;
  // The command text is the user's own: the shell runs it as written.
  const int64_t pid = StartProgram({config.shell, "-c", command}, how, &err);
  if (pid < 0) {
    // The command's text stays out of the trace: it may carry a credential.
    Trace("finish action: command not started (err %d)", err.code);
    return true;
  }
  if (!waitForEnd) return true;
  output->ShowStatus("Wait for finish action...");
  const bool ended = WaitForProgram(pid);
  output->ShowStatus("");
  return ended;
}

bool SystemFinishSteps::SendWebhook(const FinishActionContext& context) {
  WebhookTarget target;
  target.url = context.hookurl;
  target.post = context.hookpost;
  target.http = config.hookHttp;
  // A stop signal ends the post as it ends the other waits.
  target.http.stopRequested = [this] { return stopWatch.Wait(0); };
  // Whatever the server says, the run's outcome stays as it is.
  trx::SendWebhook(target, context.report);
  return !stopWatch.Stopped();
}

bool SystemFinishSteps::PowerCountdown(PowerKind kind, int seconds) {
  const bool elapsed = RunPowerCountdown(kind, seconds, this, others);
  output->ShowStatus("");
  return elapsed;
}

void SystemFinishSteps::PowerAction(PowerKind kind, bool force) {
  const std::vector<std::string> command = PowerCommand(kind, force);
  if (command.empty()) return;
  if (config.powerDryRun) {
    output->Report("power action (dry run): " + JoinCommand(command));
    return;
  }
  ProgramStart how;
  how.searchPath = true;
  SysErr err;
  const int64_t pid = StartProgram(command, how, &err);
  if (pid < 0) {
    Trace("finish action: %s not started (err %d)", command[0].c_str(), err.code);
    return;
  }
  // A refused request is systemctl's to say, on the shared standard error.
  WaitForProgram(pid);
}

bool SystemFinishSteps::WaitOneSecond() { return !stopWatch.Wait(1000); }

void SystemFinishSteps::Show(std::string_view line) { output->ShowStatus(line); }

bool SystemFinishSteps::WaitForProgram(int64_t pid) {
  while (!ProgramEnded(pid)) {
    if (stopWatch.Wait(100)) return false;
  }
  return true;
}

}  // namespace trx
