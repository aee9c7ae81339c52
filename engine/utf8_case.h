// Characters of UTF-8 names and their letter case, for the comparisons that ignore case
// when the case switch is off (filter patterns, their source base).
//
// Names are raw bytes: a byte that starts no well-formed sequence is one character of its
// own and compares exactly, so every name can be compared. Case mappings are Unicode's
// simple (one character to one character) mappings; no locale is consulted.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace trx {

// Code points above Unicode's range stand for the bytes of ill-formed sequences:
// kInvalidByteBase + byte. They never equal a real character nor fall in a range of them.
inline constexpr char32_t kInvalidByteBase = 0x110000;

// Decodes the character at text[pos] (pos < text.size()). Accepts only shortest forms of
// U+0000..U+10FFFF without surrogates; anything else is one byte, returned as
// kInvalidByteBase + byte. Sets *length to the bytes taken (1..4).
char32_t DecodeUtf8Char(std::string_view text, size_t pos, size_t* length);

// The simple case fold of c: the form upper and lower case share ("A" and "a" give "a",
// "Σ", "σ" and "ς" give "σ"). Characters without a fold, and invalid-byte codes, come back
// unchanged.
char32_t FoldCase(char32_t c);

// The simple upper-case mapping of c, or c itself when it has none.
char32_t UpperCase(char32_t c);

// True when text begins with prefix; with ignoreCase, character by character through
// FoldCase (so "/Data/" begins with "/DATA/"). *matchedLength (when not nullptr) receives
// the bytes of text that matched the prefix, which may differ from the prefix's length
// when case is ignored.
bool StartsWithText(std::string_view text, std::string_view prefix, bool ignoreCase,
                    size_t* matchedLength = nullptr);

// Length in characters as DecodeUtf8Char counts them.
size_t Utf8CharCount(std::string_view text);

}  // namespace trx
