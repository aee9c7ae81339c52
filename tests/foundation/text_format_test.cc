/*
 * Checks bounded printf-style formatting into narrow and UTF-16 buffers, the reused temporary
 * results, and number grouping. FormatBounded returns the length it wrote, or the full length when
 * the buffer is null. It always terminates the buffer and, when it must cut, drops a character it
 * cannot keep whole. FormatTemp hands out results from reused slots whose length is capped, and
 * FormatNumber adds thousands separators after rounding.
 */
#include "foundation/text_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace trx {
namespace {

TEST(FormatBoundedTest, FitsAndMeasures) {
  char buf[32];
  EXPECT_EQ(FormatBounded(buf, sizeof(buf), "%s-%d", "ab", 42), 5);
  EXPECT_STREQ(buf, "ab-42");
  // A null buffer makes a size query: "%05d" of 7 needs 5 characters.
  EXPECT_EQ(FormatBounded(nullptr, 0, "%05d", 7), 5);
}

TEST(FormatBoundedTest, TruncatesAndTerminates) {
  char buf[8];
  memset(buf, 'X', sizeof(buf));
  // On truncation the result is the number of characters kept (3), not the 6 the text would need.
  EXPECT_EQ(FormatBounded(buf, 4, "%s", "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  // At most size bytes are touched: the byte after the terminator keeps its fill.
  EXPECT_EQ(buf[4], 'X');
  EXPECT_EQ(FormatBounded(buf, 1, "%s", "abc"), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'X';
  // Unlike the null-buffer query, a real buffer of size 0 returns 0 and is left untouched.
  EXPECT_EQ(FormatBounded(buf, 0, "%s", "abc"), 0);
  EXPECT_EQ(buf[0], 'X');
}

TEST(FormatBoundedTest, CutNeverSplitsAUtf8Sequence) {
  char buf[8];
  // "a" + euro sign (3 bytes): 4 bytes of room hold "a" and two euro bytes, which are dropped.
  EXPECT_EQ(FormatBounded(buf, 4, "a%s", "\xE2\x82\xAC"), 1);
  EXPECT_STREQ(buf, "a");
}

TEST(FormatBoundedU16Test, FormatsTextAndNumbers) {
  char16_t buf[64];
  // In the UTF-16 form, %s takes char16_t text and %hs takes narrow UTF-8, which is converted; %x
  // gives lowercase hex.
  int len = FormatBounded(buf, 64, u"%s|%hs|%-4d|%03x|%.2f|%c|%lld%%", u"w\u00E9", "n\xC3\xA9", 7,
                          10, 1.5, u'Z', 123456789012LL);
  EXPECT_EQ(std::u16string(buf), u"w\u00E9|n\u00E9|7   |00a|1.50|Z|123456789012%");
  EXPECT_EQ(len, static_cast<int>(std::u16string(buf).size()));
  EXPECT_EQ(FormatBounded(nullptr, 0, u"%5s", u"ab"), 5);
  // A negative width taken from * means left alignment in 3 columns, and %.1s keeps one unit: "[a
  // ][x]" has 8 units.
  EXPECT_EQ(FormatBounded(buf, 64, u"[%*s][%.1s]", -3, u"a", u"xyz"), 8);
  EXPECT_EQ(std::u16string(buf), u"[a  ][x]");
}

TEST(FormatBoundedU16Test, CutDropsHighSurrogateAndRejectsPercentN) {
  char16_t buf[4];
  // A buffer of 4 leaves 3 units for text; "ab" plus the 2-unit pair would need 4, so the pair is
  // dropped whole.
  EXPECT_EQ(FormatBounded(buf, 4, u"ab%s", u"\U0001F600"), 2);
  EXPECT_EQ(std::u16string(buf), u"ab");
  int sink = 0;
  // A format containing %n yields empty output and a length of 0.
  EXPECT_EQ(FormatBounded(buf, 4, u"%n", &sink), 0);
  EXPECT_EQ(std::u16string(buf), u"");
}

TEST(FormatTempTest, KeepsSixtyThreeEarlierResults) {
  // The first result survives 63 further calls, so at least 64 slots rotate, and a 5000-character
  // result is cut to 4095.
  const char* first = FormatTemp("n=%d", 1);
  for (int i = 0; i < 63; ++i) FormatTemp("%d", i);
  EXPECT_STREQ(first, "n=1");
  std::string longText(5000, 'x');
  EXPECT_EQ(strlen(FormatTemp("%s", longText.c_str())), 4095u);
  EXPECT_EQ(std::u16string(FormatTemp(u"%d-%s", 3, u"w")), u"3-w");
}

struct NumberCase {
  const char* name;
  double value;
  int decimals;
  const char* expect;
};

class FormatNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FormatNumberTest, GroupsIntegerDigits) {
  const NumberCase& c = GetParam();
  char out[64];
  // The buffer form returns the text's length; the other overload returns text comparable to a C
  // string.
  EXPECT_EQ(FormatNumber(out, c.value, c.decimals), static_cast<int>(strlen(c.expect)));
  EXPECT_STREQ(out, c.expect);
  EXPECT_EQ(FormatNumber(c.value, c.decimals), c.expect);
}

// 999999.96 rounded to one decimal is 1000000.0, and grouping is applied after rounding, so a new
// group appears.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatNumberTest,
    ::testing::Values(NumberCase{"Zero", 0, 0, "0"},
                      NumberCase{"NineHundredNinetyNine", 999, 0, "999"},
                      NumberCase{"OneThousand", 1000, 0, "1,000"},
                      NumberCase{"MillionWithDecimal", 1234567.5, 1, "1,234,567.5"},
                      NumberCase{"RoundsUpIntoNewGroup", 999999.96, 1, "1,000,000.0"},
                      NumberCase{"SixDigits", 123456, 2, "123,456.00"},
                      NumberCase{"Negative", -1234.5, 1, "-1,234.5"},
                      NumberCase{"Large", 1e15, 0, "1,000,000,000,000,000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trx
