/*
 * Fills a request's buffer with the content-test pattern: a head word tagged with the file's
 * sequence number, offset words that count the file position on through block markers, and a
 * 22-byte trailer over the end. Buffers shorter than kTestPatternMin are only zeroed.
 */
#include "engine/test_pattern.h"

#include <bit>
#include <cstring>

namespace trx {

static_assert(std::endian::native == std::endian::little,
              "the pattern is stored as it is in memory");

void FillTestPattern(char* data, size_t len, uint64_t seq, int64_t fileOffset) {
  if (len < kTestPatternMin) {
    std::memset(data, 0, len);
    return;
  }
  const uint64_t seq48 = seq & 0xFFFFFFFFFFFFull;
  const uint64_t head = kTestHeadMark | seq48 << 16;
  const uint64_t marker = kTestBlockMark | seq48 << 16;
  const size_t words = len / 8;
  auto* out = reinterpret_cast<unsigned char*>(data);
  std::memcpy(out, &head, 8);
  // The first offset word lies at byte 8 of the buffer, so it holds fileOffset + 8; fileOffset
  // 4096 gives 4104, with the tag in the top byte.
  uint64_t offsetWord = (static_cast<uint64_t>(fileOffset) + 8) | kTestOffsetTag;
  size_t i = 1;
  while (i < words) {
    size_t blockEnd = i + kTestWordsPerBlock < words ? i + kTestWordsPerBlock : words;
    for (; i < blockEnd; ++i, offsetWord += 8) std::memcpy(out + i * 8, &offsetWord, 8);
    if (i < words) {
      std::memcpy(out + i * 8, &marker, 8);
      ++i;
      offsetWord += 8;
    }
  }
  // The trailer covers the bytes after the last whole word (fewer than 8) and ends the data.
  unsigned char* trailer = out + len - kTestTrailerSize;
  std::memset(trailer, 0, kTestTrailerSize);
  const uint16_t trailerMark = kTestTrailerMark;
  std::memcpy(trailer, &trailerMark, 2);
  std::memcpy(trailer + 16, &seq48, 6);
}

}  // namespace trx
