// Bounded printf-style formatting, temporary formatted texts and grouped numbers.
#pragma once

#include <string>

namespace trx {

// printf-style formatting into buf of size units. Never writes more than size units and always
// terminates when size >= 1. Returns the length written; when the output did not fit, the length
// of the truncated text (cut back to a whole character, so a UTF-8 sequence is never split).
// With buf == nullptr returns the length the whole output needs (without terminator).
// size < 1 with a buffer writes nothing and returns 0. A format error yields "" and 0.
int FormatBounded(char* buf, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The UTF-16 variant. The format is UTF-16; conversions follow printf with these text forms:
//   %s, %ls   a const char16_t* argument (null prints "(null)"),
//   %hs       a const char* argument holding UTF-8,
//   %c, %lc   a char16_t argument (passed as int), %hc a char argument;
// width and precision of strings count UTF-16 units and a precision cut obeys the surrogate rule.
// Numbers take the usual flags, width, precision and length modifiers (hh h l ll j z t L).
// Results as for the 8-bit form, counted in UTF-16 units; a truncated result drops a high
// surrogate left at its end. Unknown conversions make a format error ("" and 0).
int FormatBounded(char16_t* buf, int size, const char16_t* format, ...);

// Formats into a 4096-unit scratch area (truncating as FormatBounded does) and returns a heap
// copy held in a process-wide ring of 64 slots per kind. The text stays valid until 64 further
// calls of the same kind (any thread) have reused its slot: copy it before keeping it.
// Thread-safe; never nullptr.
const char* FormatTemp(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char16_t* FormatTemp(const char16_t* format, ...);

// Prints value with "%.*f" and inserts "," between groups of three digits of the integer part
// (1234567.5, 1 -> "1,234,567.5"; 999 -> "999"; 1000 -> "1,000"). A negative value keeps its
// sign in front. out must hold the printed number plus one comma per three digits; returns the
// length written. Non-finite values print as "%.*f" gives them ("inf", "nan").
int FormatNumber(char* out, double value, int decimals);
std::string FormatNumber(double value, int decimals);

}  // namespace trx
