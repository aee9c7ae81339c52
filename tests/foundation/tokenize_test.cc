/*
 * Checks three tokenizers that keep their position in a caller-owned context pointer. TokQuoted
 * honours double quotes, can strip them, trims spaces and skips empty tokens. SplitArgs builds a
 * null-terminated argument list split at spaces and tabs. TokChar splits at a single character and
 * ignores quotes.
 */
#include "foundation/tokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trx {
namespace {

// The text is taken by value because the tokenizer writes into it. The first call passes the text
// and every later call passes null, continuing from context.
std::vector<std::string> AllTokens(std::string text, const char* separators, bool stripQuotes) {
  std::vector<std::string> tokens;
  char* context = nullptr;
  for (char* token = TokQuoted(text.data(), separators, &context, stripQuotes); token != nullptr;
       token = TokQuoted(nullptr, separators, &context, stripQuotes)) {
    tokens.push_back(token);
  }
  return tokens;
}

using Tokens = std::vector<std::string>;

struct TokCase {
  const char* name;
  const char* text;
  const char* separators;
  bool stripQuotes;
  Tokens expect;
};

class TokQuotedTest : public ::testing::TestWithParam<TokCase> {};

TEST_P(TokQuotedTest, Splits) {
  const TokCase& c = GetParam();
  EXPECT_EQ(AllTokens(c.text, c.separators, c.stripQuotes), c.expect);
}

// A quoted part keeps its separators. A backslash before the closing quote stays literal and does
// not escape it, so the stripped token is "my dir\". An empty separator set returns the trimmed
// rest as one token, an unclosed quote runs to the end, and "" gives an empty token.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokQuotedTest,
    ::testing::Values(
        TokCase{"QuotedSeparatorKeptWithQuotes", "a;\"b;c\";d", ";", false, {"a", "\"b;c\"", "d"}},
        TokCase{"QuotesStripped", "*.txt;\"my dir\\\";x", ";", true, {"*.txt", "my dir\\", "x"}},
        TokCase{"SkipsEmptyAndSpaces", " ;; a ; b ;", ";", false, {"a", "b"}},
        TokCase{"LineSeparators", "/s/a\r\n\r\n\"/s/b c\"\n", "\r\n", true, {"/s/a", "/s/b c"}},
        TokCase{"EmptySeparatorSetTakesRest", "  a;b c  ", "", false, {"a;b c"}},
        TokCase{"UnclosedQuoteRunsToEnd", "a \"b c", " ", true, {"a", "b c"}},
        TokCase{"EmptyQuotedToken", "\"\" x", " ", true, {"", "x"}},
        TokCase{"OnlySeparators", " ;; ", ";", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the last token has been returned, context is null, and a further call returns null.
TEST(TokQuotedTest, ContextIsNullAtEnd) {
  std::string text = "a;b";
  char* context = nullptr;
  EXPECT_STREQ(TokQuoted(text.data(), ";", &context, false), "a");
  EXPECT_NE(context, nullptr);
  EXPECT_STREQ(TokQuoted(nullptr, ";", &context, false), "b");
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(TokQuoted(nullptr, ";", &context, false), nullptr);
}

// SplitArgs sets the count, strips quotes and ends the array with null.
TEST(SplitArgsTest, SplitsAtSpacesAndTabsWithQuotes) {
  std::string text = "trx.exe\t/cmd=diff \"/s/my dir\" /to=/d/ ";
  int count = -1;
  auto args = SplitArgs(text.data(), &count);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(args[0], "trx.exe");
  EXPECT_STREQ(args[1], "/cmd=diff");
  EXPECT_STREQ(args[2], "/s/my dir");
  EXPECT_STREQ(args[3], "/to=/d/");
  EXPECT_EQ(args[4], nullptr);

  std::string many;
  for (int i = 0; i < 40; ++i) many += "x ";
  // Forty arguments all come back, and null input gives a count of 0 with a null first entry.
  EXPECT_TRUE(SplitArgs(many.data(), &count));
  EXPECT_EQ(count, 40);
  EXPECT_EQ(SplitArgs(nullptr, &count)[0], nullptr);
  EXPECT_EQ(count, 0);
}

TEST(TokCharTest, SplitsWithoutQuoting) {
  // The quotes do not group here: the colon inside them still splits, and the runs of colons yield
  // no empty tokens.
  std::string text = "::a:\"b:c\"::";
  std::vector<std::string> tokens;
  char* context = nullptr;
  for (char* token = TokChar(text.data(), ':', &context); token != nullptr;
       token = TokChar(nullptr, ':', &context)) {
    tokens.push_back(token);
  }
  EXPECT_EQ(tokens, (Tokens{"a", "\"b", "c\""}));
  EXPECT_EQ(context, nullptr);
}

}  // namespace
}  // namespace trx
