// The controller's part of a finish action: whether the run gets one, and where its steps
// show what they do (the console's status line, standard error and the main log).
#include "frontend/console_out.h"
#include "frontend/main_dlg.h"
#include "notify/finish_action.h"
#include "notify/system_finish_steps.h"
#include "notify/webhook.h"

namespace trx {
namespace {

class ControllerFinishOutput : public FinishActionOutput {
 public:
  explicit ControllerFinishOutput(TMainDlg* controller) : dlg(controller) {}
  void ShowStatus(std::string_view text) override { ShowStatusLine(text); }
  void Report(std::string_view line) override { dlg->LogFinishActionLine(line); }

 private:
  TMainDlg* dlg;
};

}  // namespace

void TMainDlg::DoFinishAction(const RunLogBlock& block) {
  // A cancelled run gets none; nor does a listing of a copy command, which changed nothing.
  if (userCancelled || (listing && !ModeIsVerify(request.mode))) return;
  FinishActionContext context;
  if (form.finishAction >= 0 &&
      static_cast<size_t>(form.finishAction) < settings.finishActions.size()) {
    context.index = form.finishAction;
    context.action = settings.finishActions[static_cast<size_t>(form.finishAction)];
  }
  context.hookurl = settings.hookurl;
  context.hookpost = settings.hookpost;
  context.report = BuildRunReport(block.header, block.errors, block.footer);
  context.runHadErrors = !runOk;
  // This program always ends after its one run.
  context.aboutToExit = true;
  SystemFinishConfig config;
  config.soundCmd = settings.sound_cmd;
  config.powerDryRun = PowerDryRunRequested();
  config.hookHttp.caFile = settings.hook_cafile;
  config.hookHttp.timeoutSec = settings.hook_timeout;
  ControllerFinishOutput output(this);
  NoOtherRunsKnown others;
  SystemFinishSteps steps(config, &output, &others);
  RunFinishAction(context, &steps);
}

void TMainDlg::LogFinishActionLine(std::string_view line) {
  WriteErrorLine(line);
  OpenMainLog();
  if (!mainLog.IsOpen()) return;
  // A block of its own: another process may have written to the log since the run's block.
  WriteLogHeader(false, false, false);
  mainLog.Append(std::string(line) + "\r\n\r\n");
  mainLog.Close();
}

}  // namespace trx
