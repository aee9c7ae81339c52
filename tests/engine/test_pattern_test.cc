/*
 * Checks the layout FillTestPattern writes. It starts with a header word holding a marker and the
 * low 48 bits of the sequence. Next come words that each hold their own byte offset tagged with
 * kTestOffsetTag, broken every 102nd word by a sequence marker. A trailer closes the buffer with
 * its own marker and the sequence, and buffers under 32 bytes are only zeroed.
 */
#include "engine/test_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trx {
namespace {

uint64_t WordAt(const std::vector<char>& data, size_t at) {
  uint64_t word = 0;
  std::memcpy(&word, data.data() + at, 8);
  return word;
}

TEST(TestPatternTest, WordsHoldTheirOffsetsBetweenMarkers) {
  constexpr uint64_t kSeq = 0x123456789ABCDEull;  // only the low 48 bits are kept
  constexpr uint64_t kSeq48 = 0x3456789ABCDEull;
  constexpr int64_t kOffset = 1 << 20;
  std::vector<char> data(4096 + 5, 'x');
  FillTestPattern(data.data(), data.size(), kSeq, kOffset);
  EXPECT_EQ(WordAt(data, 0), 0xDAFC | kSeq48 << 16);
  const size_t trailerAt = data.size() - kTestTrailerSize;
  // With 4096 + 5 bytes the trailer does not start on a word boundary, so the loop stops at the
  // last whole word before it.
  for (size_t i = 1; (i + 1) * 8 <= trailerAt; ++i) {
    uint64_t want = i % 102 == 0 ? (0xDCFC | kSeq48 << 16) : (kOffset + 8 * i) | kTestOffsetTag;
    ASSERT_EQ(WordAt(data, i * 8), want) << "word " << i;
  }
  uint16_t mark = 0;
  std::memcpy(&mark, data.data() + trailerAt, 2);
  EXPECT_EQ(mark, 0xDEFC);
  uint64_t seq = 0;
  std::memcpy(&seq, data.data() + trailerAt + 16, 6);
  EXPECT_EQ(seq, kSeq48);
  for (size_t i = 2; i < 16; ++i) EXPECT_EQ(data[trailerAt + i], 0) << i;
}

TEST(TestPatternTest, ShortDataIsZeroedAndTheTrailerEndsTheData) {
  std::vector<char> small(31, 'x');
  FillTestPattern(small.data(), small.size(), 9, 0);
  EXPECT_EQ(small, std::vector<char>(31, 0));

  std::vector<char> least(32 + 8, 'x');
  FillTestPattern(least.data(), 32, 9, 64);
  EXPECT_EQ(WordAt(least, 0), 0xDAFCu | uint64_t{9} << 16);
  uint16_t mark = 0;
  // The trailer starts at 32 - 22 = 10: its mark, zeros up to offset 16, then six sequence bytes.
  std::memcpy(&mark, least.data() + 10, 2);
  EXPECT_EQ(mark, 0xDEFC);
  // Nothing past the data is touched.
  EXPECT_EQ(std::string(least.data() + 32, 8), std::string(8, 'x'));
}

}  // namespace
}  // namespace trx
