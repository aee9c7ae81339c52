/*
 * Turns a finished run's JsonResultInfo into indented JSON text and writes it to a file.
 * BuildJsonResult assembles the top object with ObjectText, nesting SummaryObject and one
 * ErrorObject per error line; times go through FormatIsoTime, which derives the local offset with
 * DaysFromCivil and FloorDiv. JsonPathProblem checks a path before a run, and WriteJsonResult
 * writes the text through a temporary file beside the target once the run has ended.
 */
#include "frontend/json_result.h"

#include <cstdio>
#include <utility>

#include "foundation/file_time.h"
#include "foundation/sys_file.h"
#include "notify/json_escape.h"

namespace trx {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day falls at the end of one: for 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // Rounds toward negative infinity rather than toward zero: FloorDiv(-7, 2) is -3 - 1 = -4, so
  // times before 1970 still give whole seconds and minutes at or below the true value.
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The escaper drops carriage returns (a chat message shows CR LF as one line end); a result
// keeps them, so that a name holding one is not shown as another name.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // Each carriage return is written as \r between escaped pieces; for "a\rb", "a" and "b" are
  // escaped on their own.
  for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r')) {
    out += JsonEscape(text.substr(0, cr));
    out += "\\r";
    text.remove_prefix(cr + 1);
  }
  return out + JsonEscape(text) + "\"";
}

std::string Number(double value) {
  char text[64];
  // Rates are written in fixed notation with six decimals.
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

const char* OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kCompleted: return "completed";
    case RunOutcome::kStopped: return "stopped";
    case RunOutcome::kCancelled: return "cancelled";
    case RunOutcome::kNotStarted: return "not_started";
  }
  // Reached only for a value outside the four named ones.
  return "completed";
}

// Builds one JSON object member by member, with the separators and indentation.
class ObjectText {
 public:
  // pad is the indentation of the object's own braces; members are indented two spaces more, the
  // first member opens the brace, and an object with no members closes as "{}".
  explicit ObjectText(std::string indent) : pad(std::move(indent)) {}
  void Raw(std::string_view key, std::string_view value) {
    text += first ? "{\n" : ",\n";
    first = false;
    text += pad + "  \"";
    text += key;
    text += "\": ";
    text += value;
  }
  void Int(std::string_view key, int64_t value) { Raw(key, std::to_string(value)); }
  void Str(std::string_view key, std::string_view value) { Raw(key, Quoted(value)); }
  std::string Close() { return first ? "{}" : text + "\n" + pad + "}"; }

 private:
  std::string pad;
  std::string text;
  bool first = true;
};

std::string SummaryObject(const JsonResultInfo& info) {
  const RunTotals& t = info.stats.total;
  const bool del = info.textInfo.mode == CopyMode::Delete;
  const bool binary = info.textInfo.binaryUnits;
  // The figures the summary block shows, from the same counters and with the same rates.
  const uint32_t timeMs = del ? info.stats.execElapsedMs : info.stats.elapsedMs;
  int64_t moved = t.writeTrans;
  if (info.textInfo.mode == CopyMode::TestWrite && t.readTrans != 0) moved = t.readTrans;
  ObjectText o("  ");
  o.Int("read_bytes", t.readTrans);
  o.Int("write_bytes", t.writeTrans);
  o.Int("files", t.writeFiles);
  o.Int("dirs", t.writeDirs);
  o.Int("link_files", t.linkFiles);
  o.Int("skip_bytes", t.skipTrans);
  o.Int("skip_files", t.skipFiles);
  o.Int("skip_dirs", t.skipDirs);
  o.Int("del_bytes", t.delTrans);
  o.Int("del_files", t.delFiles);
  o.Int("del_dirs", t.delDirs);
  o.Int("verify_bytes", t.verifyTrans);
  o.Int("verify_files", t.verifyFiles);
  o.Int("error_files", t.errFiles);
  o.Int("error_dirs", t.errDirs);
  o.Int("total_time_ms", timeMs);
  o.Raw("trans_rate", Number(TransferRateOf(moved, timeMs, binary)));
  o.Str("trans_rate_unit", binary ? "MiB/s" : "MB/s");
  o.Raw("file_rate",
        Number(FilesPerSecondOf(del ? t.delFiles : t.writeFiles, info.stats.execElapsedMs)));
  return o.Close();
}

