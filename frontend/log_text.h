// The texts that open and close a block of the main log and of the per-file log.
#pragma once

#include <string>
#include <vector>

#include "foundation/str_util.h"

namespace trx {

// What the log header shows.
struct LogHeaderInfo {
  LocalTime startTime{};         // start of the current run, or of the process before any run
  std::string runText;           // run description, may be empty
  std::string fileLogName;       // per-file log of this run
  std::string lastFileLogName;   // per-file log of the previous run
  bool withFileLog = false;      // show fileLogName when it is not empty
  bool withLastFileLog = false;  // else show lastFileLogName when it is not empty
  int finishAction = -1;         // index of the finish action; >= 1 shows its title
  std::string finishTitle;
};

// The header: a line of 49 "=", the program line with version, administrator
// suffix and start time, the run text, the per-file log name, and a closing
// dash line (with the finish action's title before it when one is selected).
std::string FormatLogHeader(const LogHeaderInfo& info);

// What the run description of the log header shows.
struct RunTextInfo {
  std::vector<std::string> sources;  // shown escaped, joined with "; " (quoted as needed)
  std::string destDir;
  std::string includeText, excludeText;  // empty when filters are off
  std::string commandText;               // the selected row's display text
  bool isDelete = false;
  bool isVerify = false;  // the Verify mode itself
  // The options the "(with ...)" note names.
  bool acl = false, stream = false, wipeDel = false, wipeNsa = false;
  bool verify = false, verifyBoth = false;
  bool listing = false, listToFileLog = false;
  std::string jobName;
};

// The run description: "<Source>", "<DestDir>" (not for Delete), "<Include>",
// "<Exclude>", "<Command>" with its options, "<JobName>", each on a line.
// Paths and texts are shown escaped (EscapeForDisplay) so no name can forge a log line.
std::string BuildRunText(const RunTextInfo& info);

// The footer: " No Errors" (after a blank line when leadingBlank) when no error
// was seen, the summary block, and the result line with the end time.
std::string FormatLogFooter(bool leadingBlank, bool noErrors, const std::string& statusText,
                            const std::string& errorCountText, const LocalTime& endTime);

// The automatic per-file log name of a run started at start: "YYYYMMDD-hhmmss-i.log".
std::string AutoFileLogName(const LocalTime& start, int index);

}  // namespace trx
