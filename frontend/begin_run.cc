// The run controller: beginning a run from the run parameters, starting the
// engine, and ending the run.
#include "foundation/path_array.h"
#include "foundation/str_util.h"
#include "frontend/console_out.h"
#include "frontend/log_text.h"
#include "frontend/main_dlg.h"
#include "frontend/run_request.h"
#include "settings/jobs.h"

namespace trx {
namespace {

// The display form of the sources for the header and the histories; control
// bytes are escaped first, so the joined text can always be formed.
std::string JoinedSourcesText(const std::vector<std::string>& sources) {
  std::vector<std::string> shown;
  shown.reserve(sources.size());
  for (const std::string& source : sources) shown.push_back(EscapeControlBytes(source));
  std::string joined;
  if (!JoinSources(shown, &joined)) return {};
  return joined;
}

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
                            {listing, OutputMode() == kOutputConsole, verifyCommand});
  request.notifyWnd = &notifier;
  request.notifyMsg = kNotifyMessage;
  listToFileLog = listing && (flags & kBeginCommandLine) != 0;
  unattended = form.noConfirmStop && !listing;
  errorTextShown = 0;
  userCancelled = false;
  stats = RunStats();
  runOk = true;

  bool noDestination = ModeHasNoDestination(row->mode);
  if (form.sources.empty() || (!noDestination && form.destDir.empty())) return false;

  PathArray unique(0, 10000);
  for (const std::string& source : form.sources) unique.AddPath(source);
  std::vector<std::string> srcList;
  for (int i = 0; i < unique.Count(); ++i) srcList.push_back(unique.Path(i));
  std::vector<std::string> dstList;
  if (!noDestination) dstList.push_back(form.destDir);

  bool prepared = true;
  RunFilterLists filterLists;
  if (form.filter) {
    std::string error;
    if (!BuildFilters(form, FileTimeNow(), &request, &filterLists, &error)) {
      ReportError(error);
      prepared = false;
    }
  }
  if (prepared) {
    prepared = engine->PrepareRun(&request, srcList, dstList, filterLists.includeList,
                                  filterLists.excludeList);
  }

  std::string joined = JoinedSourcesText(srcList);
  bool keepsHistory = row->mode != CopyMode::TestWrite && row->mode != CopyMode::VerifyInfoDisp &&
                      row->mode != CopyMode::VerifyInfoCheck;
  if (prepared && keepsHistory) {
    std::string storable;
    if (StorableInHistory(srcList) && JoinSources(srcList, &storable)) {
      if (row->mode == CopyMode::Delete) {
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
  if (prepared || unattended) {
    RunTextInfo info;
    info.joinedSources = joined;
    info.destDir = form.destDir;
    if (form.filter) {
      info.includeText = form.includeText;
      info.excludeText = form.excludeText;
    }
    info.commandText = row->displayText;
    info.isDelete = row->mode == CopyMode::Delete;
    info.isVerify = row->mode == CopyMode::Verify;
    info.acl = (request.flags & CF_ACL) != 0;
    info.stream = (request.flags & CF_STREAM) != 0;
    info.wipeDel = (request.flags & CF_WIPE_DEL) != 0;
    info.wipeNsa = (request.flags & CF_WIPE_NSA) != 0;
    info.verify = (request.verifyFlags & VF_VERIFY) != 0;
    info.verifyBoth = (request.verifyFlags & VF_VERIFY_BOTH) != 0;
    info.listing = listing;
    info.listToFileLog = listToFileLog;
    info.jobName = form.jobName;
    runText = BuildRunText(info);
  }
  // Runs are not limited by other running copies yet: the slot is always granted.
  if (prepared && LaunchEngine()) return true;
  FailRun();
  return false;
}

bool TMainDlg::LaunchEngine() {
  startTime = LocalNow();
  if (!engine->StartRun(&stats)) return false;
  runActive = true;
  loop->SetTimer(kPollTimerId, 250);
  return true;
}

void TMainDlg::FailRun() {
  runOk = false;
  if (!runText.empty() && unattended) {
    if (!mainLog.IsOpen() && form.logEnabled && !form.logPath.empty()) mainLog.Open(form.logPath);
    startTime = LocalNow();
    WriteLogHeader(false, false);
    if (errorTextShown == 0) PassOnErrors();
    mainLog.Append("Initialize Error\r\n\r\n");
    ConsolePrint("Initialize Error\r\n\r\n");
    mainLog.Close();
  }
  runText.clear();
}

bool TMainDlg::PassOnErrors() {
  RunStats snapshot;
  engine->GetStats(&snapshot, false);
  if (snapshot.errorText == nullptr) return false;
  std::string text;
  errorTextShown += snapshot.errorText->CopyFrom(errorTextShown, &text);
  if (text.empty()) return false;
  mainLog.Append(text);
  // Error lines go to standard error, whatever standard output is.
  WriteErrorLines(text);
  return true;
}

void TMainDlg::HandleNotify(NotifyKind kind, void* data) {
  switch (kind) {
    case NotifyKind::EndNotify:
      FinishRun();
      return;
    case NotifyKind::ConfirmNotify:
      // Errors never ask on the console: a run stops at a non-ignored error.
      if (data != nullptr) static_cast<ErrConfirm*>(data)->result = kConfirmStop;
      return;
    case NotifyKind::ListNotify:
      return;
  }
}

void TMainDlg::FinishRun() {
  loop->KillTimer(kPollTimerId);
  engine->GetStats(&stats, false);
  const RunTotals& t = stats.total;
  if (form.logEnabled && !form.logPath.empty() && !listing) {
    mainLog.Open(form.logPath);
    WriteLogHeader(true, false);
    PassOnErrors();
    mainLog.Close();
  } else {
    PassOnErrors();
  }
  engine->EndRun();
  runActive = false;
  runOk = t.errFiles == 0 && t.errDirs == 0 && t.errStops == 0;
  PostClose();
}

}  // namespace trx
