/*
 * Converts between UTF-16 and UTF-8 in three forms: into caller buffers (a null dst asks for the
 * size), into exact-size heap copies, and into temporaries held in one TempRing per encoding. Each
 * conversion decodes one character at a time and turns ill-formed input into U+FFFD; the sizing
 * and writing helpers decode the same way, so a buffer sized by Utf8Size or Utf16Size holds the
 * whole result. AtoW and WtoA are the same conversions as U8toW and WtoU8. IsUtf8 and
 * Utf8CutLength rely on the lenient LenientSequence, while NextShownChar and EscapeForDisplay use
 * the stricter Utf8WellFormedLength.
 */
#include "foundation/text_conv.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/temp_ring.h"

namespace trx {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;
// Allocating conversions refuse results longer than this (the limit of an int length + terminator).
constexpr size_t kMaxAllocUnits = 0x7FFFFFFE;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes the character at text[i]; returns the units it takes (1 or 2). A lone surrogate decodes
// as U+FFFD and sets *bad.
size_t DecodeUtf16(const char16_t* text, size_t len, size_t i, uint32_t* cp, bool* bad) {
  uint32_t unit = text[i];
  *bad = false;
  // A valid pair combines into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  if (IsHighSurrogate(unit) && i + 1 < len && IsLowSurrogate(text[i + 1])) {
    *cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    return 2;
  }
  // A high surrogate at the end or before a non-low unit, and any low surrogate reached here, are
  // lone surrogates.
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
    *cp = kReplacement;
    *bad = true;
    return 1;
  }
  *cp = unit;
  return 1;
}

// Writes cp as UTF-8 into out (4 bytes of room); returns the bytes written.
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Strict decoding for conversion: overlong forms, encoded surrogates and values above U+10FFFF are
// ill-formed. An ill-formed byte decodes as U+FFFD and takes one byte, so the rest of the text is
// still read in step.
size_t DecodeUtf8(const unsigned char* text, size_t len, size_t i, uint32_t* cp) {
  unsigned lead = text[i];
  *cp = kReplacement;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  size_t need;
  uint32_t value;
  uint32_t minimum;
  // C0 and C1 are left out as leads because any two-byte form they start is overlong; F5 and above
  // would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 1;
  }
  // Fewer than need bytes follow the lead: E2 as the second-to-last byte has len - i = 2 <= 2.
  if (len - i <= need) return 1;  // cut by the end of the text
  for (size_t k = 1; k <= need; ++k) {
    unsigned next = text[i + k];
    if ((next & 0xC0) != 0x80) return 1;
    value = (value << 6) | (next & 0x3F);
  }
  // Checked after assembly: E0 80 80 gives 0 < 0x800 (overlong), F4 90 80 80 gives 0x110000 (too
  // large). Each is rejected as one byte.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  *cp = value;
  return need + 1;
}

