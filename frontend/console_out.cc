/*
 * Serializes every console write under one lock, so a status line left on standard error without a
 * line end is erased before anything else is written. The output mode is read without the lock:
 * the console-only writers return early in other modes, while the error writers always write. A
 * status line shown by ShowStatusLine or ShowProgressLine is erased by the next write, or kept by
 * SettleStatusLine. The remaining functions only format numbers for the summary.
 */
#include "frontend/console_out.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/mutex.h"
#include "foundation/str_util.h"
#include "foundation/sys_file.h"
#include "frontend/program_info.h"

namespace trx {
namespace {

std::atomic<int> outputMode{kOutputConsole};
// Console writes may come from the signal-driven cancel path as well as the main
// loop; one lock keeps a status-line erase and the following write together.
Mutex consoleLock;
// A status line stands on standard error without a line end.
bool statusLineShown GUARDED_BY(consoleLock) = false;

// Console line ends are LF whatever the target: CR LF becomes LF.
std::string ToConsoleLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a CR LF b" becomes "a LF b", while a lone CR
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// ANSI erase sequences only on a terminal whose TERM understands them.
bool ErrorIsVirtualTerminal() {
  // Decided once per process, so a later change of TERM is not seen.
  static const bool vt = [] {
    if (!IsTerminal(2)) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  }();
  return vt;
}

void EraseStatusLine() REQUIRES(consoleLock) {
  // The first sequence erases from the line start to the cursor and the second returns to column
  // 1, so the next write starts where the status began.
  if (std::exchange(statusLineShown, false) && ErrorIsVirtualTerminal())
    WriteAll(2, "\x1b[1K\x1b[G");
}

}  // namespace

void SetOutputMode(int mode) { outputMode = mode; }
int OutputMode() { return outputMode; }

void ConsolePrint(std::string_view text) {
  if (outputMode != kOutputConsole) return;
  MutexLock hold(consoleLock);
  EraseStatusLine();
  WriteAll(1, ToConsoleLineEnds(text));
}

void ShowStatusLine(std::string_view text) {
  if (outputMode != kOutputConsole) return;
  MutexLock hold(consoleLock);
  if (!ErrorIsVirtualTerminal()) {
    // Where the status cannot be erased it becomes a line of its own, and the flag stays unset.
    if (!text.empty()) WriteAll(2, std::string(text) + "\n");
    return;
  }
  EraseStatusLine();
  if (text.empty()) return;
  WriteAll(2, text);
  statusLineShown = true;
}

void ShowProgressLine(std::string_view text) {
  // Checked before ShowStatusLine, which takes the lock itself, so a progress line never falls
  // back to a plain line.
  if (outputMode != kOutputConsole || !ErrorIsVirtualTerminal()) return;
  ShowStatusLine(text);
}

void SettleStatusLine() {
  MutexLock hold(consoleLock);
  // Runs in any output mode, but writes only when a status line is standing.
  if (std::exchange(statusLineShown, false)) WriteAll(2, "\n");
}

void WriteErrorLine(std::string_view message) {
  MutexLock hold(consoleLock);
  if (outputMode == kOutputConsole) EraseStatusLine();
  std::string line = std::string(kProgramName) + ": ";
  line += message;
  line += "\n";
  WriteAll(2, ToConsoleLineEnds(line));
}

void WriteErrorLines(std::string_view lines) {
  MutexLock hold(consoleLock);
  if (outputMode == kOutputConsole) EraseStatusLine();
  WriteAll(2, ToConsoleLineEnds(lines));
}

std::string FormatCount(int64_t value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  std::string_view text(digits);
  std::string out;
  size_t start = (text[0] == '-') ? 1 : 0;
  out.append(text.substr(0, start));
  size_t count = text.size() - start;
  for (size_t i = 0; i < count; ++i) {
    // A comma goes before each digit that leaves a multiple of three digits after it: for -1234567
    // count is 7, commas come before i 1 and 4, giving "-1,234,567".
    if (i > 0 && (count - i) % 3 == 0) out += ',';
    out += text[start + i];
  }
  return out;
}

std::string FormatMiB(int64_t bytes) {
  constexpr int64_t kMiB = 1048576;
  if (bytes < 10 * kMiB) return FormatNumber(static_cast<double>(bytes) / kMiB, 1);
  return FormatCount(bytes / kMiB);
}

std::string FormatDuration(uint64_t ms) {
  char text[64];
  if (ms < 60000) {
    std::snprintf(text, sizeof text, "%.1f sec", static_cast<double>(ms) / 1000.0);
    return text;
  }
  uint64_t seconds = ms / 1000;
  if (ms < 3600000) {
    std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
    return text;
  }
  // Hours are not capped: 90000000 ms gives "25:00:00".
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

std::string FormatRate(double rate) {
  // For example, 9.99 keeps 2 decimals, 10 gets 1 and 1000 gets 0.
  int decimals = rate < 10 ? 2 : (rate < 1000 ? 1 : 0);
  return FormatNumber(rate, decimals);
}

}  // namespace trx
