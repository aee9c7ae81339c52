// Debug trace: lines stamped with the time since start-up and the calling thread's id.
//
// Off unless the environment variable TRX_TRACE names a file (appended to) or is "stderr". Each
// line is "%04d.%02d: [%4x]: " (seconds and hundredths since the process started, thread id in
// hex) followed by the message, which carries its own line end; a line is cut at 4096 bytes and
// goes out in one write, so lines of several threads never mix. Safe from any thread.
#pragma once

#include <cstdarg>

namespace trx {

// Writes one trace line (printf format, UTF-8) when tracing is on; does nothing otherwise.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same as Trace: every trace line is UTF-8 on Linux, so messages holding UTF-8 text need
// no conversion of their own.
void TraceU8(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when trace lines are written somewhere.
bool TraceEnabled();

// Sends the trace to target: a file path (appended, created 0600), "stderr", or nullptr / "" to
// switch it off. Replaces the choice TRX_TRACE made. Returns false when the file cannot be opened
// (the trace is then off).
bool SetTraceTarget(const char* target);

// Formats the prefix and message of one line into buf (size bytes, size >= 64) as Trace does and
// returns the length, cut back to a whole UTF-8 character when the line did not fit.
int FormatTraceLine(char* buf, int size, const char* format, va_list args);

}  // namespace trx
