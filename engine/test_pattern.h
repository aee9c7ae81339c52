// The content test mode writes: every request's data describes itself, so that a file (or a
// piece of one found anywhere) tells which file it belongs to and where it lay in it.
//
// Per request whose data holds at least 32 bytes (little-endian 64-bit words; seq48 = the low
// 48 bits of the file entry's sequence number; off = the file offset of the request's data):
//   word 0            0xDAFC | seq48 << 16
//   words 1, 2, ...   (off + 8 x index) | 0x1A00000000000000: each word holds its own offset
//                     in the file; after every 101 of them a marker word 0xDCFC | seq48 << 16
//                     takes a place of its own (the offsets count on through it)
//   last 22 bytes     the trailer: 0xDEFC in bytes 0..1, zeros, seq48 in bytes 16..21; it
//                     overwrites the end of the words so that it stays within the data
// Shorter data is zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trx {

inline constexpr size_t kTestPatternMin = 32;
inline constexpr size_t kTestTrailerSize = 22;
inline constexpr int kTestWordsPerBlock = 101;
inline constexpr uint16_t kTestHeadMark = 0xDAFC;
inline constexpr uint16_t kTestBlockMark = 0xDCFC;
inline constexpr uint16_t kTestTrailerMark = 0xDEFC;
inline constexpr uint64_t kTestOffsetTag = 0x1A00000000000000ull;

// Fills data[0, len) for the request at fileOffset of the file numbered seq.
void FillTestPattern(char* data, size_t len, uint64_t seq, int64_t fileOffset);

}  // namespace trx
