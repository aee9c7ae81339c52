// Parsing the test-mode text: the w= and r= forms and the size sums.
#include "engine/test_args.h"

#include <limits>
#include <vector>

namespace trx {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Decimal digits only, at least one, below 2^63.
bool ParseUnsigned(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return false;
  }
  *out = value;
  return true;
}

// One term of a size: digits, then an optional unit: one of the letters E, P, T, G, M, K,
// which may be followed by "B" or "iB", or "B" alone (any case).
bool ParseSizeTerm(std::string_view term, int64_t* out) {
  size_t digits = 0;
  while (digits < term.size() && IsDigit(term[digits])) ++digits;
  int64_t number = 0;
  if (!ParseUnsigned(term.substr(0, digits), &number)) return false;
  std::string_view suffix = term.substr(digits);
  int shift = 0;
  if (!suffix.empty()) {
    static constexpr std::string_view kUnits = "KMGTPE";
    size_t unit = kUnits.find(Upper(suffix[0]));
    if (unit != std::string_view::npos) {
      shift = 10 * static_cast<int>(unit + 1);
      suffix.remove_prefix(1);
      if (suffix.size() == 2 && Upper(suffix[0]) == 'I') suffix.remove_prefix(1);
    }
    if (!suffix.empty() && !(suffix.size() == 1 && Upper(suffix[0]) == 'B')) return false;
  }
  if (shift > 0 && number > (std::numeric_limits<int64_t>::max() >> shift)) return false;
  *out = number << shift;
  return true;
}

// Hexadecimal, with or without "0x", at most 32 bits.
bool ParseHex(std::string_view text, uint32_t* out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  uint32_t value = 0;
  for (char c : text) {
    char u = Upper(c);
    uint32_t digit;
    if (IsDigit(c)) {
      digit = static_cast<uint32_t>(c - '0');
    } else if (u >= 'A' && u <= 'F') {
      digit = static_cast<uint32_t>(u - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// A count above 0 that fits 31 bits.
bool ParseCount(std::string_view text, int32_t* out) {
  int64_t value = 0;
  if (!ParseUnsigned(text, &value) || value <= 0 || value > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Loops: a signed decimal; 0 or less means once, more than 31 bits is refused.
bool ParseLoops(std::string_view text, int32_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int64_t value = 0;
  if (!ParseUnsigned(text, &value) || value > std::numeric_limits<int32_t>::max()) return false;
  *out = negative || value == 0 ? 1 : static_cast<int32_t>(value);
  return true;
}

std::vector<std::string_view> SplitItems(std::string_view text) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) items.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

}  // namespace

int64_t ParseTestSize(std::string_view text) {
  // Terms are added and subtracted from left to right: 1G-512M+256M is 768 MiB.
  int64_t total = 0;
  bool subtract = false;
  for (;;) {
    size_t sign = text.find_first_of("+-");
    int64_t term = 0;
    if (!ParseSizeTerm(text.substr(0, sign), &term)) return -1;
    if (subtract ? __builtin_sub_overflow(total, term, &total)
                 : __builtin_add_overflow(total, term, &total)) {
      return -1;
    }
    if (sign == std::string_view::npos) return total;
    subtract = text[sign] == '-';
    text.remove_prefix(sign + 1);
  }
}

bool ParseTestArgs(std::string_view text, TestArgs* out) {
  size_t slash = text.rfind('/');
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.size() < 2 || text[1] != '=' || (text[0] != 'w' && text[0] != 'r')) return false;
  TestArgs testArgs;
  testArgs.write = text[0] == 'w';
  std::vector<std::string_view> items = SplitItems(text.substr(2));
  size_t next = 0;
  if (testArgs.write) {
    if (items.size() < 3) return false;
    testArgs.size = ParseTestSize(items[0]);
    if (testArgs.size <= 0 || !ParseCount(items[1], &testArgs.dirs) ||
        !ParseCount(items[2], &testArgs.files))
      return false;
    next = 3;
  }
  if (items.size() > next + 2) return false;
  if (items.size() > next && !ParseHex(items[next], &testArgs.options)) return false;
  if (items.size() > next + 1 && !ParseLoops(items[next + 1], &testArgs.loops)) return false;
  *out = testArgs;
  return true;
}

}  // namespace trx
