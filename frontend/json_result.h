// The machine-readable result of a run (/json=path): one JSON object with what was run, when,
// every figure of the summary, the exit status and the error lines taken apart. Written once
// the run has ended, also when it was cancelled, stopped at an error or could not start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "foundation/sys_err.h"
#include "frontend/status_text.h"

namespace trx {

// How the run ended.
enum class RunOutcome {
  kCompleted,   // it went through (error files may still be counted)
  kStopped,     // it stopped at an error
  kCancelled,   // a stop signal ended it
  kNotStarted,  // it was refused before it started, or cancelled while waiting to start
};

struct JsonResultInfo {
  std::string command;      // the command's name ("diff")
  std::string commandText;  // its display text ("Diff (Size/Date)")
  std::vector<std::string> sources;
  std::string destination;  // empty: the command has none
  int64_t startTime = 0;    // file times
  int64_t endTime = 0;
  RunOutcome outcome = RunOutcome::kCompleted;
  int exitStatus = 0;  // as the shell sees it (0 or 255)
  RunStats stats;
  StatusTextInfo textInfo;  // mode, flags and units, as for the summary
  std::vector<ErrorLineParts> errors;
  bool errorsTruncated = false;  // the run had more error lines than it keeps
};

// A file time as ISO 8601 local time with its offset: "2026-12-16T03:04:05+01:00".
std::string FormatIsoTime(int64_t fileTime);
// The JSON text (one object, a line end after it).
std::string BuildJsonResult(const JsonResultInfo& info);
// Replaces the file at path with content, all or nothing (a temporary file beside it, then a
// rename). The error of the step that failed.
SysErr WriteJsonResult(const std::string& path, std::string_view content);
// Checks, before a run, that a result can be written at path: its directory exists and path
// does not name a directory. Empty when it can; else why not.
std::string JsonPathProblem(const std::string& path);

}  // namespace trx
