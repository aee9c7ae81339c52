/*
 * Pins HashBytes32 and HashBytes64 to fixed reference values and checks properties those values
 * must keep. A null pointer with zero length hashes like the empty string, and the result does not
 * depend on the input's alignment. Each length of a run of zero bytes hashes differently, and
 * paths that differ only in a counter spread evenly over buckets. The case lengths 0 to 4, 7, 8,
 * 15, 16 and 37 reach inputs shorter than, equal to and longer than 4- and 8-byte words.
 */
#include "foundation/hash_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace trx {
namespace {

struct HashCase {
  const char* name;
  std::string data;
  uint32_t want32;
  uint64_t want64;
};

// Lets gtest name a failing case instead of dumping the struct's bytes.
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

// Values from an independent implementation of the algorithm over the same table. They must
// never change: processes of the program derive shared object names from them.
const HashCase kCases[] = {
    {"empty", "", 0xdfe5076bu, 0x05633006b8f31a88ull},
    {"tail1", "a", 0x747440fau, 0x803f3d7f42726b27ull},
    {"tail2", "ab", 0xbc5b8613u, 0xf11d786ea1d451dfull},
    {"tail3", "abc", 0x533e41c3u, 0xc754a85b69387473ull},
    {"word32", "abcd", 0xc97b85b5u, 0x1fbaf05d5e879fa0ull},
    {"tail7", "abcdefg", 0xcbb1c5d3u, 0x1d6f24df0a48f1e2ull},
    {"word64", "abcdefgh", 0xbbe8e927u, 0x463d0934dd170a60ull},
    {"path", "/home/user/dir/", 0xd7775069u, 0x1aa449788b8b41ebull},
    {"name16", "TarvonixInfoMMap", 0xb1ab8d43u, 0xdc35c8fc92f5b0bbull},
    {"bytes37",
     std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                 "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !\"#$",
                 37),
     0x8c0cfe50u, 0xdf66cef9d76ee186ull},
};

class HashBytesKnown : public testing::TestWithParam<HashCase> {};

TEST_P(HashBytesKnown, MatchesReference) {
  const HashCase& c = GetParam();
  EXPECT_EQ(HashBytes32(c.data.data(), c.data.size()), c.want32);
  EXPECT_EQ(HashBytes64(c.data.data(), c.data.size()), c.want64);
}

INSTANTIATE_TEST_SUITE_P(Cases, HashBytesKnown, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HashCase>& info) {
                           // Case names become test name suffixes, so each must be unique and use
                           // only identifier characters.
                           return info.param.name;
                         });

TEST(HashBytes, NullDataWithZeroLength) {
  // Same values as the "empty" case: a null pointer is accepted when the length is 0.
  EXPECT_EQ(HashBytes32(nullptr, 0), 0xdfe5076bu);
  EXPECT_EQ(HashBytes64(nullptr, 0), 0x05633006b8f31a88ull);
}

TEST(HashBytes, UnalignedInputHashesLikeAligned) {
  // alignas(16) makes storage itself aligned, so offsets 1 to 7 cover every misalignment relative
  // to an 8-byte word.
  alignas(16) char storage[80];
  const char text[] = "/some/directory/with/a/longer/name/in/it";
  // sizeof counts the terminating NUL, hence the -1; the 40 bytes plus offset 7 fit in 80.
  const size_t n = sizeof text - 1;
  std::memcpy(storage, text, n);
  uint32_t aligned32 = HashBytes32(storage, n);
  uint64_t aligned64 = HashBytes64(storage, n);
  for (int offset = 1; offset < 8; ++offset) {
    std::memcpy(storage + offset, text, n);
    EXPECT_EQ(HashBytes32(storage + offset, n), aligned32) << offset;
    EXPECT_EQ(HashBytes64(storage + offset, n), aligned64) << offset;
  }
}

// Trailing zero bytes and every prefix length must give distinct values (the tail marker).
TEST(HashBytes, PrefixesAndZeroPaddingDiffer) {
  // Lengths 0 to 24 of all-zero input: if any two collided, the sets would hold fewer than 25
  // values.
  std::string zeros(24, '\0');
  std::set<uint32_t> seen32;
  std::set<uint64_t> seen64;
  for (size_t n = 0; n <= zeros.size(); ++n) {
    seen32.insert(HashBytes32(zeros.data(), n));
    seen64.insert(HashBytes64(zeros.data(), n));
  }
  EXPECT_EQ(seen32.size(), zeros.size() + 1);
  EXPECT_EQ(seen64.size(), zeros.size() + 1);
}

// Similar path names must spread over the buckets of a 10000-bucket table.
TEST(HashBytes, SpreadsSimilarPathsOverBuckets) {
  constexpr int kBuckets = 10000;
  constexpr int kKeys = 20000;
  std::vector<int> hits32(kBuckets), hits64(kBuckets);
  for (int i = 0; i < kKeys; ++i) {
    std::string path = "/data/photos/2024/img_" + std::to_string(i) + ".jpg";
    // The keys differ only in a decimal counter, so this checks that small input changes reach the
    // bucket index.
    ++hits32[HashBytes32(path.data(), path.size()) % kBuckets];
    ++hits64[HashBytes64(path.data(), path.size()) % kBuckets];
  }
  auto maxOf = [](const std::vector<int>& v) { return *std::max_element(v.begin(), v.end()); };
  auto emptyOf = [](const std::vector<int>& v) { return std::count(v.begin(), v.end(), 0); };
  // A uniform spread of 2 keys per bucket leaves ~13.5% empty and no bucket above ~12.
  EXPECT_LT(maxOf(hits32), 14);
  EXPECT_LT(maxOf(hits64), 14);
  // A limit of 20% empty leaves margin over the expected 13.5%.
  EXPECT_LT(emptyOf(hits32), kBuckets / 5);
  EXPECT_LT(emptyOf(hits64), kBuckets / 5);
}

}  // namespace
}  // namespace trx
