// The record ring: first in, first out across the wrap to the base, the full and empty cases,
// the free-space rule and the commit growth.
#include "engine/record_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

namespace trx {
namespace {

// Writes text as a record's payload.
void* PutText(RecordRing& ring, const std::string& text) {
  void* p = ring.Alloc(text.size());
  if (p != nullptr) std::memcpy(p, text.data(), text.size());
  return p;
}

std::string Text(RecordRing::Record* rec) {
  return std::string(static_cast<const char*>(RecordRing::Payload(rec)),
                     RecordRing::PayloadSize(rec));
}

std::deque<std::string> Contents(RecordRing& ring) {
  std::deque<std::string> out;
  for (RecordRing::Record* r = ring.Oldest(); r != nullptr; r = ring.Next(r))
    out.push_back(Text(r));
  return out;
}

TEST(RecordRingTest, SizesAreRoundedToEightWithTheHeader) {
  EXPECT_EQ(RecordRing::RecordSize(0), 24u);
  EXPECT_EQ(RecordRing::RecordSize(1), 32u);
  EXPECT_EQ(RecordRing::RecordSize(8), 32u);
  EXPECT_EQ(RecordRing::RecordSize(9), 40u);
}

TEST(RecordRingTest, EmptyRingHasTheWholeBufferAndNoRecords) {
  RecordRing ring;
  EXPECT_EQ(ring.Alloc(8), nullptr) << "not initialised";
  ASSERT_TRUE(ring.Init(4096, 64 * 1024));
  WaitCondLock guard(ring.Cond());
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_EQ(ring.Oldest(), nullptr);
  EXPECT_EQ(ring.FreeSpace(), 64 * 1024 - RecordRing::kFreeSpaceReserve);
  ring.RemoveOldest();  // nothing to remove
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_EQ(ring.Alloc(64 * 1024 + 1), nullptr) << "larger than the ring";
}

TEST(RecordRingTest, RecordsLeaveInTheOrderTheyCame) {
  RecordRing ring;
  ASSERT_TRUE(ring.Init(4096, 1 << 20));
  WaitCondLock guard(ring.Cond());
  for (int i = 0; i < 100; ++i) ASSERT_NE(PutText(ring, "r" + std::to_string(i)), nullptr);
  EXPECT_EQ(ring.Count(), 100u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_NE(ring.Oldest(), nullptr);
    EXPECT_EQ(Text(ring.Oldest()), "r" + std::to_string(i));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(RecordRing::Payload(ring.Oldest())) % 8, 0u);
    ring.RemoveOldest();
  }
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(RecordRingTest, WrapsToTheBaseOnlyWhenTheRecordEndsBeforeTheOldest) {
  // Records of 1024 bytes in a 4096-byte ring: four fit, the fifth only after the first left.
  RecordRing ring;
  ASSERT_TRUE(ring.Init(4096, 4096));
  WaitCondLock guard(ring.Cond());
  const size_t payload = 1024 - 24;
  std::string a(payload, 'a');
  for (char c : std::string("abcd")) ASSERT_NE(PutText(ring, std::string(payload, c)), nullptr);
  EXPECT_EQ(ring.FreeSpace(), 0u);
  EXPECT_EQ(PutText(ring, std::string(payload, 'e')), nullptr) << "full";
  EXPECT_EQ(ring.Alloc(0), nullptr) << "not even a bare header fits";

  ring.RemoveOldest();  // "a" leaves: the base is free up to "b"
  EXPECT_EQ(ring.FreeSpace(), 1024 - RecordRing::kFreeSpaceReserve);
  ASSERT_NE(PutText(ring, std::string(payload, 'e')), nullptr);
  EXPECT_EQ(ring.OffsetOf(ring.Newest()), 0u) << "wrapped to the base";
  EXPECT_EQ(PutText(ring, "f"), nullptr) << "would run into the oldest record";

  ring.RemoveOldest();  // "b"
  ring.RemoveOldest();  // "c"
  // Wrapped: only the gap between the newest record's end and the oldest one counts.
  EXPECT_EQ(ring.FreeSpace(), 2048 - RecordRing::kFreeSpaceReserve);
  ASSERT_NE(PutText(ring, std::string(2048 - 24 - 8, 'f')), nullptr);
  EXPECT_EQ(ring.OffsetOf(ring.Newest()), 1024u);
  std::deque<std::string> expect = {std::string(payload, 'd'), std::string(payload, 'e'),
                                    std::string(2048 - 24 - 8, 'f')};
  EXPECT_EQ(Contents(ring), expect);
}

TEST(RecordRingTest, BehindTheNewestOrAtTheBaseWhicheverIsLarger) {
  RecordRing ring;
  ASSERT_TRUE(ring.Init(4096, 8192));
  WaitCondLock guard(ring.Cond());
  for (int i = 0; i < 6; ++i) ASSERT_NE(ring.Alloc(1000), nullptr);  // 1024 bytes each
  for (int i = 0; i < 3; ++i) ring.RemoveOldest();
  // 2048 bytes behind the newest, 3072 at the base.
  EXPECT_EQ(ring.FreeSpace(), 3072 - RecordRing::kFreeSpaceReserve);
  ASSERT_NE(ring.Alloc(2500), nullptr);
  EXPECT_EQ(ring.OffsetOf(ring.Newest()), 0u) << "did not fit behind the newest: the base";
}

TEST(RecordRingTest, EmptyingStartsAgainAtTheBase) {
  RecordRing ring;
  ASSERT_TRUE(ring.Init(4096, 4096));
  WaitCondLock guard(ring.Cond());
  ASSERT_NE(ring.Alloc(2000), nullptr);
  ASSERT_NE(ring.Alloc(1000), nullptr);
  ring.RemoveOldest();
  ring.RemoveOldest();
  ASSERT_NE(ring.Alloc(4096 - 24), nullptr) << "the whole buffer is free once empty";
  EXPECT_EQ(ring.OffsetOf(ring.Oldest()), 0u);
}

TEST(RecordRingTest, CommitGrowsInPageStepsUpToTheLimit) {
  RecordRing ring;
  ASSERT_TRUE(ring.Init(4096, 64 * 1024));
  WaitCondLock guard(ring.Cond());
  EXPECT_EQ(ring.Committed(), 4096u);
  ASSERT_NE(ring.Alloc(4000), nullptr);
  EXPECT_EQ(ring.Committed(), 4096u);
  ASSERT_NE(ring.Alloc(100), nullptr);
  EXPECT_EQ(ring.Committed(), 8192u);
  ASSERT_NE(ring.Alloc(20000), nullptr);
  EXPECT_EQ(ring.Committed() % 4096, 0u);
  EXPECT_GE(ring.Committed(), ring.OffsetOf(ring.Newest()) + RecordRing::RecordSize(20000));
  // Commit stays within the limit: a record reaching the very end still fits.
  size_t end = ring.OffsetOf(ring.Newest()) + RecordRing::RecordSize(20000);
  ASSERT_NE(ring.Alloc(64 * 1024 - end - 24), nullptr);
  EXPECT_EQ(ring.Committed(), 64u * 1024);
}

}  // namespace
}  // namespace trx
