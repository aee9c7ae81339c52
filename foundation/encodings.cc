/*
 * Implements the header's encoders and byte helpers: hex in both directions, Base64 and Base64url
 * out, Base32 in both directions, byte reversal, XOR and line-break conversion. Every encoder
 * writes into the caller's buffer and terminates it. HexToBin stops quietly at the first bad
 * character, while HexToBinRev and FromBase32 return 0 when any character is bad.
 */
#include "foundation/encodings.h"

#include <cstdint>
#include <cstring>

namespace trx {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Value of a hex digit of either case, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of a Base32 digit (case-insensitive; "0" as "O", "1" as "I"), or -1.
int Base32Value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  // The values are 'O' - 'A' = 14 and 'I' - 'A' = 8, the same as the letters these digits
  // resemble.
  if (c == '0') return 'O' - 'A';
  if (c == '1') return 'I' - 'A';
  return -1;
}

template <typename Char>
int BinToHexT(const void* bytes, int length, Char* out) {
  auto in = static_cast<const unsigned char*>(bytes);
  // A negative length counts as zero, so out still gets its terminator at out[0].
  int n = length > 0 ? length : 0;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = static_cast<Char>(kHexDigits[in[i] >> 4]);
    out[2 * i + 1] = static_cast<Char>(kHexDigits[in[i] & 0xF]);
  }
  out[2 * n] = 0;
  return 2 * n;
}

}  // namespace

int BinToHex(const void* bytes, int length, char* out) { return BinToHexT(bytes, length, out); }

int BinToHex(const void* bytes, int length, char16_t* out) { return BinToHexT(bytes, length, out); }

int HexToBin(const char* text, void* out, int max) {
  auto dst = static_cast<unsigned char*>(out);
  int count = 0;
  while (count < max) {
    int hi = HexValue(text[0]);
    if (hi < 0) break;
    // text[1] is read only after text[0] proved a hex digit, so a terminator at text[0] is never
    // read past; an odd last digit stops here at its terminator.
    int lo = HexValue(text[1]);
    if (lo < 0) break;
    dst[count++] = static_cast<unsigned char>(hi << 4 | lo);
    text += 2;
  }
  return count;
}

int HexToBinRev(const char* text, void* out, int max, int textLen) {
  size_t len = textLen < 0 ? strlen(text) : static_cast<size_t>(textLen);
  // The whole text is checked before anything is written, so bad input leaves out untouched and
  // returns 0.
  for (size_t i = 0; i < len; ++i) {
    if (HexValue(text[i]) < 0) return 0;
  }
  auto dst = static_cast<unsigned char*>(out);
  int count = 0;
  // Pairs are taken from the end. Example: "A3F" with max 4 gives 0x3F (end 3 -> 1), then 0x0A
  // with hi 0 (end 1 -> 0), and returns 2.
  for (size_t end = len; end > 0 && count < max;) {
    int lo = HexValue(text[end - 1]);
    int hi = end >= 2 ? HexValue(text[end - 2]) : 0;
    dst[count++] = static_cast<unsigned char>(hi << 4 | lo);
    end = end >= 2 ? end - 2 : 0;
  }
  return count;
}

int ToBase64(const void* bytes, int length, char* out) {
  auto in = static_cast<const unsigned char*>(bytes);
  int pos = 0;
  // Each group of three bytes becomes four characters, and a short last group is padded. Example:
  // "M" (0x4D) gives group 0x4D0000, so 19 -> 'T', 16 -> 'Q', then "==".
  for (int i = 0; i < length; i += 3) {
    int left = length - i;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    out[pos++] = kBase64Alphabet[group >> 18];
    out[pos++] = kBase64Alphabet[(group >> 12) & 0x3F];
    out[pos++] = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out[pos++] = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  out[pos] = 0;
  return pos;
}

int ToBase64Url(const void* bytes, int length, char* out) {
  int len = ToBase64(bytes, length, out);
  for (int i = 0; i < len; ++i) {
    if (out[i] == '+') out[i] = '-';
    if (out[i] == '/') out[i] = '_';
    // Padding only ever trails the text, so the string ends at the first '='.
    if (out[i] == '=') {
      out[i] = 0;
      return i;
    }
  }
  return len;
}

int ToBase32(const void* bytes, int length, char* out) {
  auto in = static_cast<const unsigned char*>(bytes);
  int pos = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (int i = 0; i < length; ++i) {
    // The buffer's high bits go stale but are masked off by & 0x1F. Example: one byte 0xFF emits
    // 31 -> '7' (3 bits left), then (0xFF << 2) & 0x1F = 28 -> '4'.
    buffer = (buffer << 8) | in[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[pos++] = kBase32Alphabet[(buffer >> bits) & 0x1F];
    }
  }
  if (bits > 0) out[pos++] = kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  out[pos] = 0;
  return pos;
}

int FromBase32(const char* text, void* out, int max) {
  auto dst = static_cast<unsigned char*>(out);
  int count = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (; *text != 0 && count < max; ++text) {
    int value = Base32Value(*text);
    if (value < 0) return 0;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    // Each byte comes out once eight bits have gathered; fewer than eight left at the end are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      dst[count++] = static_cast<unsigned char>(buffer >> bits);
    }
  }
  return count;
}

void ReverseBytes(void* buffer, size_t length) {
  auto bytes = static_cast<unsigned char*>(buffer);
  // The indexes meet in the middle, so a length of 0 or 1 changes nothing.
  for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
    unsigned char tmp = bytes[i];
    bytes[i] = bytes[j - 1];
    bytes[j - 1] = tmp;
  }
}

void XorBytes(const void* a, const void* b, void* out, size_t length) {
  auto x = static_cast<const unsigned char*>(a);
  auto y = static_cast<const unsigned char*>(b);
  auto z = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < length; ++i) z[i] = x[i] ^ y[i];
}

int LfToCrLf(const char* in, char* out, int outSize) {
  if (outSize < 1) return 0;
  int room = outSize - 1;
  int pos = 0;
  for (size_t i = 0; in[i] != 0; ++i) {
    // An LF that already follows a CR is kept alone, so a second conversion adds nothing. Example:
    // outSize 4 with "ab\n" gives room 3, and the CR LF would need 2 at pos 2, so the copy stops
    // at "ab".
    bool addCr = in[i] == '\n' && (i == 0 || in[i - 1] != '\r');
    if (pos + (addCr ? 2 : 1) > room) break;
    if (addCr) out[pos++] = '\r';
    out[pos++] = in[i];
  }
  out[pos] = 0;
  return pos;
}

std::string LfToCrLf(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out.push_back('\r');
    out.push_back(in[i]);
  }
  return out;
}

int StripCrLf(const char* in, char* out) {
  int pos = 0;
  for (; *in != 0; ++in) {
    // pos never passes the read position, which is why out may equal in.
    if (*in != '\r' && *in != '\n') out[pos++] = *in;
  }
  out[pos] = 0;
  return pos;
}

}  // namespace trx
