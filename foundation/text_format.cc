/*
 * Implements bounded printf-style formatting for UTF-8 and UTF-16 buffers, temporary formatted
 * texts and comma-grouped numbers. The 8-bit path hands the format to vsnprintf. When the text is
 * too long, it formats it in full so the cut can fall on a UTF-8 character boundary. The UTF-16
 * path parses each conversion into a Conversion, formats numbers by rebuilding a narrow format for
 * snprintf, and appends strings and characters as UTF-16 units. Any unknown piece fails the whole
 * format. The Temp variants format into a stack scratch area and hand a heap copy to a static
 * ring.
 */
#include "foundation/text_format.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "foundation/temp_ring.h"
#include "foundation/text_conv.h"

namespace trx {
namespace {

// Scratch capacity in units including the terminator, so a temporary text holds at most 4095
// units.
constexpr int kScratchUnits = 4096;

// 8-bit bounded formatting with a va_list; see FormatBounded.
int VFormatBounded(char* buf, int size, const char* format, va_list args) {
  // vsnprintf consumes the list, so the length is measured on a copy and args stays fresh for the
  // one real formatting call below.
  va_list copy;
  va_copy(copy, args);
  int need = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (buf == nullptr) return need < 0 ? 0 : need;
  if (size < 1) return 0;
  // A negative result means vsnprintf failed; the buffer gets "" as the header promises.
  if (need < 0) {
    buf[0] = 0;
    return 0;
  }
  if (need < size) {
    vsnprintf(buf, static_cast<size_t>(size), format, args);
    return need;
  }
  // Too long: format the whole text so the cut can back off to a character boundary.
  std::string full(static_cast<size_t>(need) + 1, '\0');
  vsnprintf(full.data(), full.size(), format, args);
  // Example: "abcdé" needs 6 bytes and size 6 leaves room for 5; the fifth byte is the lead byte
  // of é, so the cut backs off to 4 and "abcd" is returned.
  size_t cut = Utf8CutLength(full.data(), static_cast<size_t>(need), static_cast<size_t>(size) - 1);
  memcpy(buf, full.data(), cut);
  buf[cut] = 0;
  return static_cast<int>(cut);
}

// One conversion of a UTF-16 format after its "%": flags, width, precision, length, conversion.
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  std::string length;
  char conversion = 0;
};

// Each byte becomes one UTF-16 unit, so the text must be ASCII.
void AppendAscii(std::u16string* out, const char* text) {
  while (*text != 0) out->push_back(static_cast<char16_t>(static_cast<unsigned char>(*text++)));
}

// Appends text padded to the width of conv, after cutting it to its precision.
void AppendPadded(std::u16string* out, std::u16string_view text, const Conversion& conv) {
  // Precision cuts before padding and obeys the surrogate rule: precision 3 on a text whose third
  // unit is a high surrogate keeps only 2 units.
  if (conv.precision >= 0) {
    text = text.substr(
        0, Utf16CutLength(text.data(), text.size(), static_cast<size_t>(conv.precision)));
  }
  size_t pad = conv.width > 0 && static_cast<size_t>(conv.width) > text.size()
                   ? static_cast<size_t>(conv.width) - text.size()
                   : 0;
  bool left = conv.flags.find('-') != std::string::npos;
  if (!left) out->append(pad, u' ');
  out->append(text);
  if (left) out->append(pad, u' ');
}

// Formats one numeric conversion with the C library; false on an unknown length.
template <typename T>
bool AppendNumber(std::u16string* out, const Conversion& conv, T value) {
  // Width and precision are written as literal digits even when they came from "*", so snprintf
  // needs exactly the one value argument.
  std::string narrow = "%" + conv.flags;
  if (conv.width >= 0) narrow += std::to_string(conv.width);
  if (conv.precision >= 0) narrow += "." + std::to_string(conv.precision);
  narrow += conv.length;
  narrow.push_back(conv.conversion);
  int need = snprintf(nullptr, 0, narrow.c_str(), value);
  if (need < 0) return false;
  std::string text(static_cast<size_t>(need) + 1, '\0');
  snprintf(text.data(), text.size(), narrow.c_str(), value);
  AppendAscii(out, text.c_str());
  return true;
}

bool AppendSigned(std::u16string* out, const Conversion& conv, va_list* args) {
  const std::string& len = conv.length;
  // h and hh read an int because variadic short and char arguments are promoted; the length stays
  // in the narrow format, so snprintf narrows the value again.
  if (len.empty() || len == "h" || len == "hh") return AppendNumber(out, conv, va_arg(*args, int));
  if (len == "l") return AppendNumber(out, conv, va_arg(*args, long));
  if (len == "ll") return AppendNumber(out, conv, va_arg(*args, long long));
  if (len == "j") return AppendNumber(out, conv, va_arg(*args, intmax_t));
  if (len == "z") return AppendNumber(out, conv, va_arg(*args, std::make_signed_t<size_t>));
  if (len == "t") return AppendNumber(out, conv, va_arg(*args, ptrdiff_t));
  return false;
}

bool AppendUnsigned(std::u16string* out, const Conversion& conv, va_list* args) {
  const std::string& len = conv.length;
  if (len.empty() || len == "h" || len == "hh")
    return AppendNumber(out, conv, va_arg(*args, unsigned));
  if (len == "l") return AppendNumber(out, conv, va_arg(*args, unsigned long));
  if (len == "ll") return AppendNumber(out, conv, va_arg(*args, unsigned long long));
  if (len == "j") return AppendNumber(out, conv, va_arg(*args, uintmax_t));
  if (len == "z") return AppendNumber(out, conv, va_arg(*args, size_t));
  if (len == "t") return AppendNumber(out, conv, va_arg(*args, ptrdiff_t));
  return false;
}

bool AppendFloating(std::u16string* out, const Conversion& conv, va_list* args) {
  if (conv.length == "L") return AppendNumber(out, conv, va_arg(*args, long double));
  // printf gives "l" no effect on floating conversions, so it is dropped and a double is read.
  if (conv.length.empty() || conv.length == "l") {
    Conversion plain = conv;
    plain.length.clear();
    return AppendNumber(out, plain, va_arg(*args, double));
  }
  return false;
}

bool AppendText(std::u16string* out, const Conversion& conv, va_list* args) {
  // %hs reads UTF-8 and converts it; when U8toWAlloc returns nullptr an empty text is padded
  // instead.
  if (conv.length == "h") {
    const char* text = va_arg(*args, const char*);
    if (text == nullptr) text = "(null)";
    auto wide = U8toWAlloc(text);
    AppendPadded(out, wide ? std::u16string_view(wide.get()) : std::u16string_view(), conv);
    return true;
  }
  if (!conv.length.empty() && conv.length != "l") return false;
  const char16_t* text = va_arg(*args, const char16_t*);
  AppendPadded(out, text != nullptr ? text : u"(null)", conv);
  return true;
}

bool AppendChar(std::u16string* out, const Conversion& conv, va_list* args) {
  // %c, %lc and %hc all pass an int, so it is read before the length decides how to interpret it.
  int value = va_arg(*args, int);
  if (conv.length == "h") {
    char narrow[2] = {static_cast<char>(value), 0};
    char16_t wide[2];
    // A lone byte below 0x80 maps to itself; any higher byte is an ill-formed sequence on its own
    // and becomes U+FFFD.
    U8toW(narrow, wide, 2);
    AppendPadded(out, std::u16string_view(wide, 1), conv);
    return true;
  }
  if (!conv.length.empty() && conv.length != "l") return false;
  char16_t unit = static_cast<char16_t>(value);
  Conversion whole = conv;
  // Precision is ignored here so "%.0lc" cannot drop the character.
  whole.precision = -1;
  AppendPadded(out, std::u16string_view(&unit, 1), whole);
  return true;
}

// Reads a decimal number or "*" (an int argument) at *p; -1 when neither is there.
int ReadCount(const char16_t** p, va_list* args, bool* fromArg) {
  *fromArg = false;
  // A "*" consumes the next int argument even when it is negative; the caller decides what a
  // negative value means.
  if (**p == u'*') {
    ++*p;
    *fromArg = true;
    return va_arg(*args, int);
  }
  if (**p < u'0' || **p > u'9') return -1;
  long value = 0;
  while (**p >= u'0' && **p <= u'9') {
    // Digits past the ninth are consumed but not added, keeping the value below 10^9 so it fits an
    // int: "%1234567890d" gets width 123456789.
    if (value < 100000000) value = value * 10 + (**p - u'0');
    ++*p;
  }
  return static_cast<int>(value);
}

// Formats a UTF-16 format into *out; false on a format error.
bool VFormatU16(const char16_t* format, va_list args, std::u16string* out) {
  // A local copy lets the helpers take va_list*; where va_list is an array type, a parameter has
  // decayed to a pointer and &args would have the wrong type.
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
  for (const char16_t* p = format; ok && *p != 0;) {
    if (*p != u'%') {
      out->push_back(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out->push_back(u'%');
      ++p;
      continue;
    }
    Conversion conv;
    // Flags pass unchanged to snprintf for numbers; strings and characters look only at "-".
    while (*p != 0 && std::u16string_view(u"-+ #0").find(*p) != std::u16string_view::npos) {
      conv.flags.push_back(static_cast<char>(*p++));
    }
    bool fromArg;
    conv.width = ReadCount(&p, &ap, &fromArg);
    if (fromArg && conv.width < 0) {  // a negative "*" width means left-justified
      conv.flags.push_back('-');
      // Negating INT32_MIN would overflow, so that width is dropped.
      conv.width = conv.width == INT32_MIN ? -1 : -conv.width;
    }
    if (*p == u'.') {
      ++p;
      conv.precision = ReadCount(&p, &ap, &fromArg);
      if (!fromArg && conv.precision < 0) conv.precision = 0;  // "%.f" means precision 0
      // A negative "*" precision counts as no precision.
      if (fromArg && conv.precision < 0) conv.precision = -1;
    }
    // Length letters are collected without checking the combination; the helpers accept only known
    // strings, so "lll" or "hl" fails there.
    while (*p == u'h' || *p == u'l' || *p == u'j' || *p == u'z' || *p == u't' || *p == u'L') {
      conv.length.push_back(static_cast<char>(*p++));
    }
    char16_t conversion = *p;
    // A format ending after "%" or inside a conversion is a format error.
    if (conversion == 0) {
      ok = false;
      break;
    }
    ++p;
    // A conversion outside ASCII becomes '?', which reaches the default case and fails the format.
    conv.conversion = conversion < 0x80 ? static_cast<char>(conversion) : '?';
    switch (conv.conversion) {
      case 'd':
      case 'i': ok = AppendSigned(out, conv, &ap); break;
      case 'u':
      case 'o':
      case 'x':
      case 'X': ok = AppendUnsigned(out, conv, &ap); break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': ok = AppendFloating(out, conv, &ap); break;
      // %p with any length modifier is a format error.
      case 'p': ok = conv.length.empty() && AppendNumber(out, conv, va_arg(ap, void*)); break;
      case 's': ok = AppendText(out, conv, &ap); break;
      case 'c': ok = AppendChar(out, conv, &ap); break;
      default:  // "%n" included: a format never writes through an argument
        ok = false;
        break;
    }
  }
  va_end(ap);
  // Partial output is discarded, so callers see "" and 0.
  if (!ok) out->clear();
  return ok;
}

int VFormatBoundedU16(char16_t* buf, int size, const char16_t* format, va_list args) {
  std::u16string text;
  bool ok = VFormatU16(format, args, &text);
  // With no buffer the length excludes the terminator; a failed format or a text over INT32_MAX
  // units reports 0.
  if (buf == nullptr) return ok && text.size() <= INT32_MAX ? static_cast<int>(text.size()) : 0;
  if (size < 1) return 0;
  // The whole text exists before the cut, so the cut can drop a trailing high surrogate.
  size_t len = ok ? Utf16CutLength(text.data(), text.size(), static_cast<size_t>(size) - 1) : 0;
  memcpy(buf, text.data(), len * sizeof(char16_t));
  buf[len] = 0;
  return static_cast<int>(len);
}

}  // namespace

int FormatBounded(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int len = VFormatBounded(buf, size, format, args);
  va_end(args);
  return len;
}

int FormatBounded(char16_t* buf, int size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int len = VFormatBoundedU16(buf, size, format, args);
  va_end(args);
  return len;
}

const char* FormatTemp(const char* format, ...) {
  // Function-local static, constructed once on first use; one ring per character kind.
  static TempRing<char, 64> ring;
  char scratch[kScratchUnits];
  va_list args;
  va_start(args, format);
  // len is at most 4095 and scratch is terminated even on a format error (len 0), so copying len +
  // 1 units includes the terminator.
  int len = VFormatBounded(scratch, kScratchUnits, format, args);
  va_end(args);
  std::unique_ptr<char[]> copy(new char[static_cast<size_t>(len) + 1]);
  memcpy(copy.get(), scratch, static_cast<size_t>(len) + 1);
  return ring.Keep(std::move(copy));
}

const char16_t* FormatTemp(const char16_t* format, ...) {
  static TempRing<char16_t, 64> ring;
  char16_t scratch[kScratchUnits];
  va_list args;
  va_start(args, format);
  int len = VFormatBoundedU16(scratch, kScratchUnits, format, args);
  va_end(args);
  std::unique_ptr<char16_t[]> copy(new char16_t[static_cast<size_t>(len) + 1]);
  memcpy(copy.get(), scratch, (static_cast<size_t>(len) + 1) * sizeof(char16_t));
  return ring.Keep(std::move(copy));
}

std::string FormatNumber(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // The length is measured first; the buffer then gets room for the terminator, which resize
  // removes afterwards.
  int need = snprintf(nullptr, 0, "%.*f", decimals, value);
  if (need <= 0) return std::string();
  std::string plain(static_cast<size_t>(need) + 1, '\0');
  snprintf(plain.data(), plain.size(), "%.*f", decimals, value);
  plain.resize(static_cast<size_t>(need));

  size_t start = plain[0] == '-' ? 1 : 0;
  size_t intEnd = start;
  while (intEnd < plain.size() && plain[intEnd] >= '0' && plain[intEnd] <= '9') ++intEnd;
  size_t digits = intEnd - start;
  if (digits <= 3) return plain;  // also "inf" and "nan", which have no digits

  std::string grouped(plain, 0, start);
  for (size_t i = 0; i < digits; ++i) {
    // A comma goes before each digit whose remaining count is a multiple of three: with 7 digits,
    // before indexes 1 and 4, giving "1,234,567".
    if (i > 0 && (digits - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(plain[start + i]);
  }
  // The rest after the integer digits, such as ".5", is copied unchanged.
  grouped.append(plain, intEnd, std::string::npos);
  return grouped;
}

int FormatNumber(char* out, double value, int decimals) {
  std::string text = FormatNumber(value, decimals);
  // Copies the terminator too; out must hold text.size() + 1 bytes.
  memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

}  // namespace trx
