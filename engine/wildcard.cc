#include "engine/wildcard.h"

#include "engine/utf8_case.h"

namespace trx {
namespace {

// Length of the bracket expression starting at text[pos] == '[' (through its "]"), or 0
// when it is left open. Mirrors the class grammar of WildcardPattern::ParseClass.
size_t BracketLength(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) ++i;
  while (i < text.size()) {
    if (text[i] == ']') return i + 1 - pos;
    if (text[i] == '\\') ++i;  // the escaped byte may be "]" or "/"
    ++i;
  }
  return 0;
}

}  // namespace

bool SplitPatternComponents(std::string_view pattern, std::vector<std::string_view>* out) {
  out->clear();
  size_t start = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '[') {
      const size_t length = BracketLength(pattern, i);
      if (length == 0) return false;
      i += length;
      continue;
    }
    if (pattern[i] == '/') {
      if (i > start) out->push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  if (i > start) out->push_back(pattern.substr(start, i - start));
  return true;
}

bool WildcardPattern::ParseClass(std::string_view text, size_t* pos) {
  // *pos is just after "[".
  Token token{TokenKind::kClass, false, 0, static_cast<uint32_t>(ranges.size()), 0};
  size_t i = *pos;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
    token.negated = true;
    ++i;
  }
  // Reads one member character, honouring "\"; false at the end of the text.
  auto readChar = [&](char32_t* c) {
    if (i < text.size() && text[i] == '\\') ++i;
    if (i >= text.size()) return false;
    size_t length = 0;
    *c = DecodeUtf8Char(text, i, &length);
    i += length;
    return true;
  };
  for (;;) {
    if (i >= text.size()) return false;
    if (text[i] == ']') {
      ++i;
      break;
    }
    char32_t lo = 0;
    if (!readChar(&lo)) return false;
    char32_t hi = lo;
    if (i < text.size() && text[i] == '-') {
      ++i;
      if (i >= text.size() || text[i] == ']') return false;  // "[a-]": the range has no end
      if (!readChar(&hi)) return false;
    }
    ranges.push_back({lo, hi});
    // A single member also stands for its folded form, so "[ς]" meets "σ".
    if (ignoreCase && lo == hi && FoldCase(lo) != lo)
      ranges.push_back({FoldCase(lo), FoldCase(lo)});
  }
  token.rangeEnd = static_cast<uint32_t>(ranges.size());
  tokens.push_back(token);
  *pos = i;
  return true;
}

bool WildcardPattern::Compile(std::string_view text, bool ignoreCaseIn) {
  tokens.clear();
  ranges.clear();
  ignoreCase = ignoreCaseIn;
  size_t i = 0;
  while (i < text.size()) {
    const char byte = text[i];
    if (byte == '*') {
      ++i;
      if (tokens.empty() || tokens.back().kind != TokenKind::kAnyRun) {
        tokens.push_back({TokenKind::kAnyRun, false, 0, 0, 0});
      }
      continue;
    }
    if (byte == '?') {
      ++i;
      tokens.push_back({TokenKind::kAnyChar, false, 0, 0, 0});
      continue;
    }
    if (byte == '[') {
      ++i;
      if (!ParseClass(text, &i)) {
        tokens.clear();
        ranges.clear();
        tokens.push_back({TokenKind::kClass, false, 0, 0, 0});  // an empty class: matches nothing
        return false;
      }
      continue;
    }
    size_t length = 0;
    char32_t c = DecodeUtf8Char(text, i, &length);
    i += length;
    tokens.push_back({TokenKind::kLiteral, false, ignoreCase ? FoldCase(c) : c, 0, 0});
  }
  return true;
}

bool WildcardPattern::InClass(const Token& token, char32_t c) const {
  for (uint32_t r = token.rangeBegin; r < token.rangeEnd; ++r) {
    if (c >= ranges[r].lo && c <= ranges[r].hi) return true;
  }
  return false;
}

bool WildcardPattern::TokenMatches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case TokenKind::kAnyChar: return true;
    case TokenKind::kLiteral: return (ignoreCase ? FoldCase(c) : c) == token.ch;
    case TokenKind::kClass: {
      bool in = InClass(token, c);
      if (!in && ignoreCase) in = InClass(token, FoldCase(c)) || InClass(token, UpperCase(c));
      return in != token.negated;
    }
    case TokenKind::kAnyRun: break;
  }
  return false;
}

bool WildcardPattern::Matches(std::string_view name) const {
  // Greedy match with one back-track point: on a mismatch the last "*" takes one more
  // character. Linear in practice, at worst name length × pattern length.
  size_t t = 0;                 // next token
  size_t s = 0;                 // next byte of name
  size_t starToken = SIZE_MAX;  // token after the last "*" seen
  size_t starSubject = 0;       // where that "*" stopped taking characters
  while (s < name.size()) {
    if (t < tokens.size() && tokens[t].kind == TokenKind::kAnyRun) {
      starToken = ++t;
      starSubject = s;
      continue;
    }
    size_t length = 0;
    const char32_t c = DecodeUtf8Char(name, s, &length);
    if (t < tokens.size() && TokenMatches(tokens[t], c)) {
      ++t;
      s += length;
      continue;
    }
    if (starToken == SIZE_MAX) return false;
    DecodeUtf8Char(name, starSubject, &length);
    starSubject += length;
    s = starSubject;
    t = starToken;
  }
  while (t < tokens.size() && tokens[t].kind == TokenKind::kAnyRun) ++t;
  return t == tokens.size();
}

}  // namespace trx
