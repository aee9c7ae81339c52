/*
 * Tests the UTF-8 helpers: decoding one character and its byte length, single-character case
 * folding and upper-casing, and prefix matching. In the decoder, a malformed lead byte gives
 * kInvalidByteBase plus that byte, with a length of one. Prefix matching reports how many bytes of
 * the text it covered. The decode cases are named table rows, and each row's name serves as both
 * its printed form and its test name.
 */
#include "engine/utf8_case.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace trx {
namespace {

// One decoder row: the text, the character expected from its first position, and the byte count
// the decoder must report.
struct DecodeCase {
  const char* name;
  std::string text;
  char32_t expected;
  size_t length;
};

// gtest finds PrintTo by argument lookup, so a failing row prints its name rather than its raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, FirstCharacter) {
  size_t length = 0;
  EXPECT_EQ(DecodeUtf8Char(GetParam().text, 0, &length), GetParam().expected);
  EXPECT_EQ(length, GetParam().length);
}

// Each invalid row expects only the lead byte to be consumed, so decoding can go on at the next
// byte. For example, the cut "\xe6\x97" gives kInvalidByteBase + 0xe6 with length 1, which leaves
// \x97 to decode as a lone continuation.
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeTest,
    testing::Values(DecodeCase{"Ascii", "a", U'a', 1},
                    DecodeCase{"TwoBytes", "\xc3\xa9", U'\u00e9', 2},
                    DecodeCase{"ThreeBytes", "\xe6\x97\xa5", U'\u65e5', 3},
                    DecodeCase{"FourBytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
                    DecodeCase{"LoneContinuation", "\x80", kInvalidByteBase + 0x80, 1},
                    DecodeCase{"OverlongTwo", "\xc0\xaf", kInvalidByteBase + 0xc0, 1},
                    DecodeCase{"OverlongThree", "\xe0\x80\xaf", kInvalidByteBase + 0xe0, 1},
                    DecodeCase{"Surrogate", "\xed\xa0\x80", kInvalidByteBase + 0xed, 1},
                    DecodeCase{"AboveUnicode", "\xf4\x90\x80\x80", kInvalidByteBase + 0xf4, 1},
                    DecodeCase{"CutSequence", "\xe6\x97", kInvalidByteBase + 0xe6, 1},
                    DecodeCase{"BadThirdByte",
                               "\xe6\x97"
                               "a",
                               kInvalidByteBase + 0xe6, 1}),
    [](const testing::TestParamInfo<DecodeCase>& caseInfo) {
      // Row names become test names, so they must stay single identifiers without spaces.
      return std::string(caseInfo.param.name);
    });

TEST(Utf8Case, FoldJoinsLettersOfOneCase) {
  EXPECT_EQ(FoldCase(U'A'), U'a');
  EXPECT_EQ(FoldCase(U'\u00c9'), U'\u00e9');  // É
  EXPECT_EQ(FoldCase(U'\u03a3'), U'\u03c3');  // Σ
  EXPECT_EQ(FoldCase(U'\u03c2'), U'\u03c3');  // final sigma
  EXPECT_EQ(FoldCase(U'\u212a'), U'k');       // Kelvin sign
  EXPECT_EQ(FoldCase(U'\u1e9e'), U'\u00df');  // capital sharp s
  EXPECT_EQ(FoldCase(U'\u0101'), U'\u0101');  // ā stays (alternating block)
  EXPECT_EQ(FoldCase(U'\u0100'), U'\u0101');  // Ā
  EXPECT_EQ(FoldCase(U'\u0131'), U'\u0131');  // dotless i keeps itself
  EXPECT_EQ(FoldCase(U'1'), U'1');
  // Invalid-byte values pass through folding unchanged.
  EXPECT_EQ(FoldCase(kInvalidByteBase + 0xc3), kInvalidByteBase + 0xc3);
  EXPECT_EQ(UpperCase(U'z'), U'Z');
  EXPECT_EQ(UpperCase(U'\u00e9'), U'\u00c9');
  EXPECT_EQ(UpperCase(U'\u00df'), U'\u00df');  // its upper case is two letters
}

TEST(Utf8Case, StartsWithTextReportsBytesOfTheText) {
  size_t matched = 0;
  // The match is case-sensitive here, and matched is the full length of "/data/".
  EXPECT_TRUE(StartsWithText("/data/x", "/data/", false, &matched));
  EXPECT_EQ(matched, 6u);
  EXPECT_FALSE(StartsWithText("/Data/x", "/data/", false));
  // The long s (2 bytes) folds to "s" (1 byte): the match covers 4 bytes of the text, not 3.
  EXPECT_TRUE(StartsWithText("/\xc5\xbf/x", "/S/", true, &matched));
  EXPECT_EQ(matched, 4u);
  // A text shorter than the prefix fails; it is never a partial match.
  EXPECT_FALSE(StartsWithText("/d", "/data/", true));
  // The count is 5: one each for "a", the two-byte é, the invalid \xff, the cut lead \xe6 and the
  // stray \x97.
  EXPECT_EQ(Utf8CharCount("a\xc3\xa9\xff\xe6\x97"), 5u);
}

}  // namespace
}  // namespace trx
