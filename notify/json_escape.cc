#include "notify/json_escape.h"

#include <cstdint>

#include "foundation/text_conv.h"

namespace trx {
namespace {

constexpr char kReplacementChar[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

std::string JsonEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Allows one extra byte per eight of input for escapes; the string still grows past this when
  // more are needed.
  out.reserve(text.size() + text.size() / 8);
  size_t pos = 0;
  while (pos < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[pos]);
    if (c >= 0x80) {
      size_t length = Utf8WellFormedLength(text, pos);
      // Zero means no well-formed sequence starts here. Only this one byte is replaced, so a valid
      // sequence right after it is still copied.
      if (length == 0) {
        out += kReplacementChar;
        ++pos;
      } else {
        out.append(text.substr(pos, length));
        pos += length;
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': continue;
      case '"':
      case '/':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace trx
