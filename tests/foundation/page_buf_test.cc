/*
 * Exercises PageBuf, which reserves an address range up to a limit and commits zero-filled memory
 * from its base in steps, and the process-wide dump registry that records reserved ranges.
 * Reserve(commit, limit) must succeed before Commit, Base, Used or UsedEnd mean anything. Used is
 * bookkeeping set by the caller and kept apart from Committed. A buffer with inDump set before
 * Reserve is added to the registry and removed again on Release. The registry tests count entries
 * relative to those already present, because other buffers may have registered earlier.
 */
#include "foundation/page_buf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <utility>

namespace trx {
namespace {

// Checks byte by byte; a length of 0 returns true.
bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(PageBuf, ReserveWithoutLimitCommitsAllAndRefusesMore) {
  PageBuf buf;
  // With a limit of 0 the test expects the limit to become the commit size, so the whole 64 KiB is
  // committed at once.
  ASSERT_TRUE(buf.Reserve(64 * 1024, 0));
  ASSERT_NE(buf.Base(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.Base()) % 4096, 0u);
  EXPECT_EQ(buf.Committed(), 64u * 1024);
  EXPECT_EQ(buf.Limit(), 64u * 1024);
  EXPECT_EQ(buf.Used(), 0u);
  EXPECT_TRUE(AllZero(buf.Base(), buf.Committed()));
  buf.Base()[64 * 1024 - 1] = 'x';  // the last committed byte is writable
  // Committed already equals the limit, so adding 1 byte is refused and Committed stays unchanged,
  // while Commit(0) still succeeds.
  EXPECT_FALSE(buf.Commit(1));
  EXPECT_EQ(buf.Committed(), 64u * 1024);
  EXPECT_TRUE(buf.Commit(0));
}

TEST(PageBuf, CommitsInStepsUpToTheLimit) {
  PageBuf buf;
  ASSERT_TRUE(buf.Reserve(1000, 10000));
  char* base = buf.Base();
  // Commit adds to what is already committed: 1000 + 3000 = 4000.
  EXPECT_TRUE(buf.Commit(3000));
  EXPECT_EQ(buf.Committed(), 4000u);
  // 4000 + 6001 = 10001 passes the 10000 limit and is refused; 4000 + 6000 on the next line lands
  // exactly on the limit and is accepted.
  EXPECT_FALSE(buf.Commit(6001));  // beyond the limit
  EXPECT_EQ(buf.Committed(), 4000u);
  EXPECT_TRUE(buf.Commit(6000));
  EXPECT_EQ(buf.Committed(), 10000u);
  EXPECT_EQ(buf.Base(), base);  // grown in place
  EXPECT_TRUE(AllZero(base, 10000));
  // Writing every byte shows that all 10000 committed bytes are usable, not just the pages of the
  // first commit.
  for (size_t i = 0; i < 10000; ++i) base[i] = static_cast<char>(i);
  EXPECT_EQ(base[9999], static_cast<char>(9999));
}

TEST(PageBuf, RefusedReserveLeavesEverythingZero) {
  PageBuf buf;
  ASSERT_TRUE(buf.Reserve(4096));
  // A failed Reserve on a buffer that already holds a range gives up that range as well, so Base,
  // Committed and Limit all read zero afterwards.
  EXPECT_FALSE(buf.Reserve(8192, 4096));  // commit above the limit
  EXPECT_EQ(buf.Base(), nullptr);
  EXPECT_EQ(buf.Committed(), 0u);
  EXPECT_EQ(buf.Limit(), 0u);
  EXPECT_FALSE(buf.Reserve(1, SIZE_MAX));  // no such address range
  EXPECT_EQ(buf.Base(), nullptr);
  // Unlike Commit(0) on a reserved buffer, Commit(0) with nothing reserved fails.
  EXPECT_FALSE(buf.Commit(0));  // nothing reserved
}

TEST(PageBuf, UsedTracksTheUser) {
  PageBuf buf;
  ASSERT_TRUE(buf.Reserve(100, 200));
  // SetUsed overwrites and AddUsed adds: 40 + 60 = 100, and UsedEnd is Base + 100.
  buf.SetUsed(40);
  buf.AddUsed(60);
  EXPECT_EQ(buf.Used(), 100u);
  EXPECT_EQ(buf.UsedEnd(), buf.Base() + 100);
  buf.Release();
  EXPECT_EQ(buf.Base(), nullptr);
  EXPECT_EQ(buf.Used(), 0u);
  EXPECT_EQ(buf.Limit(), 0u);
}

TEST(PageBuf, MoveTransfersTheRange) {
  PageBuf a;
  ASSERT_TRUE(a.Reserve(4096, 8192));
  a.Base()[0] = 'q';
  a.SetUsed(1);
  char* base = a.Base();
  // The moved-from buffer reads a null base, and the target keeps the same base address and the
  // Used count.
  PageBuf b(std::move(a));
  EXPECT_EQ(a.Base(), nullptr);
  EXPECT_EQ(b.Base(), base);
  EXPECT_EQ(b.Used(), 1u);
  EXPECT_TRUE(b.Commit(4096));
  PageBuf c;
  ASSERT_TRUE(c.Reserve(4096));
  // Move assignment onto a buffer that holds its own 4096-byte range takes over b's range, with
  // b's data and its 4096 + 4096 = 8192 committed bytes.
  c = std::move(b);
  EXPECT_EQ(c.Base(), base);
  EXPECT_EQ(c.Base()[0], 'q');
  EXPECT_EQ(c.Committed(), 8192u);
}

// The system's transparent huge page size, or 0 where it has none.
size_t SystemHugePageSize() {
  // If the file cannot be opened or holds no number, the extraction fails and 0 is returned.
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
  size_t n = 0;
  return in >> n ? n : 0;
}

TEST(PageBuf, HugePagesStartOnTheirBoundaryAndKeepTheWholeRangeUsable) {
  PageBuf buf;
  // The flag has to be set before Reserve for it to affect the mapping.
  buf.hugePages = true;
  // 5 MiB + 4096 = 5246976 bytes.
  const size_t size = 5 * 1024 * 1024 + 4096;  // not a multiple of any huge page
  ASSERT_TRUE(buf.Reserve(size));
  const size_t huge = SystemHugePageSize();
  // Alignment is checked only when the system reports a huge page size no larger than 4 MiB.
  if (huge != 0 && huge <= 4 * 1024 * 1024) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.Base()) % huge, 0u);
  }
  EXPECT_TRUE(AllZero(buf.Base(), size));
  buf.Base()[0] = 'a';
  buf.Base()[size - 1] = 'z';  // the trimmed mapping still holds the last byte
  PageBuf moved(std::move(buf));
  EXPECT_TRUE(moved.hugePages);
  EXPECT_EQ(moved.Base()[size - 1], 'z');
}

