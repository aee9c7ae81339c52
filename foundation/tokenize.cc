/*
 * Splits text in place: writes terminators into the caller's buffer and returns pointers into it.
 * TokQuoted and TokChar keep their position in *context between calls, starting with a text and
 * continuing with nullptr; SplitArgs drives TokQuoted over spaces and tabs.
 */
#include "foundation/tokenize.h"

#include <cstring>
#include <vector>

namespace trx {
namespace {

// The c != 0 test keeps strchr from matching the terminator of separators, which would make the
// end of text a separator.
bool IsSeparator(char c, const char* separators) {
  return c != 0 && strchr(separators, c) != nullptr;
}

}  // namespace

char* TokQuoted(char* text, const char* separators, char** context, bool stripQuotes) {
  char* p = text != nullptr ? text : *context;
  if (p == nullptr) return nullptr;
  while (*p == ' ' || IsSeparator(*p, separators)) ++p;
  if (*p == 0) {
    *context = nullptr;
    return nullptr;
  }

  char* token = p;
  char* write = p;  // lags behind p when quotes are removed
  bool quoted = false;
  // Inside quotes separators are copied, so `"a b"` stays one token.
  while (*p != 0 && (quoted || !IsSeparator(*p, separators))) {
    if (*p == '"') {
      quoted = !quoted;
      if (stripQuotes) {
        ++p;
        continue;
      }
    }
    *write++ = *p++;
  }
  *context = *p != 0 ? p + 1 : nullptr;
  while (write > token && write[-1] == ' ') --write;
  *write = 0;  // also cuts the separator when no quote was removed
  return token;
}

std::unique_ptr<char* []> SplitArgs(char* text, int* count) {
  std::vector<char*> tokens;
  char* context = nullptr;
  if (text != nullptr) {
    for (char* token = TokQuoted(text, " \t", &context, true); token != nullptr;
         token = TokQuoted(nullptr, " \t", &context, true)) {
      tokens.push_back(token);
    }
  }
  // One extra slot holds the nullptr end; the pointers live in text, which must outlive the array.
  std::unique_ptr<char*[]> args(new char*[tokens.size() + 1]);
  for (size_t i = 0; i < tokens.size(); ++i) args[i] = tokens[i];
  args[tokens.size()] = nullptr;
  if (count != nullptr) *count = static_cast<int>(tokens.size());
  return args;
}

char* TokChar(char* text, char separator, char** context) {
  char* p = text != nullptr ? text : *context;
  if (p == nullptr) return nullptr;
  while (*p == separator && *p != 0) ++p;
  if (*p == 0) {
    *context = nullptr;
    return nullptr;
  }
  char* token = p;
  while (*p != 0 && *p != separator) ++p;
  if (*p == 0) {
    *context = nullptr;
  } else {
    *p = 0;
    *context = p + 1;
  }
  return token;
}

}  // namespace trx