// Lenient sequence length of the checks IsUtf8 makes: the length of the well-formed sequence at
// text[i], or 0 when none starts there.
size_t LenientSequence(const unsigned char* text, size_t len, size_t i) {
  unsigned lead = text[i];
  size_t need;
  // Only the lead's class and the continuation pattern are checked, so C0/C1 and F5-F7 leads,
  // overlong forms and encoded surrogates all pass here.
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    need = 3;
  } else {
    return 0;
  }
  if (len - i <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

// UTF-8 bytes needed for src[0..len).
size_t Utf8Size(const char16_t* src, size_t len) {
  size_t total = 0;
  for (size_t i = 0; i < len;) {
    uint32_t cp;
    bool bad;
    i += DecodeUtf16(src, len, i, &cp, &bad);
    // A lone surrogate has become U+FFFD here and counts as 3 bytes, the same as WriteUtf8 writes
    // for it.
    total += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return total;
}

// UTF-16 units needed for src[0..len).
size_t Utf16Size(const unsigned char* src, size_t len) {
  size_t total = 0;
  for (size_t i = 0; i < len;) {
    uint32_t cp;
    i += DecodeUtf8(src, len, i, &cp);
    total += cp >= 0x10000 ? 2 : 1;
  }
  return total;
}

// Whole characters of src that fit in room bytes, written to dst; returns the bytes written.
size_t WriteUtf8(const char16_t* src, size_t len, char* dst, size_t room) {
  size_t pos = 0;
  for (size_t i = 0; i < len;) {
    uint32_t cp;
    bool bad;
    size_t used = DecodeUtf16(src, len, i, &cp, &bad);
    char bytes[4];
    size_t n = EncodeUtf8(cp, bytes);
    // Stops before a character that does not fit, so the output never ends inside a multi-byte
    // sequence.
    if (pos + n > room) break;
    memcpy(dst + pos, bytes, n);
    pos += n;
    i += used;
  }
  return pos;
}

size_t WriteUtf16(const unsigned char* src, size_t len, char16_t* dst, size_t room) {
  size_t pos = 0;
  for (size_t i = 0; i < len;) {
    uint32_t cp;
    size_t used = DecodeUtf8(src, len, i, &cp);
    if (cp >= 0x10000) {
      // A supplementary character needs both units to fit; otherwise the output stops before it
      // and never holds half a pair.
      if (pos + 2 > room) break;
      dst[pos++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      dst[pos++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      if (pos + 1 > room) break;
      dst[pos++] = static_cast<char16_t>(cp);
    }
    i += used;
  }
  return pos;
}

TempRing<char, 8>& Utf8Ring() {
  // Function-local statics, created on first use; separate rings mean UTF-8 and UTF-16 temporaries
  // never push out each other's texts.
  static TempRing<char, 8> ring;
  return ring;
}

TempRing<char16_t, 8>& Utf16Ring() {
  static TempRing<char16_t, 8> ring;
  return ring;
}

}  // namespace

size_t U16Length(const char16_t* text) {
  // A null text counts as empty.
  if (text == nullptr) return 0;
  size_t len = 0;
  while (text[len] != 0) ++len;
  return len;
}

int WtoU8(const char16_t* src, char* dst, int dstSize) {
  size_t len = U16Length(src);
  if (dst == nullptr) {
    // In size-query mode the result includes the terminator; it is 0 when that size exceeds
    // INT_MAX.
    size_t need = Utf8Size(src, len) + 1;
    return need > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(need);
  }
  // With a buffer, the result is the bytes written without the terminator, and 0 when there is no
  // room even for the terminator. The text is cut at whole characters when dstSize - 1 bytes are
  // too few.
  if (dstSize < 1) return 0;
  size_t written = WriteUtf8(src, len, dst, static_cast<size_t>(dstSize) - 1);
  dst[written] = 0;
  return static_cast<int>(written);
}

int U8toW(const char* src, char16_t* dst, int dstSize, int srcLen) {
  // A negative srcLen means src ends at its terminator; an explicit length may include embedded
  // zero bytes.
  size_t len = src == nullptr ? 0 : srcLen < 0 ? strlen(src) : static_cast<size_t>(srcLen);
  auto bytes = reinterpret_cast<const unsigned char*>(src);
  if (dst == nullptr) {
    size_t need = Utf16Size(bytes, len) + 1;
    return need > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(need);
  }
  if (dstSize < 1) return 0;
  size_t written = WriteUtf16(bytes, len, dst, static_cast<size_t>(dstSize) - 1);
  dst[written] = 0;
  return static_cast<int>(written);
}

int AtoW(const char* src, char16_t* dst, int dstSize) { return U8toW(src, dst, dstSize); }

int WtoA(const char16_t* src, char* dst, int dstSize) { return WtoU8(src, dst, dstSize); }

std::unique_ptr<char[]> WtoU8Alloc(const char16_t* src) {
  if (src == nullptr) return nullptr;
  size_t len = U16Length(src);
  size_t need = Utf8Size(src, len);
  if (need > kMaxAllocUnits) return nullptr;
  // Utf8Size and WriteUtf8 count identically, so exactly need bytes are written and the terminator
  // lands at out[need].
  std::unique_ptr<char[]> out(new char[need + 1]);
  out[WriteUtf8(src, len, out.get(), need)] = 0;
  return out;
}

std::unique_ptr<char16_t[]> U8toWAlloc(const char* src) {
  if (src == nullptr) return nullptr;
  size_t len = strlen(src);
  auto bytes = reinterpret_cast<const unsigned char*>(src);
  size_t need = Utf16Size(bytes, len);
  if (need > kMaxAllocUnits) return nullptr;
  std::unique_ptr<char16_t[]> out(new char16_t[need + 1]);
  out[WriteUtf16(bytes, len, out.get(), need)] = 0;
  return out;
}

std::unique_ptr<char16_t[]> AtoWAlloc(const char* src) { return U8toWAlloc(src); }

std::unique_ptr<char[]> WtoAAlloc(const char16_t* src) { return WtoU8Alloc(src); }

const char* WtoU8Temp(const char16_t* src) {
  auto text = WtoU8Alloc(src);
  // A null source or an oversized result becomes an empty text rather than nullptr. The pointer
  // stays valid only until 8 more temporaries go through the same ring.
  if (!text) {
    text.reset(new char[1]);
    text[0] = 0;
  }
  return Utf8Ring().Keep(std::move(text));
}

const char16_t* U8toWTemp(const char* src) {
  auto text = U8toWAlloc(src);
  if (!text) {
    text.reset(new char16_t[1]);
    text[0] = 0;
  }
  return Utf16Ring().Keep(std::move(text));
}

bool Utf16ToUtf8Strict(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    bool bad;
    i += DecodeUtf16(in.data(), in.size(), i, &cp, &bad);
    // Any lone surrogate fails the whole conversion and leaves out empty, unlike the U+FFFD
    // replacement of the other conversions.
    if (bad) {
      out->clear();
      return false;
    }
    char bytes[4];
    out->append(bytes, EncodeUtf8(cp, bytes));
  }
  return true;
}

bool IsUtf8(const char* text, size_t len) {
  // An empty text counts as UTF-8.
  auto bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    size_t n = LenientSequence(bytes, len, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t Utf8CutLength(const char* text, size_t len, size_t max) {
  if (len <= max) return len;
  auto bytes = reinterpret_cast<const unsigned char*>(text);
  size_t pos = 0;
  // Gives the longest prefix of at most max bytes that does not split a sequence. Example: "a"
  // followed by a 3-byte character, max 3: pos becomes 1, then 1 + 3 > 3 stops at 1.
  while (pos < len) {
    size_t n = LenientSequence(bytes, len, pos);
    // An ill-formed byte advances by one, so the scan keeps going.
    if (n == 0) n = 1;
    if (pos + n > max) break;
    pos += n;
  }
  return pos;
}

size_t Utf16CutLength(const char16_t* text, size_t len, size_t max) {
  size_t cut = len < max ? len : max;
  // Drops a trailing high surrogate so a pair is never split. Example: max 3 with text[2] high
  // gives 2. This also applies when cut equals len.
  if (cut > 0 && IsHighSurrogate(text[cut - 1])) --cut;
  return cut;
}

std::unique_ptr<char16_t[]> DupW(const char16_t* text, int length) {
  if (text == nullptr) return nullptr;
  size_t len = 0;
  size_t limit = length < 0 ? SIZE_MAX : static_cast<size_t>(length);
  while (len < limit && text[len] != 0) ++len;
  // Cutting at its own length only removes a high surrogate left at the end of the copied range.
  len = Utf16CutLength(text, len, len);
  std::unique_ptr<char16_t[]> copy(new char16_t[len + 1]);
  memcpy(copy.get(), text, len * sizeof(char16_t));
  copy[len] = 0;
  return copy;
}

size_t Utf8WellFormedLength(std::string_view text, size_t pos) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80;
  // Narrowing the second byte's range rejects overlong forms (E0, F0), encoded surrogates (ED) and
  // values above U+10FFFF (F4) without decoding the value.
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text returns 0, like any ill-formed start.
  if (pos + n > text.size()) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

namespace {

bool IsBidiControl(std::string_view text, size_t pos, size_t length) {
  // Only three-byte well-formed sequences are checked, so the caller has already made sure pos + 2
  // is inside the text.
  if (length != 3 || static_cast<unsigned char>(text[pos]) != 0xE2) return false;
  const auto second = static_cast<unsigned char>(text[pos + 1]);
  const auto third = static_cast<unsigned char>(text[pos + 2]);
  if (second == 0x80) {
    return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
  }
  return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

}  // namespace

ShownChar NextShownChar(std::string_view text, size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  // Control bytes, DEL and the backslash are escaped one byte at a time; since every backslash is
  // escaped, each backslash in the output starts an escape.
  if (byte < 0x20 || byte == 0x7F || byte == '\\') return {1, true};
  const size_t length = Utf8WellFormedLength(text, pos);
  if (length == 0) return {1, true};
  return {length, IsBidiControl(text, pos, length)};
}

std::string EscapeForDisplay(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const ShownChar c = NextShownChar(text, pos);
    if (!c.escaped) {
      // Unescaped units are copied byte for byte, so well-formed multi-byte characters come
      // through unchanged.
      out.append(text.substr(pos, c.length));
    } else {
      // Each byte of an escaped unit becomes \xHH with upper-case digits; a matched three-byte
      // bidi control grows to 12 characters.
      for (size_t k = 0; k < c.length; ++k) {
        const auto byte = static_cast<unsigned char>(text[pos + k]);
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
    pos += c.length;
  }
  return out;
}

}  // namespace trx
