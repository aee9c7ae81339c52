// The texts that open and close a block of the main log and of the per-file log.
#pragma once

#include <string>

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

}  // namespace trx
