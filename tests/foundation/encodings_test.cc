/*
 * Tests the text encoders and decoders against fixed inputs: standard base64 and unpadded base32
 * for each prefix of one six-letter word, URL-safe base64, base32 decoding with case folding and
 * digit aliases, hex in both byte orders, byte reversal and XOR, and CR LF conversion. Encoders
 * return the number of characters written and NUL-terminate, so the count is compared with strlen
 * of the expected text. Decoders return the number of bytes produced; HexToBin keeps a partial
 * result when it meets bad input, while FromBase32 and HexToBinRev return 0 instead.
 */
#include "foundation/encodings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace trx {
namespace {

// RFC 4648 section 10 vectors: the prefixes of "foobar".
struct Rfc4648Case {
  const char* name;
  const char* input;
  const char* base64;
  const char* base32;  // without "=" padding
};

class Rfc4648Test : public ::testing::TestWithParam<Rfc4648Case> {};

TEST_P(Rfc4648Test, EncodesAndDecodes) {
  const Rfc4648Case& c = GetParam();
  int len = static_cast<int>(strlen(c.input));
  // 32 bytes hold the longest expected text plus its terminator, which EXPECT_STREQ relies on.
  char out[32];
  EXPECT_EQ(ToBase64(c.input, len, out), static_cast<int>(strlen(c.base64)));
  EXPECT_STREQ(out, c.base64);
  EXPECT_EQ(ToBase32(c.input, len, out), static_cast<int>(strlen(c.base32)));
  EXPECT_STREQ(out, c.base32);
  // Zero-filled and larger than the six-byte longest input, so the Empty case compares nothing and
  // no case can overrun.
  unsigned char back[16] = {};
  EXPECT_EQ(FromBase32(c.base32, back, sizeof(back)), len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(len)), c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc4648Test,
    ::testing::Values(Rfc4648Case{"Empty", "", "", ""}, Rfc4648Case{"f", "f", "Zg==", "MY"},
                      Rfc4648Case{"fo", "fo", "Zm8=", "MZXQ"},
                      Rfc4648Case{"foo", "foo", "Zm9v", "MZXW6"},
                      Rfc4648Case{"foob", "foob", "Zm9vYg==", "MZXW6YQ"},
                      Rfc4648Case{"fooba", "fooba", "Zm9vYmE=", "MZXW6YTB"},
                      Rfc4648Case{"foobar", "foobar", "Zm9vYmFy", "MZXW6YTBOI"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64UrlTest, UsesUrlAlphabetWithoutPadding) {
  char out[16];
  // These bytes split into the 6-bit groups 62, 63, 62, 63, the two values whose characters the
  // URL alphabet changes, so the output consists only of them.
  const unsigned char three[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(ToBase64Url(three, 3, out), 4);
  EXPECT_STREQ(out, "-_-_");
  // No '=' padding is added: one byte gives 2 characters where ToBase64 gives "Zg==".
  EXPECT_EQ(ToBase64Url("f", 1, out), 2);
  EXPECT_STREQ(out, "Zg");
  EXPECT_EQ(ToBase64Url("fo", 2, out), 3);
  EXPECT_STREQ(out, "Zm8");
}

TEST(FromBase32Test, CaseDigitAliasesAndInvalidCharacters) {
  unsigned char upper[8], lower[8];
  EXPECT_EQ(FromBase32("MZXW6YTBOI", upper, 8), 6);
  EXPECT_EQ(FromBase32("mzxw6ytboi", lower, 8), 6);
  EXPECT_EQ(memcmp(upper, lower, 6), 0);
  // "0" reads as "O" and "1" as "I".
  EXPECT_EQ(FromBase32("MZXW6YTB01", lower, 8), 6);
  EXPECT_EQ(memcmp(upper, lower, 6), 0);
  // '8' and '9' are outside the alphabet, '=' padding is refused rather than skipped, and so is a
  // space; each makes the whole call return 0.
  for (const char* bad : {"MZ8W", "MZ9W", "MZXQ====", "MZ W"}) {
    EXPECT_EQ(FromBase32(bad, lower, 8), 0) << bad;
  }
  // With room for 2 bytes decoding stops there, although the text holds 6.
  EXPECT_EQ(FromBase32("MZXW6YTBOI", lower, 2), 2);  // stops after max bytes
}

TEST(HexTest, BinToHexAndBack) {
  const unsigned char bytes[] = {0x00, 0x9F, 0xAB, 0xFF};
  char hex[16];
  EXPECT_EQ(BinToHex(bytes, 4, hex), 8);
  EXPECT_STREQ(hex, "009fabff");
  char16_t wide[16];
  // The char16_t overload writes the same lowercase digits as wide characters.
  EXPECT_EQ(BinToHex(bytes, 4, wide), 8);
  EXPECT_EQ(std::u16string(wide), u"009fabff");

  unsigned char back[8] = {};
  // Input digits may be of either case.
  EXPECT_EQ(HexToBin("009FaBfF", back, 8), 4);
  EXPECT_EQ(memcmp(back, bytes, 4), 0);
  EXPECT_EQ(HexToBin("0102x3", back, 8), 2);    // stops at a non-hex character
  EXPECT_EQ(HexToBin("01020", back, 8), 2);     // and at an odd trailing digit
  EXPECT_EQ(HexToBin("01020304", back, 3), 3);  // and after max bytes
}

TEST(HexTest, HexToBinRevReadsBigEndianNumber) {
  unsigned char out[8] = {};
  // The text is read as one big-endian number and stored least significant byte first: "0a1b2c"
  // becomes 2C 1B 0A.
  EXPECT_EQ(HexToBinRev("0a1b2c", out, 8), 3);
  EXPECT_EQ(out[0], 0x2C);
  EXPECT_EQ(out[1], 0x1B);
  EXPECT_EQ(out[2], 0x0A);
  // A leading odd digit is the last byte's low nibble.
  EXPECT_EQ(HexToBinRev("abc", out, 8), 2);
  EXPECT_EQ(out[0], 0xBC);
  EXPECT_EQ(out[1], 0x0A);
  // Unlike HexToBin, a bad character anywhere gives 0 rather than a partial result.
  EXPECT_EQ(HexToBinRev("12zz34", out, 8), 0);
  // The fourth argument limits the characters read: only "1234" is used, giving 34 12 and a count
  // of 2.
  EXPECT_EQ(HexToBinRev("1234ffff", out, 8, 4), 2);
  EXPECT_EQ(out[0], 0x34);
}

TEST(BytesTest, ReverseAndXor) {
  unsigned char buf[] = {1, 2, 3, 4, 5};
  ReverseBytes(buf, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("\5\4\3\2\1", 5));
  const unsigned char a[] = {0xF0, 0x0F}, b[] = {0xFF, 0xFF};
  unsigned char out[2];
  XorBytes(a, b, out, 2);
  EXPECT_EQ(out[0], 0x0F);
  EXPECT_EQ(out[1], 0xF0);
}

TEST(LineEndTest, LfToCrLfKeepsExistingPairsAndBounds) {
  char out[16];
  // The input is 7 bytes; its two bare LFs each gain a CR and the existing CR LF pair stays as it
  // is, giving 9.
  EXPECT_EQ(LfToCrLf("a\nb\r\nc\n", out, sizeof(out)), 9);
  EXPECT_STREQ(out, "a\r\nb\r\nc\r\n");
  // Room for 2 bytes: "a" fits, the CR LF pair does not fit whole.
  EXPECT_EQ(LfToCrLf("a\nb", out, 3), 1);
  EXPECT_STREQ(out, "a");
  // The one-argument overload returns the converted text.
  EXPECT_EQ(LfToCrLf("\n\n"), "\r\n\r\n");
  // CR and LF are dropped whether paired or alone, and the remaining length is returned.
  EXPECT_EQ(StripCrLf("a\r\nb\nc\r", out), 3);
  EXPECT_STREQ(out, "abc");
}

}  // namespace
}  // namespace trx
