/*
 * Turns option value texts into numbers. The leading "=" is optional, TRUE and FALSE are read as 1
 * and 0, and other values are read as C-style integers whose base follows the prefix and which
 * saturate at the int maximum. A strict signed-decimal reader serves other values.
 */
#include "frontend/option_value.h"

#include <charconv>
#include <limits>

#include "frontend/text_util.h"

namespace trx {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base used (8, 10, 16), so any non-digit ends the reading loop.
  return 99;
}

// strtol with base 0 on a text that begins with a digit, saturating at the
// 32-bit range as the Windows C library does for its 32-bit long.
int ReadCInteger(std::string_view text) {
  int base = 10;
  size_t pos = 0;
  // "0x" counts as hex only when a hex digit follows. "0x1F" gives 31, "017" gives 15, and a bare
  // "0x" reads as octal, stopping at 'x' with 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() > 2 &&
      DigitValue(text[2]) < 16) {
    base = 16;
    pos = 2;
  } else if (text[0] == '0') {
    base = 8;
  }
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  for (; pos < text.size(); ++pos) {
    int digit = DigitValue(text[pos]);
    if (digit >= base) break;
    value = value * base + digit;
    // value is at most INT_MAX before multiplying by at most 16, so the int64 never overflows;
    // "99999999999" returns 2147483647.
    if (value > kMax) return static_cast<int>(kMax);
  }
  return static_cast<int>(value);
}

}  // namespace

int ParseOptionValue(std::string_view rest, int fallback) {
  if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
  if (rest.empty()) return fallback;
  if (EqualsIgnoreCase(rest, "TRUE")) return 1;
  if (EqualsIgnoreCase(rest, "FALSE")) return 0;
  // A value that does not start with a digit, such as "-5" or "on", gives fallback; "12ab" gives
  // 12.
  if (rest[0] >= '0' && rest[0] <= '9') return ReadCInteger(rest);
  return fallback;
}

bool IsNegativeOptionValue(std::string_view rest) {
  if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
  if (rest.size() < 2 || rest[0] != '-' || rest[1] < '0' || rest[1] > '9') return false;
  // "=-3" is true; "-0" is false because the value read is 0.
  return ReadCInteger(rest.substr(1)) > 0;
}

bool ParseSignedDecimal(std::string_view text, int64_t* value) {
  // from_chars takes '-' but not '+', so a single '+' is removed here and "+-5" is rejected;
  // trailing text or an out-of-range value also fails.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value, 10);
  return ec == std::errc() && ptr == end;
}

}  // namespace trx
