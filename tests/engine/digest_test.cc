// The digest object: every algorithm against the outside tools' values (md5sum, sha1sum,
// sha256sum, sha512sum, openssl dgst -sha3-256/-sha3-512, xxhsum -H1/-H2), the id chosen from
// the verify flags, streaming in pieces, and the object's state rules.
#include "engine/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace trx {
namespace {

// One row per algorithm: its id, the name Digest::Name() must report, and lowercase hex digests
// whose length is twice Digest::Size().
struct KnownDigest {
  int id;
  std::string name;
  std::string empty;  // digest of no bytes
  std::string abc;    // digest of "abc"
};

// Built once on first call and shared by every test below; each test walks the rows in this order.
const std::vector<KnownDigest>& KnownDigests() {
  static const std::vector<KnownDigest> known = {
      {kDigestSha1, "sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kDigestMd5, "md5", "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
      {kDigestSha256, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kDigestXxh64, "xxhash", "ef46db3751d8e999", "44bc2cf5ad770999"},
      {kDigestXxh3, "xxh3", "99aa06d3014798d86001c324468d497f", "06b05ab6733a618578af5f94892f3950"},
      {kDigestSha512, "sha512",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
       "77eec2f63b931bd47417a81a538327af927da3e",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
       "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {kDigestSha3_256, "sha3_256",
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {kDigestSha3_512, "sha3_512",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402"
       "c3ac558f500199d95b6d3e301758586281dcd26",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec5764"
       "7e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  return known;
}

// Final fills a zeroed buffer sized for the largest algorithm, and only the first Size() bytes go
// to hex. EXPECT rather than ASSERT lets a failed Final still return a string, so the caller's
// comparison reports it too.
std::string FinalHex(Digest* digest) {
  uint8_t out[kDigestMaxSize] = {};
  EXPECT_TRUE(digest->Final(out));
  return DigestHex(out, digest->Size());
}

// One Digest object serves every row: Init switches the algorithm each time round the loop.
TEST(DigestTest, EveryAlgorithmMatchesTheOutsideTools) {
  Digest digest;
  for (const KnownDigest& k : KnownDigests()) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(digest.Init(k.id));
    EXPECT_EQ(digest.Name(), k.name);
    EXPECT_EQ(digest.Size() * 2, k.empty.size());

    uint8_t empty[kDigestMaxSize] = {};
    // SetEmpty yields the empty-input digest without feeding or finishing the object, so Final
    // below still works on the freshly initialised state.
    ASSERT_TRUE(digest.SetEmpty(empty));
    EXPECT_EQ(DigestHex(empty, digest.Size()), k.empty);
    // A digest that saw no bytes is the empty digest too.
    EXPECT_EQ(FinalHex(&digest), k.empty);

    // Final leaves the object finished, as the refusal test below shows, so Reset must come before
    // the next Update.
    ASSERT_TRUE(digest.Reset());
    ASSERT_TRUE(digest.Update("abc", 3));
    EXPECT_EQ(FinalHex(&digest), k.abc);
  }
}

TEST(DigestTest, PiecesGiveTheSameDigestAsOneUpdate) {
  // Pieces of odd sizes cross the internal block sizes (64, 128, 136 and 256 bytes).
  std::string data;
  // Deterministic, varied bytes: the char cast keeps only the low bits of i*131 + i/7.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 131 + i / 7));
  Digest digest;
  for (const KnownDigest& k : KnownDigests()) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(digest.Init(k.id));
    ASSERT_TRUE(digest.Update(data.data(), data.size()));
    std::string whole = FinalHex(&digest);

    ASSERT_TRUE(digest.Reset());
    size_t at = 0;
    // Piece sizes run 1, 4, 13, 40, ... 29524, reaching 44281 bytes. The next piece would be
    // 88573, but min() cuts it to the 55719 bytes left, which ends the loop at exactly 100000.
    for (size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, data.size() - at);
      ASSERT_TRUE(digest.Update(data.data() + at, n));
      at += n;
    }
    EXPECT_EQ(FinalHex(&digest), whole);
  }
}

// With several flags set, the earlier of each neighbouring pair wins, in the order md5, sha1,
// sha256, sha512, sha3_256, sha3_512, xxh3. No digest flag, or VF_VERIFY alone, falls back to
// xxh64.
TEST(DigestTest, AlgorithmIdFollowsTheFlagOrder) {
  struct Case {
    uint32_t flags;
    int id;
  };
  const Case cases[] = {
      {0, kDigestXxh64},
      {VF_VERIFY, kDigestXxh64},
      {VF_XXH64, kDigestXxh64},
      {VF_XXH3, kDigestXxh3},
      {VF_SHA3_512, kDigestSha3_512},
      {VF_SHA3_512 | VF_XXH3, kDigestSha3_512},
      {VF_SHA3_256 | VF_SHA3_512, kDigestSha3_256},
      {VF_SHA512 | VF_SHA3_256, kDigestSha512},
      {VF_SHA256 | VF_SHA512, kDigestSha256},
      {VF_SHA1 | VF_SHA256, kDigestSha1},
      {VF_MD5 | VF_SHA1, kDigestMd5},
      {VF_DIGEST_MASK, kDigestMd5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestIdFromVerifyFlags(c.flags), c.id) << std::hex << c.flags;
  }
}

TEST(DigestTest, UnknownIdsHaveNoNameAndNoSize) {
  // Zero, one past the known ids and a negative id all get the placeholder name and a size of
  // zero.
  for (int id : {0, 9, -1}) {
    EXPECT_EQ(DigestName(id), "none");
    EXPECT_EQ(DigestUpperName(id), "NONE");
    EXPECT_EQ(DigestSize(id), 0u);
  }
  EXPECT_EQ(DigestUpperName(kDigestSha3_256), "SHA3_256");
  EXPECT_EQ(DigestUpperName(kDigestXxh64), "XXHASH");

  Digest digest;
  // A failed Init leaves the object with no algorithm, and Update, Final and SetEmpty then all
  // refuse.
  EXPECT_FALSE(digest.Init(9));
  EXPECT_EQ(digest.Id(), kDigestNone);
  EXPECT_FALSE(digest.Update("a", 1));
  uint8_t out[kDigestMaxSize];
  EXPECT_FALSE(digest.Final(out));
  EXPECT_FALSE(digest.SetEmpty(out));
}

TEST(DigestTest, FinishedDigestRefusesUntilReset) {
  Digest digest;
  ASSERT_TRUE(digest.Init(kDigestXxh3));
  ASSERT_TRUE(digest.Update("abc", 3));
  uint8_t out[kDigestMaxSize];
  ASSERT_TRUE(digest.Final(out));
  // A second Final and a further Update both fail on a finished object; Reset alone revives it.
  EXPECT_FALSE(digest.Final(out));
  EXPECT_FALSE(digest.Update("abc", 3));
  ASSERT_TRUE(digest.Reset());
  ASSERT_TRUE(digest.Update("abc", 3));
  EXPECT_EQ(FinalHex(&digest), "06b05ab6733a618578af5f94892f3950");

  // Switching the algorithm drops what the old one had seen.
  ASSERT_TRUE(digest.Init(kDigestSha256));
  ASSERT_TRUE(digest.Update("ab", 2));
  // Init on an object mid-stream restarts it: the result equals the md5 of "abc" alone, not of
  // "ababc".
  ASSERT_TRUE(digest.Init(kDigestMd5));
  ASSERT_TRUE(digest.Update("abc", 3));
  EXPECT_EQ(FinalHex(&digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestTest, HexRoundTripAndBadHex) {
  // These bytes cover both extremes and the 9f/a0 step where the high nibble turns from digit to
  // letter.
  const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(DigestHex(bytes, 4), "009fa0ff");
  uint8_t back[4] = {};
  // Parsing accepts upper and lower case alike.
  ASSERT_TRUE(DigestFromHex("009FA0ff", back, 4));
  EXPECT_EQ(0, std::memcmp(back, bytes, 4));
  // Exactly 8 hex digits are needed for 4 bytes: too short, too long, a non-hex letter, empty
  // input and a leading space must all fail.
  for (const char* bad : {"009fa0f", "009fa0fff0", "009fa0fg", "", " 09fa0ff"}) {
    EXPECT_FALSE(DigestFromHex(bad, back, 4)) << bad;
  }
}

}  // namespace
}  // namespace trx
