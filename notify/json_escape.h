// Escaping of text placed inside a JSON string literal (the webhook's report and icon URL).
#pragma once

#include <string>
#include <string_view>

namespace trx {

// Returns text escaped for use between the quotes of a JSON string, always valid JSON:
//   - tab and line feed become "\t" and "\n"; carriage returns are dropped (the logs end their
//     lines with CR LF, which a chat message shows as one line end);
//   - '"', '/' and '\' get a backslash before them;
//   - every other control byte (0x00-0x1F and 0x7F) becomes "\u00XX";
//   - well-formed UTF-8 is copied as it is; every byte that does not belong to a well-formed
//     sequence (a stray continuation byte, a cut sequence, an overlong form, an encoded
//     surrogate, a value above U+10FFFF) becomes U+FFFD. A Linux file name may hold any byte
//     but '/' and NUL, and a JSON reader refuses a body that is not UTF-8.
std::string JsonEscape(std::string_view text);

}  // namespace trx
