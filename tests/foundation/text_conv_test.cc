/*
 * Checks the conversions between UTF-16 and UTF-8 text and the helpers around them. The counted
 * conversions answer a size query when given a null destination, and otherwise write at most the
 * given size and never cut a character in half. Bad input becomes U+FFFD, while the strict form
 * refuses it outright. The Alloc and Temp forms wrap the same conversions in owned or reused
 * buffers. Validation, cut-length and display-escaping helpers are tested at their edges.
 */
#include "foundation/text_conv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace trx {
namespace {

// "a" + U+20AC (3 bytes in UTF-8) + U+1F600 (a surrogate pair, 4 bytes).
const char16_t kMixed16[] = u"a\u20AC\U0001F600";
// Eight bytes in all (1 + 3 + 4), so a size query must answer 9 and a full conversion 8.
const char kMixed8[] = "a\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(WtoU8Test, SizeQueryCountsTerminator) {
  // The query counts the terminator: 1 + 3 + 4 + 1 = 9, and null or empty text still needs 1 byte.
  EXPECT_EQ(WtoU8(kMixed16, nullptr, 0), 9);
  EXPECT_EQ(WtoU8(u"", nullptr, 0), 1);
  EXPECT_EQ(WtoU8(nullptr, nullptr, 0), 1);
}

TEST(WtoU8Test, ConvertsWholeText) {
  char out[16];
  // With enough room the result is the length written without the terminator, one less than the
  // query gave.
  EXPECT_EQ(WtoU8(kMixed16, out, sizeof(out)), 8);
  EXPECT_STREQ(out, kMixed8);
}

// size is the destination capacity handed to WtoU8, expectLen the number of bytes kept before the
// terminator.
struct CutCase {
  const char* name;
  int size;
  int expectLen;
};

class WtoU8CutTest : public ::testing::TestWithParam<CutCase> {};

// A cut keeps whole characters only: the 3-byte euro sign needs all of its bytes, the pair all 4.
TEST_P(WtoU8CutTest, KeepsWholeCharacters) {
  const CutCase& c = GetParam();
  char out[16];
  // The 'X' fill shows exactly where writing stopped, so out[size] must still hold it afterwards.
  memset(out, 'X', sizeof(out));
  EXPECT_EQ(WtoU8(kMixed16, out, c.size), c.expectLen);
  EXPECT_EQ(out[c.expectLen], '\0');
  EXPECT_EQ(std::string(out), std::string(kMixed8, static_cast<size_t>(c.expectLen)));
  EXPECT_EQ(out[c.size], 'X') << "wrote past the destination";
}

