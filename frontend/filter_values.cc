// Date and size bounds of the filters.
#include "frontend/filter_values.h"

#include <cstdint>
#include <limits>

#include "foundation/file_time.h"

namespace trx {
namespace {

constexpr int64_t kTicksPerSecond = kFileTimeTicksPerSecond;
constexpr int kMaxYear = 30827;  // the last year a file time reaches

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDateSeparator(char c) { return c == ' ' || c == '-' || c == '/' || c == ':'; }

// a * b, false when it does not fit in 64 bits.
bool MultiplyChecked(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

bool UnitTicks(char unit, int64_t* ticks) {
  switch (unit) {
    case 'W': *ticks = 7 * 86400 * kTicksPerSecond; return true;
    case 'D': *ticks = 86400 * kTicksPerSecond; return true;
    case 'h': *ticks = 3600 * kTicksPerSecond; return true;
    case 'm': *ticks = 60 * kTicksPerSecond; return true;
    case 's': *ticks = kTicksPerSecond; return true;
    default: return false;
  }
}

// "+nU" / "-nU": only decimal digits between the sign and the unit letter.
bool ParseRelativeDate(std::string_view text, int64_t nowFileTime, int64_t* fileTime) {
  if (text.size() < 3) return false;
  int64_t unitTicks = 0;
  if (!UnitTicks(text.back(), &unitTicks)) return false;
  const bool negative = text.front() == '-';
  int64_t count = 0;
  for (char c : text.substr(1, text.size() - 2)) {
    if (!IsDigit(c)) return false;
    // Accumulate negatively for "-" so that the full negative range is reachable.
    const int64_t digit = negative ? -(c - '0') : (c - '0');
    if (!MultiplyChecked(count, 10, &count) || __builtin_add_overflow(count, digit, &count)) {
      return false;
    }
  }
  int64_t offset = 0;
  int64_t result = 0;
  if (!MultiplyChecked(count, unitTicks, &offset) ||
      __builtin_add_overflow(nowFileTime, offset, &result)) {
    return false;
  }
  *fileTime = result;
  return true;
}

bool DaysInMonthOk(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

// YYYYMMDD[hh[mm[ss]]] in local time, digit groups of even length.
bool ParseAbsoluteDate(std::string_view text, DateBound bound, int64_t* fileTime) {
  int64_t n = 0;
  int significantDigits = 0;
  int groupDigits = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      ++groupDigits;
      if (n == 0 && c == '0') continue;  // leading zeros carry no value
      // More than 18 significant digits would give a year far past any file time.
      if (++significantDigits > 18) return false;
      n = n * 10 + (c - '0');
      continue;
    }
    if (!IsDateSeparator(c) || groupDigits % 2 != 0) return false;
    groupDigits = 0;
  }
  // A last group of odd length would shift every field by one digit
  // (year 20240 from "20240101 1"), so it is refused like an inner one.
  if (groupDigits % 2 != 0) return false;

  LocalTime t{};
  const bool upper = bound == DateBound::kTo;
  t.hour = upper ? 23 : 0;
  t.minute = upper ? 59 : 0;
  t.second = upper ? 59 : 0;
  t.millisecond = upper ? 999 : 0;
  int64_t date = 0;
  if (n >= 16010000000001) {
    date = n / 1'000'000;
    t.hour = static_cast<int>(n / 10000 % 100);
    t.minute = static_cast<int>(n / 100 % 100);
    t.second = static_cast<int>(n % 100);
  } else if (n >= 160100000001) {
    date = n / 10000;
    t.hour = static_cast<int>(n / 100 % 100);
    t.minute = static_cast<int>(n % 100);
  } else if (n > 1601000000) {
    date = n / 100;
    t.hour = static_cast<int>(n % 100);
  } else if (n >= 16010001) {
    date = n;
  } else {
    return false;
  }
  if (date / 10000 > kMaxYear) return false;
  t.year = static_cast<int>(date / 10000);
  t.month = static_cast<int>(date / 100 % 100);
  t.day = static_cast<int>(date % 100);
  if (!DaysInMonthOk(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  return LocalToFileTime(t, fileTime);
}

// Digits of base after *pos into *value, saturating at a bound far past 32 bits.
// Returns the number of digits read.
int ReadDigits(std::string_view text, size_t* pos, int base, int64_t* value) {
  constexpr int64_t kSaturated = int64_t{1} << 40;
  int count = 0;
  for (; *pos < text.size(); ++*pos) {
    const char c = text[*pos];
    int digit = 0;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    *value = *value >= kSaturated ? kSaturated : *value * base + digit;
    ++count;
  }
  return count;
}

int SizeShift(char suffix) {
  switch (suffix) {
    case 'K':
    case 'k': return 10;
    case 'M':
    case 'm': return 20;
    case 'G':
    case 'g': return 30;
    case 'T':
    case 't': return 40;
    default: return -1;
  }
}

}  // namespace

bool ParseFilterDate(std::string_view text, DateBound bound, int64_t nowFileTime, int64_t* fileTime,
                     bool* hasBound) {
  if (text.empty()) {
    *hasBound = false;
    return true;
  }
  int64_t value = 0;
  const bool ok = (text.front() == '+' || text.front() == '-')
                      ? ParseRelativeDate(text, nowFileTime, &value)
                      : ParseAbsoluteDate(text, bound, &value);
  if (!ok) return false;
  *fileTime = value;
  *hasBound = true;
  return true;
}

bool ParseFilterSize(std::string_view text, int64_t* bytes, bool* hasBound) {
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos == text.size()) {
    *hasBound = false;
    return true;
  }
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  // Automatic base as the C library reads it: 0x hex (when a hex digit follows),
  // a leading 0 octal, otherwise decimal.
  int base = 10;
  if (pos < text.size() && text[pos] == '0') {
    base = 8;
    const bool hexPrefix = pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X');
    size_t probe = pos + 2;
    int64_t ignored = 0;
    if (hexPrefix && ReadDigits(text, &probe, 16, &ignored) > 0) {
      base = 16;
      pos += 2;
    }
  }
  int64_t value = 0;
  if (ReadDigits(text, &pos, base, &value) == 0) return false;
  // The number is a 32-bit signed long: out-of-range values saturate.
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < 0) return false;  // also every value below the 32-bit minimum

  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  int shift = 0;
  if (pos < text.size()) {
    shift = SizeShift(text[pos]);
    if (shift < 0) return false;
    ++pos;
  }
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos != text.size()) return false;

  int64_t result = 0;
  if (!MultiplyChecked(value, int64_t{1} << shift, &result)) return false;
  *bytes = result;
  *hasBound = true;
  return true;
}

}  // namespace trx