// Returns how many registry entries start at addr, so 0 means the address is not registered.
int CountDumpRangesAt(const void* addr) {
  DumpRange ranges[kDumpRangeMax];
  int n = GetDumpRanges(ranges, kDumpRangeMax);
  int hits = 0;
  for (int i = 0; i < n; ++i) hits += ranges[i].addr == addr;
  return hits;
}

TEST(PageBuf, DumpRegistryFollowsReservations) {
  PageBuf plain;
  ASSERT_TRUE(plain.Reserve(4096));
  EXPECT_EQ(CountDumpRangesAt(plain.Base()), 0);

  PageBuf dumped;
  // Setting inDump before Reserve is what puts the range into the registry.
  dumped.inDump = 1;
  ASSERT_TRUE(dumped.Reserve(4096, 1 << 20));
  const void* base = dumped.Base();
  DumpRange ranges[kDumpRangeMax];
  int n = GetDumpRanges(ranges, kDumpRangeMax);
  ASSERT_GE(n, 1);
  // The newest registration is expected in the last slot.
  EXPECT_EQ(ranges[n - 1].addr, base);
  // The registered length is expected to cover at least the limit plus 4096 bytes: 1048576 + 4096
  // = 1052672.
  EXPECT_GE(ranges[n - 1].len, (1u << 20) + 4096);
  dumped.Release();
  EXPECT_EQ(CountDumpRangesAt(base), 0);
}

TEST(DumpRegistry, SkipsNullAndOverflowAndShiftsOnRemoval) {
  // With no room to copy into, the call returns 0 rather than the size of the registry.
  int before = GetDumpRanges(nullptr, 0);
  EXPECT_EQ(before, 0);
  DumpRange snapshot[kDumpRangeMax];
  int start = GetDumpRanges(snapshot, kDumpRangeMax);
  // A null address and a zero length are both ignored, so the count stays at start.
  RegisterDumpRange(nullptr, 100);
  RegisterDumpRange(snapshot, 0);
  EXPECT_EQ(GetDumpRanges(snapshot, kDumpRangeMax), start);

  static char marks[kDumpRangeMax + 5];
  // Registration stops once the registry holds kDumpRangeMax entries, and the later marks are
  // dropped.
  for (char& m : marks) RegisterDumpRange(&m, 1);  // more than fit
  DumpRange ranges[kDumpRangeMax];
  ASSERT_EQ(GetDumpRanges(ranges, kDumpRangeMax), kDumpRangeMax);
  // Removing marks[0], which sat at index start, shifts every later entry down one slot.
  UnregisterDumpRange(&marks[0]);
  ASSERT_EQ(GetDumpRanges(ranges, kDumpRangeMax), kDumpRangeMax - 1);
  EXPECT_EQ(ranges[start].addr, &marks[1]);  // later entries moved down one place
  // Unregistering every mark, including the dropped ones, returns the count to start.
  for (char& m : marks) UnregisterDumpRange(&m);
  EXPECT_EQ(GetDumpRanges(ranges, kDumpRangeMax), start);
}

}  // namespace
}  // namespace trx
