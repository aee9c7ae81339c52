// Small ASCII text helpers of the front end (option names, switch words).
#pragma once

#include <string_view>

namespace trx {

// ASCII case-insensitive comparison; bytes above 0x7F compare exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when text begins with prefix, ignoring ASCII case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace trx
