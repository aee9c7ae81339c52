/*
 * Builds the CR LF text blocks of a run log: the header with program, version and start time, the
 * run description with sources, destination, filters, command and options, the footer with the
 * status and error count, and the name of an automatic file log.
 */
#include "frontend/log_text.h"

#include <cstdio>

#include "foundation/text_conv.h"
#include "frontend/program_info.h"
#include "settings/jobs.h"

namespace trx {
namespace {

// Both rules are 49 characters wide; the header opens with the equals line and may close with the
// dash line.
const std::string kEqualsLine(49, '=');
const std::string kDashLine(49, '-');

// Each source is escaped before the join, so the joined form can always be made and no
// source is escaped twice.
std::string JoinedShownSources(const std::vector<std::string>& sources) {
  std::vector<std::string> shown;
  shown.reserve(sources.size());
  for (const std::string& source : sources) shown.push_back(EscapeForDisplay(source));
  std::string joined;
  // When the escaped sources cannot be joined, the <Source> line is left empty rather than failing
  // the log.
  if (!JoinSources(shown, &joined)) return {};
  return joined;
}

}  // namespace

std::string FormatLogHeader(const LogHeaderInfo& info) {
  char line[256];
  const LocalTime& t = info.startTime;
  std::snprintf(line, sizeof line, "%s(ver%s%s) start at %d/%02d/%02d %02d:%02d:%02d\r\n",
                kProgramName, VersionText(), AdminSuffix(), t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string text = kEqualsLine + "\r\n" + line;
  text += info.runText;
  bool showsFileLog = false;
  // The current file log is preferred; the last one is shown only when the current one is not.
  if (info.withFileLog && !info.fileLogName.empty()) {
    text += "<FileLog> " + EscapeForDisplay(info.fileLogName) + "\r\n";
    showsFileLog = true;
  } else if (info.withLastFileLog && !info.lastFileLogName.empty()) {
    text += "<FileLog> " + EscapeForDisplay(info.lastFileLogName) + "\r\n";
  }
  // A finish action always ends the header with its title and a dash line; otherwise the dash line
  // appears only when there is run text or a current file log, so a last file log alone gets none.
  if (info.finishAction >= 1) {
    text += "<PostPrc> " + EscapeForDisplay(info.finishTitle) + "\r\n" + kDashLine + "\r\n";
  } else if (!info.runText.empty() || showsFileLog) {
    text += kDashLine + "\r\n";
  }
  return text;
}

std::string BuildRunText(const RunTextInfo& info) {
  std::string text = "<Source>  " + JoinedShownSources(info.sources);
  if (!info.isDelete) text += "\r\n<DestDir> " + EscapeForDisplay(info.destDir);
  if (!info.includeText.empty()) text += "\r\n<Include> " + EscapeForDisplay(info.includeText);
  if (!info.excludeText.empty()) text += "\r\n<Exclude> " + EscapeForDisplay(info.excludeText);
  text += "\r\n<Command> " + info.commandText;
  bool noted =
      info.acl || info.stream || info.wipeDel || info.wipeNsa || info.verify || info.verifyBoth;
  // Verify runs list no options; delete runs list only the wipe options, other runs only the
  // verify, ACL and stream options.
  if (noted && !info.isVerify) {
    text += " (with";
    if (info.isDelete) {
      if (info.wipeDel) text += " OverWrite";
      if (info.wipeNsa) text += " NSA";
    } else {
      if (info.verifyBoth) text += " PerfectVerify";
      if (info.verify) text += " Verify";
      if (info.acl) text += " ACL";
      if (info.stream) text += " AltStream";
    }
    text += ")";
  }
  if (info.listing && info.listToFileLog) text += " (Listing only)";
  if (!info.jobName.empty()) text += "\r\n<JobName> " + EscapeForDisplay(info.jobName);
  text += "\r\n";
  return text;
}

std::string FormatLogFooter(bool leadingBlank, bool noErrors, const std::string& statusText,
                            const std::string& errorCountText, const LocalTime& endTime) {
  std::string text;
  // leadingBlank adds one blank line before " No Errors"; the status and result lines follow in
  // either case.
  if (noErrors) text += std::string(leadingBlank ? "\r\n" : "") + " No Errors\r\n";
  text += "\r\n" + statusText + "\r\n\r\nResult : " + errorCountText;
  char line[96];
  std::snprintf(line, sizeof line, " at %d/%02d/%02d %02d:%02d:%02d\r\n\r\n", endTime.year,
                endTime.month, endTime.day, endTime.hour, endTime.minute, endTime.second);
  return text + line;
}

std::string AutoFileLogName(const LocalTime& start, int index) {
  char name[64];
  // The index follows the start time, so names made in the same second differ by index.
  std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%d.log", start.year, start.month,
                start.day, start.hour, start.minute, start.second, index);
  return name;
}

}  // namespace trx
