// In-place tokenisers: they modify the text they are given and return pointers into it.
#pragma once

#include <memory>

namespace trx {

// Returns the next token of text (nullptr: continue from *context), or nullptr when no token is
// left. Skips leading separator bytes and spaces; a token ends at the next separator outside
// double quotes (inside quotes separators belong to the token; an unclosed quote runs to the end);
// with stripQuotes the quote characters are removed; trailing spaces of the token are cut.
// *context then points behind the separator, or is nullptr at the end of the text. An empty
// separator set yields the whole rest of the text as one token.
char* TokQuoted(char* text, const char* separators, char** context, bool stripQuotes);

// Splits a command-line text at spaces and tabs with TokQuoted (quotes removed). Returns a
// nullptr-terminated array of the tokens (which live in text) and stores their number in *count
// when count is not nullptr. A null text yields an empty array.
std::unique_ptr<char*[]> SplitArgs(char* text, int* count);

// Returns the next token of text (nullptr: continue from *context) cut at separator, or nullptr
// when none is left. Leading separators are skipped; no quoting. *context points behind the
// separator, or is nullptr at the end of the text.
char* TokChar(char* text, char separator, char** context);

}  // namespace trx
