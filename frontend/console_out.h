// Everything the program writes to the console: results on standard output,
// errors and the waiting line on standard error. Texts may use CR LF line ends;
// the console writer turns them into LF. Failed writes are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trx {

// Output modes: 3 console (the default), 1 and 2 unattended (/no_ui): nothing on
// standard output, errors still on standard error.
inline constexpr int kOutputConsole = 3;
void SetOutputMode(int mode);
int OutputMode();

// Writes text to standard output in console mode, first erasing a shown status
// line. The text is data, never a format.
void ConsolePrint(std::string_view text);
// Shows the one-line status on standard error (console mode only): on a terminal
// that understands ANSI erase sequences it stands without a line end and is
// erased by the next console write; elsewhere it is a line of its own.
void ShowStatusLine(std::string_view text);
// The same for a line that is redrawn as it changes (the progress of a run): shown only where
// it can be erased, never as lines of its own on a pipe, a file or a dumb terminal.
void ShowProgressLine(std::string_view text);
// Ends a status line still standing with a line end: it stays, and whatever the terminal shows
// next starts on a line of its own.
void SettleStatusLine();
// Writes "trx: " + message + line end to standard error (always, whatever the
// output mode), first erasing a shown status line in console mode.
void WriteErrorLine(std::string_view message);
// Writes the engine's error lines (each ending with a line end) to standard
// error as they are, first erasing a shown status line in console mode.
void WriteErrorLines(std::string_view lines);

// Number formats of the summary.
std::string FormatCount(int64_t value);   // 1234567 -> "1,234,567"
std::string FormatMiB(int64_t bytes);     // below 10 MiB one decimal, else whole MiB
std::string FormatDuration(uint64_t ms);  // "59.9 sec", "01:00", "01:00:00"
// A rate with the precision rule: 2 decimals below 10, 1 below 1000, else none.
std::string FormatRate(double rate);

}  // namespace trx
