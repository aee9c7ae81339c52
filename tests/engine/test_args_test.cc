#include "engine/test_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace trx {
namespace {

constexpr int64_t kKi = int64_t{1} << 10;
constexpr int64_t kMi = int64_t{1} << 20;
constexpr int64_t kGi = int64_t{1} << 30;

TEST(TestSizeTest, UnitsSumsAndRefusals) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"100", 100},
      {"1K", kKi},
      {"1k", kKi},
      {"3M", 3 * kMi},
      {"1G+512M", kGi + 512 * kMi},
      {"1M+100", kMi + 100},
      {"2G-1G", kGi},
      // Left to right, as written.
      {"1G-512M+256M", 768 * kMi},
      {"1T", int64_t{1} << 40},
      {"1P", int64_t{1} << 50},
      {"7E", int64_t{7} << 60},
      // The unit may be spelt out as bytes.
      {"4MiB", 4 * kMi},
      {"1kb", kKi},
      {"2B", 2},
      // Malformed: no number, other characters, a sign with nothing after it, overflow.
      {"", -1},
      {"M", -1},
      {"1.5G", -1},
      {"1X", -1},
      {"1ME", -1},
      {"1MBx", -1},
      {"-1M", -1},
      {"1M+", -1},
      {"1M 2", -1},
      {"8E", -1},
      {"9223372036854775807+1", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTestSize(c.text), c.want) << c.text;
  // What a difference leaves at or below zero is the caller's to refuse.
  EXPECT_EQ(ParseTestSize("1M-2M"), -kMi);
}

TEST(TestArgsTest, WriteAndReadForms) {
  struct Case {
    const char* text;
    bool write;
    int64_t size;
    int32_t dirs, files;
    uint32_t options;
    int32_t loops;
  } cases[] = {
      {"/home/me/w=1M,2,3", true, kMi, 2, 3, 0, 1},
      {"/x/w=1G+512M,1,1,4,2", true, kGi + 512 * kMi, 1, 1, 4, 2},
      {"/x/w=1M 2 3", true, kMi, 2, 3, 0, 1},
      {"/x/w=1M, 2, 3", true, kMi, 2, 3, 0, 1},
      {"/x/w=4K,1,1,0x6,3", true, 4 * kKi, 1, 1, 6, 3},
      {"/x/w=4K,1,1,fF", true, 4 * kKi, 1, 1, 0xff, 1},
      {"/x/w=4K,1,1,1,0", true, 4 * kKi, 1, 1, 1, 1},
      {"/x/w=4K,1,1,1,-5", true, 4 * kKi, 1, 1, 1, 1},
      // A directory named with "=" on the way does not count: the last component does.
      {"/a=b/w=1K,1,1", true, kKi, 1, 1, 0, 1},
      {"/x/r=", false, 0, 0, 0, 0, 1},
      {"/x/r=4", false, 0, 0, 0, 4, 1},
      {"/x/r=2,3", false, 0, 0, 0, 2, 3},
      {"r=", false, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    TestArgs testArgs;
    ASSERT_TRUE(ParseTestArgs(c.text, &testArgs)) << c.text;
    EXPECT_EQ(testArgs.write, c.write) << c.text;
    EXPECT_EQ(testArgs.size, c.size) << c.text;
    EXPECT_EQ(testArgs.dirs, c.dirs) << c.text;
    EXPECT_EQ(testArgs.files, c.files) << c.text;
    EXPECT_EQ(testArgs.options, c.options) << c.text;
    EXPECT_EQ(testArgs.loops, c.loops) << c.text;
  }
}

TEST(TestArgsTest, MalformedTextsAreRefused) {
  for (const char* text : {
           "/x/x=1",                 // neither w nor r
           "/x/W=1M,1,1",            // the letters are lower-case
           "/x/w1M,1,1",             // no "="
           "/x/ww=1M,1,1",           // more than the letter before "="
           "/x/w=1M,0,3",            // no directory
           "/x/w=1M,2,0",            // no file
           "/x/w=1M,2",              // files missing
           "/x/w=",                  // everything missing
           "/x/w=0,1,1",             // size not above 0
           "/x/w=1M-2M,1,1",         // size not above 0
           "/x/w=1X,1,1",            // not a size
           "/x/w=1M,-1,1",           // counts are unsigned
           "/x/w=1M,2x,1",           // not a number
           "/x/w=1M,1,3000000000",   // beyond 31 bits
           "/x/w=1M,1,1,g",          // not hexadecimal
           "/x/w=1M,1,1,123456789",  // beyond 32 bits
           "/x/w=1M,1,1,0,x",        // loops not decimal
           "/x/w=1M,1,1,0,1,9",      // an item left over
           "/x/r=1,2,3",             // an item left over
           "/x/r=z",                 // not hexadecimal
           "",
       }) {
    TestArgs testArgs;
    testArgs.loops = 77;
    EXPECT_FALSE(ParseTestArgs(text, &testArgs)) << text;
    EXPECT_EQ(testArgs.loops, 77) << "left untouched: " << text;
  }
}

}  // namespace
}  // namespace trx
