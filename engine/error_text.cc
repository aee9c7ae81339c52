/*
 * Keeps a run's error lines in one reserved buffer and a matching list of each line's parts, all
 * under one lock. AppendError formats the line and splits out its parts. StoreLine commits pages
 * as needed and appends the line with CR LF. Once the limit would be passed, it writes one closing
 * line and refuses every later line until Clear.
 */
#include "engine/error_text.h"

#include <cstring>
#include <utility>

#include "foundation/text_conv.h"

namespace trx {

std::string FormatErrorLine(std::string_view message, bool modified, SysErr err,
                            std::string_view path) {
  std::string line(message);
  if (modified) line += "(file is modified)";
  if (err.code != 0) {
    line += '(';
    line += SysErrText(err);
    line += ' ';
    line += std::to_string(err.code);
    line += ')';
  }
  line += " : ";
  // The path is cut at a UTF-8 boundary to at most kErrorPathMax bytes before escaping, the same
  // cut AppendError stores in the parts.
  size_t shown = Utf8CutLength(path.data(), path.size(), kErrorPathMax);
  line += EscapeForDisplay(path.substr(0, shown));
  return line;
}

ErrorText::ErrorText() {
  // A failed reservation marks the buffer full, so every append is refused.
  if (!errorText.Reserve(kInitialCommit, kLimit)) full = true;
}

bool ErrorText::CommitUpTo(size_t end) {
  size_t committed = errorText.Committed();
  if (end <= committed) return true;
  // Whole pages at a time, never past the limit.
  size_t step = (end - committed + 4095) / 4096 * 4096;
  size_t room = errorText.Limit() - committed;
  if (!errorText.Commit(step < room ? step : room)) return false;
  // When room is smaller than step, the commit can still end short of end, and then this returns
  // false.
  return end <= errorText.Committed();
}

bool ErrorText::AppendLine(std::string_view line) {
  ErrorLineParts parts;
  parts.operation = std::string(line);
  return StoreLine(line, std::move(parts));
}

bool ErrorText::AppendError(std::string_view message, bool modified, SysErr err,
                            std::string_view path) {
  ErrorLineParts parts;
  parts.operation = std::string(message);
  parts.path = std::string(path.substr(0, Utf8CutLength(path.data(), path.size(), kErrorPathMax)));
  if (err.code != 0) parts.sysText = SysErrText(err);
  parts.sysCode = err.code;
  parts.modified = modified;
  return StoreLine(FormatErrorLine(message, modified, err, path), std::move(parts));
}

bool ErrorText::StoreLine(std::string_view line, ErrorLineParts parts) {
  MutexLock guard(errorTextLock);
  if (full) return false;
  size_t used = errorText.Used();
  // The +2 is for the CR LF ending.
  size_t need = line.size() + 2;
  // Room for the closing line is always kept back, so the buffer ends with exactly one
  // " Too Many Errors..." line however the last lines fall.
  if (used + need + kTooManyLine.size() > errorText.Limit()) {
    full = true;
    // If even the closing line cannot be committed, nothing is written, but the buffer still
    // counts as full.
    if (CommitUpTo(used + kTooManyLine.size())) {
      std::memcpy(errorText.Base() + used, kTooManyLine.data(), kTooManyLine.size());
      errorText.SetUsed(used + kTooManyLine.size());
    }
    return false;
  }
  if (!CommitUpTo(used + need)) return false;
  char* at = errorText.Base() + used;
  std::memcpy(at, line.data(), line.size());
  std::memcpy(at + line.size(), "\r\n", 2);
  errorText.SetUsed(used + need);
  lineParts.push_back(std::move(parts));
  return true;
}

void ErrorText::Clear() {
  MutexLock guard(errorTextLock);
  // With no reserved buffer, nothing changes and full stays set.
  if (errorText.Base() == nullptr) return;
  errorText.SetUsed(0);
  full = false;
  lineParts.clear();
}

size_t ErrorText::Size() const {
  MutexLock guard(errorTextLock);
  return errorText.Used();
}

size_t ErrorText::CopyFrom(size_t from, std::string* out) const {
  MutexLock guard(errorTextLock);
  size_t used = errorText.Used();
  if (from >= used) {
    out->clear();
    return used;
  }
  out->assign(errorText.Base() + from, used - from);
  return used;
}

bool ErrorText::IsFull() const {
  MutexLock guard(errorTextLock);
  return full;
}

bool ErrorText::CopyParts(std::vector<ErrorLineParts>* out) const {
  MutexLock guard(errorTextLock);
  *out = lineParts;
  // The returned flag is true once the limit was reached or the reservation failed.
  return full;
}

}  // namespace trx
