// The run controller: beginning a run from the run parameters, starting the
// engine, and ending the run.
#include "coordination/coord_files.h"
#include "foundation/file_time.h"
#include "foundation/path_array.h"
#include "foundation/str_util.h"
#include "foundation/text_conv.h"
#include "frontend/console_out.h"
#include "frontend/log_text.h"
#include "frontend/main_dlg.h"
#include "frontend/run_request.h"
#include "frontend/status_text.h"
#include "settings/jobs.h"

namespace trx {
namespace {

bool StorableInHistory(const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (source.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

bool TMainDlg::BeginRun(uint32_t flags) {
  const CommandRow* row = SelectedRow();
  if (row == nullptr || !row->IsModeRow()) {
    ReportError(std::string(row ? row->displayText : "?") + " is not a command that runs");
    return false;
  }
  listing = (flags & kBeginListing) != 0 || ModeIsVerify(row->mode);
  request = BuildRunRequest(form, settings, *row,
                            {listing, OutputMode() == kOutputConsole, form.verifyCommand});
  request.notifyWnd = &notifier;
  request.notifyMsg = kNotifyMessage;
  listToFileLog = listing && (flags & kBeginCommandLine) != 0;
  unattended = form.noConfirmStop && !listing;
  errorTextShown = 0;
  userCancelled = false;
  stats = RunStats();
  runOk = true;
  progress.Reset();
  reportedErrors.clear();
  runStartFileTime = FileTimeNow();

  bool noDestination = ModeHasNoDestination(row->mode);
  if (form.sources.empty() || (!noDestination && form.destDir.empty())) return false;

  PathArray unique(0, 10000);
  for (const std::string& source : form.sources) unique.AddPath(source);
  std::vector<std::string> srcList;
  for (int i = 0; i < unique.Count(); ++i) srcList.push_back(unique.Path(i));
  std::vector<std::string> dstList;
  if (!noDestination) dstList.push_back(form.destDir);

  // Before the disks are looked up: they take their bits from the shared block.
  OpenCoordination();
  bool prepared = PrepareEngineRun(srcList, dstList);
  bool keepsHistory = row->mode != CopyMode::TestWrite && row->mode != CopyMode::VerifyInfoDisp &&
                      row->mode != CopyMode::VerifyInfoCheck;
  if (prepared || unattended) runText = DescribeRun(*row, srcList);
  // Delete runs never wait for other runs; a run told to start at once does not wait either.
  if (prepared && row->mode != CopyMode::Delete && !RunSlotGranted() &&
      form.forceStart != ForceStart::kAtOnce) {
    WaitForRunSlot();
    if (keepsHistory) SaveHistory(*row, srcList);
    return true;
  }
  bool launched = prepared && LaunchEngine();
  // The histories are saved once the run is under way: the save waits for the disk (two
  // flushes), which the run's first steps need not wait for. The run never reads the file.
  if (prepared && keepsHistory) SaveHistory(*row, srcList);
  if (launched) return true;
  FailRun();
  return false;
}

bool TMainDlg::PrepareEngineRun(const std::vector<std::string>& srcList,
                                const std::vector<std::string>& dstList) {
  RunFilterLists filterLists;
  if (form.filter) {
    std::string error;
    if (!BuildFilters(form, FileTimeNow(), &request, &filterLists, &error)) {
      ReportError(error);
      return false;
    }
  }
  return engine->PrepareRun(&request, srcList, dstList, filterLists.includeList,
                            filterLists.excludeList);
}

void TMainDlg::SaveHistory(const CommandRow& row, const std::vector<std::string>& srcList) {
  std::string storable;
  if (StorableInHistory(srcList) && JoinSources(srcList, &storable)) {
    if (row.mode == CopyMode::Delete) {
      settings.AddHistory(kDelHistory, storable);
    } else {
      settings.AddHistory(kSrcHistory, storable);
      settings.AddHistory(kDstHistory, form.destDir);
    }
  }
  if (form.filter) {
    settings.AddHistory(kIncludeHistory, form.includeText);
    settings.AddHistory(kExcludeHistory, form.excludeText);
    settings.AddHistory(kFromDateHistory, form.fromDateText);
    settings.AddHistory(kToDateHistory, form.toDateText);
    settings.AddHistory(kMinSizeHistory, form.minSizeText);
    settings.AddHistory(kMaxSizeHistory, form.maxSizeText);
  }
  // A settings file that cannot be written leaves the run as it is.
  settings.Save();
}

std::string TMainDlg::DescribeRun(const CommandRow& row,
                                  const std::vector<std::string>& srcList) const {
  RunTextInfo info;
  info.sources = srcList;
  info.destDir = form.destDir;
  if (form.filter) {
    info.includeText = form.includeText;
    info.excludeText = form.excludeText;
  }
  info.commandText = row.displayText;
  info.isDelete = row.mode == CopyMode::Delete;
  info.isVerify = row.mode == CopyMode::Verify;
  info.acl = (request.flags & CF_ACL) != 0;
  info.stream = (request.flags & CF_STREAM) != 0;
  info.wipeDel = (request.flags & CF_WIPE_DEL) != 0;
  info.wipeNsa = (request.flags & CF_WIPE_NSA) != 0;
  info.verify = (request.verifyFlags & VF_VERIFY) != 0;
  info.verifyBoth = (request.verifyFlags & VF_VERIFY_BOTH) != 0;
  info.listing = listing;
  info.listToFileLog = listToFileLog;
  info.jobName = form.jobName;
  return BuildRunText(info);
}

void TMainDlg::OpenCoordination() {
  if (coordinationOpened) return;
  coordinationOpened = true;
  std::string problem;
  if (!coordinator->Open(CoordDirPath(), &problem)) coordinationProblem = problem;
}

bool TMainDlg::RunSlotGranted() {
  if (!coordinator->Usable()) {
    // Without the shared block there is nobody to wait for: waiting would never end.
    if (!coordinationProblem.empty()) {
      WriteErrorLine("Runs are not coordinated (" + coordinationProblem +
                     "): this run starts without waiting for other runs");
      coordinationProblem.clear();
    }
    return true;
  }
  StartMode mode = StartMode::kWait;
  if (form.forceStart == ForceStart::kAtOnce) mode = StartMode::kAtOnce;
  if (form.forceStart == ForceStart::kLimitOnly) mode = StartMode::kLimitOnly;
  if (!coordinator->TryAcquireRunSlot(engine->DiskMask(), engine->CpuAffinity(), request.maxRunNum,
                                      mode)) {
    return false;
  }
  engine->SetThreadProcessors(coordinator->FirstCpu(), coordinator->SecondCpu());
  return true;
}

void TMainDlg::WaitForRunSlot() {
  waitingForSlot = true;
  // A stop signal ends the wait as a cancel, not by killing the process.
  loop->CatchStopSignals();
  ShowStatusLine("Waiting for other tarvonix...");
  loop->SetTimer(kPollTimerId, 500);
}

void TMainDlg::PollRunSlot() {
  if (!RunSlotGranted()) return;
  loop->KillTimer(kPollTimerId);
  waitingForSlot = false;
  if (LaunchEngine()) return;
  FailRun();
  PostClose();
}

bool TMainDlg::LaunchEngine() {
  // From here a stop signal cancels the run instead of ending the process. Caught before the
  // engine's threads exist, so they all inherit the blocked signals (signals that cannot be
  // caught keep ending the process).
  loop->CatchStopSignals();
  runStartFileTime = FileTimeNow();
  FileTimeToLocal(runStartFileTime, &startTime);
  runEndTime = startTime;
  if (form.speedLevel == kSpeedAutoSlow) StartAutoSlow();
  // The level is in place before the threads start, so a held run is held from its first step.
  ApplySpeed(false);
  if (!engine->StartRun(&stats)) return false;
  // Opened only once the run has started, so a refused run leaves no per-file log holding a
  // header alone, and its header is shown once. The engine's lines wait in its buffer until
  // this thread drains them, after this.
  OpenFileLog();
  runActive = true;
  tickCount = 0;
  loop->SetTimer(kPollTimerId, 250);
  ApplySpeed(false);
  return true;
}

void TMainDlg::OpenFileLog() {
  if (form.fileLogMode == FileLogMode::kOff || (listing && !listToFileLog)) return;
  if (form.fileLogMode == FileLogMode::kAutoName) fileLogName.clear();
  if (form.fileLogMode == FileLogMode::kGivenName) fileLogName = form.fileLogName;
  bool opened = fileLog.Open(static_cast<int>(form.fileLogMode), settings.UserDirFd(),
                             settings.userDir, startTime, &fileLogName);
  if (!opened && form.fileLogMode == FileLogMode::kAutoName) fileLogName.clear();
  if (!opened && OutputMode() != kOutputConsole) return;
  LogHeaderInfo info;
  info.startTime = startTime;
  info.runText = runText;
  info.fileLogName = opened ? fileLogName : std::string();
  info.withFileLog = true;
  info.finishAction = form.finishAction;
  info.finishTitle = FinishActionTitle();
  std::string header = FormatLogHeader(info);
  fileLog.Append(header);
  ConsolePrint(header);
}

void TMainDlg::CloseFileLog() {
  DrainListing(true);
  std::string footer = FormatLogFooter(
      true, errorTextShown == 0 && stats.total.errFiles == 0 && stats.total.errDirs == 0,
      statusText, errorCountText, runEndTime);
  fileLog.Append(footer);
  ConsolePrint(footer);
  fileLog.Close();
  if (form.fileLogMode != FileLogMode::kGivenName) {
    lastFileLogName = fileLogName;
    fileLogName.clear();
  }
}

void TMainDlg::ApplySpeed(bool fromTimer) {
  static constexpr int32_t kLevels[10] = {0, 95, 90, 80, 70, 55, 40, 30, 20, 10};
  int32_t level = 0;
  if (form.speedLevel == kSpeedSuspend) {
    level = kSpeedHeld;
  } else if (form.speedLevel == kSpeedAutoSlow) {
    level = AutoSlowWaitLevel(fromTimer);
  } else if (form.speedLevel >= 1 && form.speedLevel <= 9) {
    level = kLevels[form.speedLevel];
  }
  engine->SetSpeed(level, form.lowIo);
  if (fromTimer || !runActive) return;
  if (level == kSpeedHeld) {
    engine->SuspendRun();
  } else {
    engine->ResumeRun();
  }
}

void TMainDlg::UpdateStatus(bool final) {
  engine->GetStats(&stats, false);
  DrainListing(false);
  if (stats.elapsedMs == 0) stats.elapsedMs = 1;
  if (stats.execElapsedMs == 0) stats.execElapsedMs = 1;
  StatusTextInfo info;
  info.mode = request.mode;
  info.flags = request.flags;
  info.verifyFlags = request.verifyFlags;
  info.listing = listing;
  info.binaryUnits = settings.notate2 != 0;
  statusText = BuildStatusText(stats, info);
  if (final && listing) {
    bool verified = (request.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) != 0;
    statusText += std::string("\r\n---- Listing") + (verified ? " (verify)" : "") + " Done ----";
  }
  if (final) resultText = BuildResultText(stats, listing, runEndTime);
  if (!final && ShowsProgress()) {
    std::string line = progress.Update(stats);
    if (!line.empty()) ShowProgressLine(line);
  }
  if ((stats.errorPolicy & IgnoreErrors) != 0) form.nonstop = true;
  if (engine->ErrorTextSize() > errorTextShown || final) {
    errorCountText = BuildErrorCountText(stats);
  }
}

void TMainDlg::DrainListing(bool all) {
  static constexpr size_t kFileLogBatch = 524287;
  if (!runActive) return;
  if (!all && !listing && engine->ListBytesWaiting() <= kFileLogBatch) return;
  std::string text;
  if (engine->DrainList(&text) == 0) return;
  // The engine has escaped every name, so no line can be forged here.
  if (listing) ConsolePrint(text);
  if (!listing || listToFileLog) fileLog.Append(text);
}

void TMainDlg::FailRun() {
  runOk = false;
  coordinator->ReleaseRunSlot();
  if (!runText.empty() && unattended) {
    OpenMainLog();
    startTime = LocalNow();
    WriteLogHeader(false, false);
    if (errorTextShown == 0) PassOnErrors();
    mainLog.Append("Initialize Error\r\n\r\n");
    ConsolePrint("Initialize Error\r\n\r\n");
    mainLog.Close();
  } else if (errorTextShown == 0) {
    // A listing or a run that asks before it stops still says on standard error why it did
    // not start: a bare exit status would leave the user guessing.
    PassOnErrors();
  }
  WriteJsonResultFile(RunOutcome::kNotStarted);
  runText.clear();
}

std::string TMainDlg::TakeErrorText() {
  std::string text;
  // The copy runs to the end of the text as it stands, so that end is what has been shown.
  errorTextShown = engine->CopyErrorText(errorTextShown, &text);
  return text;
}

bool TMainDlg::PassOnErrors() {
  std::string text = TakeErrorText();
  if (text.empty()) return false;
  mainLog.Append(text);
  // Error lines go to standard error, whatever standard output is.
  WriteErrorLines(text);
  return true;
}

RunLogBlock TMainDlg::TakeRunLogBlock() {
  RunLogBlock block;
  block.header = LogHeaderText(true, false);
  block.errors = TakeErrorText();
  const RunTotals& t = stats.total;
  block.footer = FormatLogFooter(false, errorTextShown == 0 && t.errFiles == 0 && t.errDirs == 0,
                                 statusText, errorCountText, runEndTime);
  return block;
}

void TMainDlg::HandleNotify(NotifyKind kind, void* data) {
  switch (kind) {
    case NotifyKind::EndNotify: FinishRun(); return;
    case NotifyKind::ConfirmNotify:
      // Errors never ask on the console: a run stops at a non-ignored error.
      if (data != nullptr) static_cast<ErrConfirm*>(data)->result = ConfirmAnswer::kStop;
      return;
    case NotifyKind::ListNotify: DrainListing(true); return;
  }
}

void TMainDlg::FinishRun() {
  loop->KillTimer(kPollTimerId);
  runEndTime = LocalNow();
  UpdateStatus(true);
  const RunTotals& t = stats.total;
  const bool stopped = t.errStops != 0 || stats.preTotal.errStops != 0;
  runOk = t.errFiles == 0 && t.errDirs == 0 && !stopped;
  // A run that went through ends its progress line at 100 % before the summary replaces it.
  if (ShowsProgress() && stats.walkDone != 0 && !stopped && !userCancelled) {
    ShowProgressLine(progress.Completed());
  }
  RunLogBlock block = TakeRunLogBlock();
  const bool logged = !listing && form.logEnabled && !form.logPath.empty();
  if (logged) {
    OpenMainLog();
    // The header and footer of the main log's block are not shown again on the console.
    mainLog.Append(block.header);
    mainLog.Append(block.errors);
  }
  // Error lines go to standard error, whatever standard output is.
  if (!block.errors.empty()) WriteErrorLines(block.errors);
  if (logged) {
    mainLog.Append(block.footer);
    mainLog.Close();
  }
  if (form.fileLogMode != FileLogMode::kOff && (listToFileLog || !listing)) CloseFileLog();
  // Without a footer on the console nothing has replaced the progress line.
  SettleStatusLine();
  RunOutcome outcome = userCancelled ? RunOutcome::kCancelled
                       : stopped     ? RunOutcome::kStopped
                                     : RunOutcome::kCompleted;
  // Before EndRun, which forgets the run's error lines.
  WriteJsonResultFile(outcome);
  engine->EndRun();
  runActive = false;
  coordinator->ReleaseRunSlot();
  // After the engine's threads have ended and the run's block is in the main log.
  DoFinishAction(block);
  runText.clear();
  PostClose();
}

bool TMainDlg::ShowsProgress() const {
  if (listing) return false;
  switch (request.mode) {
    case CopyMode::Copy:
    case CopyMode::Exist:
    case CopyMode::Sync:
    case CopyMode::Move: return true;
    default: return false;
  }
}

void TMainDlg::WriteJsonResultFile(RunOutcome outcome) {
  if (form.jsonPath.empty()) return;
  const CommandRow* row = SelectedRow();
  JsonResultInfo info;
  if (row != nullptr) {
    info.command = row->name;
    info.commandText = row->displayText;
  }
  info.sources = form.sources;
  if (row == nullptr || !ModeHasNoDestination(row->mode)) info.destination = form.destDir;
  info.startTime = runStartFileTime;
  info.endTime = FileTimeNow();
  info.outcome = outcome;
  info.exitStatus = runOk ? 0 : 255;
  info.stats = stats;
  info.textInfo.mode = request.mode;
  info.textInfo.flags = request.flags;
  info.textInfo.verifyFlags = request.verifyFlags;
  info.textInfo.listing = listing;
  info.textInfo.binaryUnits = settings.notate2 != 0;
  info.errorsTruncated = engine->CopyErrorParts(&info.errors);
  for (const std::string& message : reportedErrors) {
    ErrorLineParts parts;
    parts.operation = message;
    info.errors.push_back(std::move(parts));
  }
  SysErr err = WriteJsonResult(form.jsonPath, BuildJsonResult(info));
  if (!err.Failed()) return;
  // Asked for and not there: the run is not a success for whoever reads the result.
  WriteErrorLine("Can't write the result to: " + EscapeForDisplay(form.jsonPath) + " (" +
                 SysErrText(err) + " " + std::to_string(err.code) + ")");
  runOk = false;
}

}  // namespace trx
