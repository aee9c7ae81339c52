// The run's error text: every error line of a run, in the order reported, for the controller to
// show and log. Lines end with CR LF. The buffer holds at most 4 MiB; once a line would pass
// that limit, one " Too Many Errors..." line closes the buffer and later lines are dropped (their
// counting and decisions are not affected).
//
// Beside the text it keeps every stored line taken apart (ErrorLineParts), so that a report
// read by programs never has to parse the text back.
//
// Thread contract: AppendLine and AppendError may be called from any engine thread at once; Size
// and CopyFrom from the controller at the same time. Clear only between runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "foundation/mutex.h"
#include "foundation/page_buf.h"
#include "foundation/sys_err.h"

namespace trx {

// Bits of an error report.
inline constexpr uint32_t kErrFatal = 0x1;      // aborts the run
inline constexpr uint32_t kErrNoSysText = 0x2;  // the line carries no system error
inline constexpr uint32_t kErrModified = 0x4;   // append "(file is modified)"

// What the thread that reported an error does next.
enum class ErrorOutcome { kStop, kContinue };

// Longest path an error line shows, in bytes; longer ones are cut at a character boundary.
inline constexpr size_t kErrorPathMax = 2080 * 3;

// Builds one error line (without its line end): message, "(file is modified)" when modified,
// "(" + system text + " " + code + ")" when err has a code, then " : " + path. The path is
// shown escaped (EscapeForDisplay) so that a name cannot forge a line.
std::string FormatErrorLine(std::string_view message, bool modified, SysErr err,
                            std::string_view path);

class ErrorText {
 public:
  static constexpr size_t kInitialCommit = 64 * 1024;
  static constexpr size_t kLimit = 4 * 1024 * 1024;
  static constexpr std::string_view kTooManyLine = " Too Many Errors...\r\n";

  // Reserves the 4 MiB range and commits the first 64 KiB. When the reservation fails the
  // object stays usable and every line is dropped.
  ErrorText();
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;

  // Appends line + CR LF; its parts are the line alone as the operation. Returns true when it
  // was stored; false when it was dropped (the buffer is closed, or memory could not be
  // committed).
  bool AppendLine(std::string_view line);
  // Appends the error line FormatErrorLine makes of these, and keeps its parts. The same
  // result as AppendLine.
  bool AppendError(std::string_view message, bool modified, SysErr err, std::string_view path);
  // Forgets every line (a new run).
  void Clear();
  // Bytes stored so far.
  size_t Size() const;
  // Replaces *out with the bytes from offset from to the end; returns the size at that moment.
  // from beyond the end gives an empty text.
  size_t CopyFrom(size_t from, std::string* out) const;
  // True once the " Too Many Errors..." line has closed the buffer.
  bool IsFull() const;
  // Replaces *out with the parts of every stored line, in order (the closing " Too Many
  // Errors..." line has none). Returns IsFull().
  bool CopyParts(std::vector<ErrorLineParts>* out) const;

 private:
  bool StoreLine(std::string_view line, ErrorLineParts parts);
  // Commits memory so that the first end bytes are usable.
  bool CommitUpTo(size_t end) REQUIRES(errorTextLock);

  mutable Mutex errorTextLock;
  PageBuf errorText GUARDED_BY(errorTextLock);
  bool full GUARDED_BY(errorTextLock) = false;
  std::vector<ErrorLineParts> lineParts GUARDED_BY(errorTextLock);
};

}  // namespace trx