// Size n leaves n-1 bytes for text. At size 4 that is 3 bytes: "a" plus two euro bytes would be
// half a character, so only 1 is kept. At size 8 the 7 bytes hold "a" and the euro sign (4), and
// the pair would need 8.
INSTANTIATE_TEST_SUITE_P(Sizes, WtoU8CutTest,
                         ::testing::Values(CutCase{"Size1Empty", 1, 0}, CutCase{"RoomForA", 2, 1},
                                           CutCase{"TwoOfThreeEuroBytes", 3, 1},
                                           CutCase{"OneShortOfEuro", 4, 1},
                                           CutCase{"EuroFits", 5, 4},
                                           CutCase{"ThreeOfFourPairBytes", 8, 4},
                                           CutCase{"AllFits", 9, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero size writes not even a terminator and returns 0; only a null destination makes it a size
// query.
TEST(WtoU8Test, ZeroSizeWritesNothing) {
  char out[2] = {'X', 'X'};
  EXPECT_EQ(WtoU8(u"abc", out, 0), 0);
  EXPECT_EQ(out[0], 'X');
}

// A high half followed by 'b' and a low half standing alone each become the 3-byte replacement
// character: 1 + 3 + 1 + 3 = 8 bytes.
TEST(WtoU8Test, LoneSurrogateBecomesReplacement) {
  const char16_t text[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  char out[16];
  EXPECT_EQ(WtoU8(text, out, sizeof(out)), 8);
  EXPECT_STREQ(out,
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD");
}

TEST(U8toWTest, ConvertsAndCutsBeforeAPair) {
  char16_t out[8];
  // The wide query counts UTF-16 units plus the terminator: a(1) euro(1) pair(2) + 1 = 5.
  EXPECT_EQ(U8toW(kMixed8, nullptr, 0), 5);
  EXPECT_EQ(U8toW(kMixed8, out, 8), 4);
  EXPECT_EQ(std::u16string(out), std::u16string(kMixed16));
  // Room for 3 units: the pair does not fit whole, so no lone high surrogate is left.
  EXPECT_EQ(U8toW(kMixed8, out, 4), 2);
  EXPECT_EQ(std::u16string(out), u"a\u20AC");
}

TEST(U8toWTest, HonoursSourceLengthAndReplacesInvalidBytes) {
  char16_t out[8];
  // The fourth argument limits how many source bytes are read, so only "abc" of "abcdef" is
  // converted.
  EXPECT_EQ(U8toW("abcdef", out, 8, 3), 3);
  EXPECT_EQ(std::u16string(out), u"abc");
  // A cut sequence, a stray continuation byte and an overlong "/" each give one U+FFFD.
  EXPECT_EQ(U8toW("\xE2\x82"
                  "x\x80\xC0\xAF",
                  out, 8),
            6);
  // Two replacement units come before the x and three after it, six in all, which matches the
  // count returned above.
  EXPECT_EQ(std::u16string(out), u"\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD");
}

// The Alloc forms return an owning pointer, tested through its boolean value and get(), and give
// null for null input.
TEST(AllocTest, RoundTripsAndRejectsNull) {
  auto narrow = WtoU8Alloc(kMixed16);
  ASSERT_TRUE(narrow);
  EXPECT_STREQ(narrow.get(), kMixed8);
  auto wide = U8toWAlloc(narrow.get());
  ASSERT_TRUE(wide);
  EXPECT_EQ(std::u16string(wide.get()), kMixed16);
  EXPECT_EQ(WtoU8Alloc(nullptr), nullptr);
  EXPECT_EQ(AtoWAlloc(nullptr), nullptr);
}

// Temporary results live in reused slots: the first text still reads "first" after seven more
// calls, so at least eight results stay alive at once.
TEST(TempTest, ResultsSurviveSevenFurtherCalls) {
  const char* first = WtoU8Temp(u"first");
  std::vector<std::string> others;
  for (int i = 0; i < 7; ++i) others.push_back(WtoU8Temp(u"other"));
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(std::u16string(U8toWTemp("x\xC3\xA9")), u"x\u00E9");
}

// Concurrent callers must never free a slot twice or lose one (run under ASan/TSan to see it).
// The texts are not read here: with many threads a slot may be reused before its text is read,
// which is the documented lifetime of a temporary result.
TEST(TempTest, RingSurvivesConcurrentCallers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        WtoU8Temp(u"text");
        U8toWTemp("text");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After the threads finish, a fresh call still yields its own text.
  EXPECT_STREQ(WtoU8Temp(u"after"), "after");
}

// The strict conversion fails on a lone surrogate in either position rather than substituting.
TEST(Utf16ToUtf8StrictTest, RejectsLoneSurrogates) {
  std::string out;
  EXPECT_TRUE(Utf16ToUtf8Strict(kMixed16, &out));
  EXPECT_EQ(out, kMixed8);
  const char16_t high[] = {u'a', 0xD83D, 0};
  EXPECT_FALSE(Utf16ToUtf8Strict(high, &out));
  // out held kMixed8 before this call, so a failure clears it instead of leaving partial text.
  EXPECT_TRUE(out.empty());
  const char16_t low[] = {0xDE00, u'a', 0};
  EXPECT_FALSE(Utf16ToUtf8Strict(low, &out));
}

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

class IsUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(IsUtf8Test, Classifies) {
  // The length is passed explicitly, so an embedded NUL is checked as an ordinary byte.
  EXPECT_EQ(IsUtf8(GetParam().text.data(), GetParam().text.size()), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IsUtf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "plain text", true},
                      Utf8Case{"Mixed", kMixed8, true},
                      Utf8Case{"EmbeddedNul", std::string("a\0b", 3), true},
                      Utf8Case{"OverlongAccepted", "\xC0\xAF", true},
                      Utf8Case{"EncodedSurrogateAccepted", "\xED\xA0\x80", true},
                      Utf8Case{"Latin1", "caf\xE9", false},
                      Utf8Case{"StrayContinuation", "\x80", false},
                      Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", false},
                      Utf8Case{"BadContinuation", "\xE2\x28\xA1", false},
                      Utf8Case{"LeadF8", "\xF8\x88\x80\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Utf8CutLength returns the longest prefix of at most the given length that ends on a character
// boundary.
TEST(Utf8CutLengthTest, NeverEndsInsideASequence) {
  const std::string text = kMixed8;  // a(1) euro(3) pair(4)
  EXPECT_EQ(Utf8CutLength(text.data(), text.size(), 100), 8u);
  EXPECT_EQ(Utf8CutLength(text.data(), text.size(), 8), 8u);
  // A limit of 7 would end inside the 4-byte pair, which ends at 8, so the cut falls back to 4. A
  // limit of 3 ends inside the euro sign, which ends at 4, so it falls back to 1.
  EXPECT_EQ(Utf8CutLength(text.data(), text.size(), 7), 4u);
  EXPECT_EQ(Utf8CutLength(text.data(), text.size(), 3), 1u);
  EXPECT_EQ(Utf8CutLength(text.data(), text.size(), 0), 0u);
  // Invalid bytes count as one character each.
  const std::string bad = "\xFF\xFE\x80z";
  EXPECT_EQ(Utf8CutLength(bad.data(), bad.size(), 2), 2u);
  EXPECT_EQ(Utf8CutLength(bad.data(), bad.size(), 3), 3u);
}

// DupW copies at most the given number of units, stops early at the terminator (as with length 10
// on "ab"), and returns null for null input.
TEST(DupWTest, DropsHighSurrogateLeftByTheCut) {
  auto cut = DupW(kMixed16, 3);  // a, euro, high half of the pair
  ASSERT_TRUE(cut);
  EXPECT_EQ(std::u16string(cut.get()), u"a\u20AC");
  EXPECT_EQ(std::u16string(DupW(kMixed16).get()), kMixed16);
  EXPECT_EQ(std::u16string(DupW(u"ab", 10).get()), u"ab");
  EXPECT_EQ(DupW(nullptr), nullptr);
}

TEST(Utf16CutLengthTest, DropsTrailingHighSurrogate) {
  // Cutting at 3 would keep the high half of the pair, so the result drops back to 2; at 2 the cut
  // already falls on a boundary.
  EXPECT_EQ(Utf16CutLength(kMixed16, 4, 3), 2u);
  EXPECT_EQ(Utf16CutLength(kMixed16, 4, 4), 4u);
  EXPECT_EQ(Utf16CutLength(kMixed16, 4, 2), 2u);
}

struct EscapeCase {
  const char* label;
  std::string text;
  std::string shown;
};

// Every byte that could forge a line, hide a name's real bytes or reorder what a reader
// sees is shown as "\xHH"; well-formed characters stay as they are.
TEST(EscapeForDisplayTest, ShowsEveryAmbiguousByteAsHex) {
  // The backslash itself is escaped, so "\x0a" written literally in a name can never be mistaken
  // for an escaped newline. The last case shows that code points right next to the bidi controls
  // are kept as they are.
  const EscapeCase cases[] = {
      {"control", "a\nb", "a\\x0Ab"},
      {"all C0 kinds", std::string("\x00\x1F\x7F", 3), "\\x00\\x1F\\x7F"},
      {"backslash", "h\\x0a", "h\\x5Cx0a"},
      {"plain UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone Latin-1 byte", "caf\xE9", "caf\\xE9"},
      {"stray continuation", "a\x80z", "a\\x80z"},
      {"truncated sequence", "\xE2\x82", "\\xE2\\x82"},
      {"truncated before ASCII", "\xE2\x82x", "\\xE2\\x82x"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"never a lead byte", "\xFF\xFE", "\\xFF\\xFE"},
      {"right-to-left override", "a\xE2\x80\xAEtxt.exe", "a\\xE2\\x80\\xAEtxt.exe"},
      {"embedding and marks", "\xE2\x80\xAA\xE2\x80\x8E\xE2\x80\x8F",
       "\\xE2\\x80\\xAA\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},
      {"isolates", "\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"neighbours of the bidi controls", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(EscapeForDisplay(c.text), c.shown) << c.label;
  }
}

}  // namespace
}  // namespace trx