std::string ErrorObject(const ErrorLineParts& e) {
  ObjectText o("    ");
  o.Str("operation", e.operation);
  o.Str("path", e.path);
  // A sysCode of 0 means no system error: both fields become JSON null rather than an empty text
  // and 0.
  o.Raw("system_error", e.sysCode != 0 ? Quoted(e.sysText) : "null");
  o.Raw("code", e.sysCode != 0 ? std::to_string(e.sysCode) : "null");
  o.Raw("modified", e.modified ? "true" : "false");
  return o.Close();
}

}  // namespace

std::string FormatIsoTime(int64_t fileTime) {
  LocalTime local{};
  // A time the local conversion refuses gives the file-time epoch at offset zero instead of an
  // error.
  if (FileTimeToLocal(fileTime, &local) < 0) return "1601-01-01T00:00:00+00:00";
  // The offset is the local calendar time read as UTC, less the time itself.
  int64_t localSeconds = DaysFromCivil(local.year, local.month, local.day) * 86400 +
                         local.hour * 3600 + local.minute * 60 + local.second;
  int64_t utcSeconds = FloorDiv(fileTime - kFileTimeUnixEpoch, kFileTimeTicksPerSecond);
  // A local 03:04:05 against 02:04:05 UTC leaves 3600 s, 60 minutes, "+01:00"; an offset of -330
  // minutes prints as "-05:30" from the magnitude 330 (330 / 60 = 5, 330 % 60 = 30).
  int64_t offsetMinutes = FloorDiv(localSeconds - utcSeconds, 60);
  char sign = offsetMinutes < 0 ? '-' : '+';
  int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year,
                local.month, local.day, local.hour, local.minute, local.second, sign,
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return text;
}

std::string BuildJsonResult(const JsonResultInfo& info) {
  ObjectText o("");
  o.Str("command", info.command);
  o.Str("command_text", info.commandText);
  std::string sources = "[";
  for (size_t i = 0; i < info.sources.size(); ++i) {
    // Array items are indented four spaces, matching the pad of ErrorObject, and an empty list
    // prints as "[]".
    sources += i == 0 ? "\n    " : ",\n    ";
    sources += Quoted(info.sources[i]);
  }
  sources += info.sources.empty() ? "]" : "\n  ]";
  o.Raw("sources", sources);
  o.Raw("destination", info.destination.empty() ? "null" : Quoted(info.destination));
  o.Str("start_time", FormatIsoTime(info.startTime));
  o.Str("end_time", FormatIsoTime(info.endTime));
  o.Str("outcome", OutcomeName(info.outcome));
  o.Int("exit_status", info.exitStatus);
  o.Raw("summary", SummaryObject(info));
  std::string errors = "[";
  for (size_t i = 0; i < info.errors.size(); ++i) {
    errors += i == 0 ? "\n    " : ",\n    ";
    errors += ErrorObject(info.errors[i]);
  }
  errors += info.errors.empty() ? "]" : "\n  ]";
  o.Raw("errors", errors);
  o.Raw("errors_truncated", info.errorsTruncated ? "true" : "false");
  return o.Close() + "\n";
}

SysErr WriteJsonResult(const std::string& path, std::string_view content) {
  size_t slash = path.rfind('/');
  // "/x" gives the directory "/" (a slash at 0 keeps one character), "x" gives ".", and "a/b"
  // gives "a".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirFd;
  SysErr err = OpenFile(dir, kOpenRead | kOpenDirectory | kOpenNonBlocking, &dirFd);
  if (err.Failed()) return err;
  // One temporary name per process: two runs writing the same result never share one.
  std::string tmpName = "." + name + ".tmp" + std::to_string(CurrentProcessId());
  // The temporary name is resolved in dirFd, so it is made beside the target; the dot prefix and
  // the process id keep it apart from the target name.
  return ReplaceFileAt(dirFd.Get(), name, tmpName, content);
}

std::string JsonPathProblem(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in '/' leaves an empty name, and "." or ".." name directories, so these are
  // refused before any file is opened.
  if (name.empty() || name == "." || name == "..") return "not a file name";
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  UniqueFd fd;
  SysErr err = OpenFile(dir, kOpenRead | kOpenDirectory | kOpenNonBlocking, &fd);
  if (err.Failed()) return SysErrText(err);
  // Non-blocking: a fifo of that name must not hold the check.
  if (!OpenFile(path, kOpenRead | kOpenDirectory | kOpenNonBlocking, &fd).Failed()) {
    return "is a directory";
  }
  return {};
}

}  // namespace trx
