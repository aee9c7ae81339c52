// Reading the values of command-line options.
#pragma once

#include <cstdint>
#include <string_view>

namespace trx {

// The value of a switch option: one leading "=" is skipped; an empty rest gives
// fallback; "TRUE" gives 1 and "FALSE" 0 (ignoring case); a rest beginning with
// a decimal digit is read as a C integer with automatic base ("0x" hexadecimal,
// leading "0" octal) up to the first character that does not belong to it, and
// clamped to the 32-bit range; anything else gives fallback.
int ParseOptionValue(std::string_view rest, int fallback);

// True when the value of a switch option (after one leading "=") is a minus sign followed by
// a number ParseOptionValue would read as above 0 ("-5", "-0x10"): ParseOptionValue itself
// gives such a text its fallback.
bool IsNegativeOptionValue(std::string_view rest);

// A whole signed decimal number (optional sign, digits, nothing else) into
// *value. false when the text is empty, holds anything else, or overflows.
bool ParseSignedDecimal(std::string_view text, int64_t* value);

}  // namespace trx
