// The wildcard syntax of filter patterns, one path component at a time.
//
//   *        any run of characters          ?      exactly one character
//   [abc]    one character of the class     [a-z]  a range, by code point
//   [!a] [^a]  one character not in it      [\]]   "\" takes the next character literally
// Every other byte sequence matches itself. A character is one UTF-8 sequence, or one byte
// where the bytes form no valid sequence. "/" never matches anything: a pattern is split at
// its separators first (SplitPatternComponents) and each part matches one name.
// Compiled patterns are immutable and may be matched from several threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace trx {

// Splits a pattern at each "/" outside brackets into out (cleared first). Runs of "/" count
// as one separator, as they do in a path; a leading or trailing "/" gives no empty part.
// Returns false when a bracket is left open (the pattern cannot be compiled).
[[nodiscard]] bool SplitPatternComponents(std::string_view pattern,
                                          std::vector<std::string_view>* out);

class WildcardPattern {
 public:
  // Compiles one component. With ignoreCase, letters match in either case (simple Unicode
  // case mappings). Returns false for a bracket left open, a "\" ending the bracket text,
  // or a range left open at "]" ("[a-]"); the pattern then matches nothing.
  [[nodiscard]] bool Compile(std::string_view text, bool ignoreCase);

  // True when name (one component, no "/") matches the whole pattern.
  bool Matches(std::string_view name) const;

 private:
  enum class TokenKind : uint8_t { kLiteral, kAnyChar, kAnyRun, kClass };
  struct Token {
    TokenKind kind;
    bool negated;         // kClass: matches characters outside the ranges
    char32_t ch;          // kLiteral: the character (folded with ignoreCase)
    uint32_t rangeBegin;  // kClass: its ranges are ranges[rangeBegin, rangeEnd)
    uint32_t rangeEnd;
  };
  struct Range {
    char32_t lo;
    char32_t hi;
  };

  bool TokenMatches(const Token& token, char32_t c) const;
  bool InClass(const Token& token, char32_t c) const;
  bool ParseClass(std::string_view text, size_t* pos);

  std::vector<Token> tokens;
  std::vector<Range> ranges;
  bool ignoreCase = false;
};

}  // namespace trx
