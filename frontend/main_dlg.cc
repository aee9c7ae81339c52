/*
 * Holds the controller's start-up and its reactions to loop events. Create takes the settings
 * location from the arguments, loads the settings and picks the command row; PostStart queues a
 * start message that OnMessage posts once more before RunCommandLine handles the command line.
 * While a run is active, OnTimer alternates speed adjustment with auto-slow probe settling and
 * refreshes the status; while a run waits, it polls for the run slot. A close request during a run
 * or a wait becomes a cancel, and the close is left to the run's end. Each error report is written
 * as its own block: the main log is opened, given a header and the message, then closed.
 */
#include "frontend/main_dlg.h"

#include <algorithm>

#include "frontend/console_out.h"
#include "frontend/key_wait.h"
#include "frontend/log_text.h"
#include "frontend/option_classify.h"
#include "frontend/process_setup.h"
#include "frontend/program_info.h"
#include "frontend/text_util.h"
#include "settings/settings_location.h"

namespace trx {
namespace {

// Error reports keep at most this many bytes (2047 characters of the widest kind).
constexpr size_t kMaxReportBytes = 3 * 2047;

// The settings name of a leading "/ini=" option, or nullptr.
const std::string* FindIniName(const std::vector<std::string>& args, std::string* storage) {
  // Scanning starts after the program name and stops at the first path or "--", so only a /ini=
  // placed before them counts; unknown options are skipped. Example:
  // {"trx","/ini=a.ini","/home/x"} gives "a.ini", while {"trx","/home/x","/ini=a.ini"} gives
  // nullptr.
  for (size_t i = 1; i < args.size(); ++i) {
    ClassifiedArg c = ClassifyArg(args[i]);
    if (c.kind == ArgKind::kPath || c.kind == ArgKind::kEndOfOptions) break;
    if (c.kind == ArgKind::kOption && StartsWithIgnoreCase(c.option, "/ini=")) {
      *storage = c.option.substr(5);
      return storage;
    }
  }
  return nullptr;
}

}  // namespace

TMainDlg::TMainDlg(EventLoop* eventLoop, FileSys* fileSys)
    : loop(eventLoop),
      notifier(eventLoop),
      coordinator(std::make_unique<InstanceCoordinator>()),
      engine(std::make_unique<CopyEngine>(fileSys, coordinator.get())) {
  SetOutputMode(kOutputConsole);
  // This is the process start, which the log headers show until a run sets its own time.
  startTime = LocalNow();
  engine->SetBackgroundHooks(&BeginThreadBackground, &EndThreadBackground);
}

TMainDlg::~TMainDlg() = default;

bool TMainDlg::Create(std::vector<std::string> commandLine) {
  args = std::move(commandLine);
  // "/install" alone is taken as no arguments.
  if (args.size() == 2 && EqualsIgnoreCase(args[1], "/install")) args.resize(1);
  std::string iniStorage;
  const std::string* iniName = FindIniName(args, &iniStorage);
  // The name is rejected before any settings are read; the false return makes main exit with 255.
  if (iniName != nullptr && !IsPlainFileName(*iniName)) {
    ReportError("/ini= option can't contain dirname. fname only.", "msg");
    return false;
  }
  if (!settings.Load(nullptr, nullptr, iniName ? iniName->c_str() : nullptr)) {
    ReportError("Can't initialize...");
    return false;
  }
  if (!settings.locationProblem.empty()) WriteErrorLine(settings.locationProblem);
  form.InitFromSettings(settings);
  activeTable = BuildActiveTable(settings.move_attr, settings.test_mode);
  form.commandRow = FindCommandRow(activeTable, settings.def_copy_mode, false);
  // A negative result means the default copy mode matched no row, so row 1 is used.
  if (form.commandRow < 0) form.commandRow = 1;
  SetPriorityClass(settings.priority, settings.lowIo != 0);
  return true;
}

void TMainDlg::PostStart() {
  loop->Post({kStartMessage, static_cast<int64_t>(StartPass::kPostAgain), nullptr});
}

void TMainDlg::OnMessage(const LoopMessage& msg) {
  switch (msg.id) {
    case kStartMessage:
      if (static_cast<StartPass>(msg.arg) == StartPass::kPostAgain) {
        loop->Post({kStartMessage, static_cast<int64_t>(StartPass::kHandleCommandLine), nullptr});
      } else {
        RunCommandLine();
      }
      return;
    case kCloseMessage:
      // The close message is consumed here; closeMode kAfterRun leaves the closing to the end of
      // the run.
      if (runActive || waitingForSlot) {
        // The run closes the window itself once the engine has ended.
        CancelCopy();
        form.closeMode = CloseMode::kAfterRun;
        return;
      }
      // The loop ends with 0 or -1, and main masks this to 0 or 255.
      loop->Quit(ExitStatus());
      return;
    case kNotifyMessage: HandleNotify(static_cast<NotifyKind>(msg.arg), msg.data); return;
    default: return;
  }
}

void TMainDlg::OnTimer(uint32_t /*timerId*/) {
  if (waitingForSlot) {
    PollRunSlot();
    return;
  }
  if (!runActive) return;
  ++tickCount;
  // Odd ticks apply the speed and even ticks settle the auto-slow probe, so each runs on every
  // other tick.
  if ((tickCount & 1) != 0) {
    ApplySpeed(true);
  } else {
    AutoSlowProbeSettled();
  }
  // The status texts and the drained lines every 250, 500 or 1000 ms ("infoSpan2").
  uint32_t span = 1u << std::clamp(settings.infoSpan2, 0, 2);
  if (tickCount == 1 || tickCount % span == 0) UpdateStatus(false);
}

void TMainDlg::OnSignal(int /*signalNumber*/) { CancelCopy(); }

bool TMainDlg::CancelCopy() {
  if (waitingForSlot) {
    // The run never started: it ends as it is, with no finish action and no error.
    loop->KillTimer(kPollTimerId);
    if (OutputMode() != kOutputConsole) ReportError("CancelCopy (aborted by system or etc.)");
    waitingForSlot = false;
    userCancelled = true;
    ShowStatusLine("");
    coordinator->ReleaseRunSlot();
    WriteJsonResultFile(RunOutcome::kNotStarted);
    runText.clear();
    PostClose();
    return true;
  }
  // Nothing is running or waiting, so no cancel is made.
  if (!runActive) return false;
  loop->KillTimer(kPollTimerId);
  // Nobody is asked: the run is held and let go again, which takes the held time out of the
  // run's time, and then aborted. Unattended runs record why they ended.
  engine->SuspendRun();
  if (OutputMode() != kOutputConsole) ReportError("CancelCopy (aborted by system or etc.)");
  engine->ResumeRun();
  userCancelled = true;
  // The run's end still arrives through the engine's EndNotify, and FinishRun posts the close.
  engine->AbortRun(false);
  return true;
}

void TMainDlg::RunCommandLine() {
  // Only the program name was given; runOk stays true, so the exit status is 0.
  if (args.size() < 2) {
    ConsolePrint(BannerAndUsage());
    DoKeyWait();
    PostClose();
    return;
  }
  bool attempted = false;
  if (!ParseCommandLine(args, &attempted)) {
    // An option error makes the exit status -1.
    runOk = false;
    DoKeyWait();
    PostClose();
    return;
  }
  if (form.closeMode == CloseMode::kInfoOnly) DoKeyWait();
  // A run under way (or waiting for its turn) posts the close request itself when it ends.
  if (!runActive && !waitingForSlot) PostClose();
}

const CommandRow* TMainDlg::SelectedRow() const {
  const int row = form.commandRow;
  // A negative or too large row gives nullptr.
  if (row < 0 || static_cast<size_t>(row) >= activeTable.size()) return nullptr;
  return &activeTable[static_cast<size_t>(row)];
}

void TMainDlg::PostClose() { loop->Post({kCloseMessage, 0, nullptr}); }

void TMainDlg::DoKeyWait() {
  if (KeyWaitWanted()) WaitForAnyKey();
}

std::string TMainDlg::LogHeaderText(bool withFileLog, bool withLastFileLog) const {
  LogHeaderInfo info;
  info.startTime = startTime;
  info.runText = runText;
  info.fileLogName = fileLogName;
  info.lastFileLogName = lastFileLogName;
  info.withFileLog = withFileLog;
  info.withLastFileLog = withLastFileLog;
  info.finishAction = form.finishAction;
  info.finishTitle = FinishActionTitle();
  return FormatLogHeader(info);
}

void TMainDlg::WriteLogHeader(bool withFileLog, bool withLastFileLog, bool onConsole) {
  std::string header = LogHeaderText(withFileLog, withLastFileLog);
  mainLog.Append(header);
  if (onConsole) ConsolePrint(header);
}

std::string TMainDlg::FinishActionTitle() const {
  // The default of -1 and any index past the configured actions both give an empty title.
  if (form.finishAction < 0 ||
      static_cast<size_t>(form.finishAction) >= settings.finishActions.size()) {
    return {};
  }
  return settings.finishActions[static_cast<size_t>(form.finishAction)].title;
}

void TMainDlg::OpenMainLog() {
  // A failed open leaves the log closed, and later Append calls then drop their text.
  if (mainLog.IsOpen() || !form.logEnabled || form.logPath.empty()) return;
  if (form.logInUserDir) {
    mainLog.OpenAt(settings.UserDirFd(), settings.logfile);
  } else {
    mainLog.Open(form.logPath);
  }
}

void TMainDlg::ReportError(std::string_view message) {
  // The message is kept for the JSON result before the log block is written.
  reportedErrors.emplace_back(message);
  OpenMainLog();
  WriteLogHeader(false, false);
  std::string text(message);
  mainLog.Append(text + "\r\n\r\n");
  WriteErrorLine(text);
  // Closing the log after every report releases the lock, so blocks from other processes can come
  // between reports.
  mainLog.Close();
}

void TMainDlg::ReportError(std::string_view message, std::string_view title) {
  std::string text;
  if (!title.empty()) {
    text.append(title);
    text += ": ";
  }
  text.append(message);
  // The joined "title: message" text is cut, title included, to the length Utf8CutLength returns
  // for the 6141-byte limit.
  text.resize(Utf8CutLength(text.data(), text.size(), kMaxReportBytes));
  ReportError(text);
}

}  // namespace trx
