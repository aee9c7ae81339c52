// Data transfers through the IoQueue on every test volume, with io_uring and with the
// synchronous path: several transfers in flight, unbuffered handles where the file system
// allows them, short transfers at the end of a file, cancellation.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/engine/file_sys_fixture.h"
#include "tests/support/tree_builder.h"

namespace trx::test {
namespace {

class IoQueueTest : public FileSysTest {};

constexpr uint32_t kPiece = 1 << 20;
constexpr int kPieces = 4;
constexpr uint32_t kTail = 100;

TEST_P(IoQueueTest, WritesAndReadsWithSeveralInFlight) {
  const std::string data = PatternBytes(kPiece * kPieces + kTail, 3);
  std::unique_ptr<IoQueue> queue = posixFs->MakeIoQueue(8);
  EXPECT_EQ(queue->IsAsync(), GetParam().ioUring);

  SysErr err;
  OpenOpts w;
  w.access = OpenAccess::kWrite;
  w.create = OpenCreate::kCreateAlways;
  w.direct = true;
  FileHandle out;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "data", w, &out, &err)) << SysErrText(err);
  if (IsExt4()) {
    // ext4 reports its alignment through statx: the device's logical sector size.
    EXPECT_TRUE(out.IsDirect());
    EXPECT_EQ(out.OffsetAlign(), GetParam().volume == VolumeKind::kExt4Sector4k ? 4096u : 512u);
  }
  AlignedBuf buf(kPiece * kPieces);
  memcpy(buf.data(), data.data(), buf.size());
  IoSlot slots[kPieces];
  for (int i = 0; i < kPieces; ++i) {
    slots[i].buf = buf.data() + i * kPiece;
    slots[i].size = kPiece;
    slots[i].offset = int64_t{i} * kPiece;
    ASSERT_TRUE(queue->StartWrite(out, &slots[i], &err)) << SysErrText(err);
  }
  for (IoSlot& slot : slots) {
    WaitDone(queue.get(), &slot);
    EXPECT_EQ(slot.state, IoState::kDone);
    EXPECT_EQ(slot.done, kPiece);
    EXPECT_FALSE(slot.err.Failed()) << SysErrText(slot.err);
  }
  // The unaligned tail goes through a second, buffered handle, as the writer does.
  OpenOpts t;
  t.access = OpenAccess::kWrite;
  FileHandle tail;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "data", t, &tail, &err)) << SysErrText(err);
  EXPECT_FALSE(tail.IsDirect());
  std::string tailBytes = data.substr(kPiece * kPieces);
  IoSlot tailSlot;
  tailSlot.buf = tailBytes.data();
  tailSlot.size = kTail;
  tailSlot.offset = int64_t{kPiece} * kPieces;
  ASSERT_TRUE(queue->StartWrite(tail, &tailSlot, &err));
  WaitDone(queue.get(), &tailSlot);
  EXPECT_EQ(tailSlot.done, kTail);
  EXPECT_TRUE(posixFs->CloseHandle(&tail, &err));
  EXPECT_TRUE(posixFs->CloseHandle(&out, &err));
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(ReadTestFile(PathOf("data")), data);

  // Read it back in flight together; the last slot asks for a whole unit past the end.
  OpenOpts r;
  r.direct = true;
  r.sequential = true;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "data", r, &in, &err)) << SysErrText(err);
  if (IsExt4()) {
    EXPECT_TRUE(in.IsDirect());
  }
  AlignedBuf back(kPiece * kPieces + 4096);
  IoSlot reads[kPieces + 1];
  for (int i = 0; i <= kPieces; ++i) {
    reads[i].buf = back.data() + i * kPiece;
    reads[i].size = i < kPieces ? kPiece : 4096;
    reads[i].offset = int64_t{i} * kPiece;
    ASSERT_TRUE(queue->StartRead(in, &reads[i], &err)) << SysErrText(err);
  }
  for (IoSlot& slot : reads) WaitDone(queue.get(), &slot);
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(reads[i].done, kPiece);
  EXPECT_EQ(reads[kPieces].done, kTail);  // end of file: short, and not an error
  EXPECT_FALSE(reads[kPieces].err.Failed());
  EXPECT_EQ(std::string(back.data(), data.size()), data);

  EXPECT_EQ(queue->InFlight(), 0u);
  if (GetParam().ioUring) {
    EXPECT_GE(queue->Stats().maxInFlight, 2u) << "io_uring ran the transfers one by one";
  }
}

TEST_P(IoQueueTest, ReadAtAndPastEndOfFile) {
  ASSERT_TRUE(WriteTestFile(PathOf("small"), "0123456789"));
  std::unique_ptr<IoQueue> queue = posixFs->MakeIoQueue(4);
  SysErr err;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "small", OpenOpts(), &in, &err));
  char buf[64];
  struct Case {
    int64_t offset;
    uint32_t expect;
  } cases[] = {{0, 10}, {4, 6}, {10, 0}, {4096, 0}};
  for (const Case& c : cases) {
    IoSlot slot;
    slot.buf = buf;
    slot.size = sizeof buf;
    slot.offset = c.offset;
    ASSERT_TRUE(queue->StartRead(in, &slot, &err));
    WaitDone(queue.get(), &slot);
    EXPECT_EQ(slot.done, c.expect) << "offset " << c.offset;
    EXPECT_FALSE(slot.err.Failed()) << "offset " << c.offset;
  }
}

TEST_P(IoQueueTest, MisalignedUnbufferedReadIsInvalidParam) {
  if (GetParam().volume != VolumeKind::kExt4Sector4k) GTEST_SKIP() << "4096-byte sectors only";
  ASSERT_TRUE(WriteTestFile(PathOf("f"), PatternBytes(16384)));
  std::unique_ptr<IoQueue> queue = posixFs->MakeIoQueue(4);
  SysErr err;
  OpenOpts r;
  r.direct = true;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "f", r, &in, &err));
  ASSERT_TRUE(in.IsDirect());
  EXPECT_EQ(in.OffsetAlign(), 4096u);
  AlignedBuf buf(4096);
  IoSlot slot;
  slot.buf = buf.data();
  slot.size = 4096;
  slot.offset = 512;  // aligned for a 512-byte device, not for this one
  ASSERT_TRUE(queue->StartRead(in, &slot, &err));
  WaitDone(queue.get(), &slot);
  EXPECT_EQ(slot.err.cls, ErrClass::kInvalidParam);

  // After switching to buffered the same request works.
  ASSERT_TRUE(posixFs->SwitchToBuffered(&in, &err));
  EXPECT_FALSE(in.IsDirect());
  ASSERT_TRUE(queue->StartRead(in, &slot, &err));
  WaitDone(queue.get(), &slot);
  EXPECT_EQ(slot.done, 4096u);
  EXPECT_FALSE(slot.err.Failed());
}

// Switching one file to the cache leaves the volume alone; a refusal taken for the whole
// volume keeps every later file of it buffered, also one that asks for unbuffered transfers.
TEST_P(IoQueueTest, VolumeSwitchedToBufferedKeepsLaterFilesBuffered) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(WriteTestFile(PathOf(name), "data"));
  OpenOpts direct;
  direct.direct = true;
  SysErr err;
  FileHandle a;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "a", direct, &a, &err)) << SysErrText(err);
  if (!a.IsDirect()) GTEST_SKIP() << "the volume has no unbuffered I/O";
  ASSERT_TRUE(posixFs->SwitchToBuffered(&a, &err));
  FileHandle b;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "b", direct, &b, &err)) << SysErrText(err);
  ASSERT_TRUE(b.IsDirect()) << "a switch of one file concerns that file only";

  ASSERT_TRUE(posixFs->SwitchVolumeToBuffered(&b, &err)) << SysErrText(err);
  EXPECT_FALSE(b.IsDirect());
  EXPECT_EQ(b.OffsetAlign(), 0u);
  FileHandle c;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "c", direct, &c, &err)) << SysErrText(err);
  EXPECT_FALSE(c.IsDirect());
  ASSERT_TRUE(posixFs->SwitchToDirect(&a, &err));
  EXPECT_FALSE(a.IsDirect());
  FileHandle none;
  EXPECT_FALSE(posixFs->SwitchVolumeToBuffered(&none, &err));
}

// The cache state of a range follows what was read and dropped; a buffered handle switches to
// unbuffered transfers and back where the file system allows them.
TEST_P(IoQueueTest, CachedRangesAndSwitchingToDirect) {
  constexpr int64_t kSize = 5 * 4096 + 100;
  ASSERT_TRUE(WriteTestFile(PathOf("f"), PatternBytes(kSize, 9)));
  SysErr err;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "f", OpenOpts(), &in, &err)) << SysErrText(err);
  ASSERT_FALSE(in.IsDirect());
  int fd = static_cast<int>(in.Native());
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_TRUE(posixFs->IsCached(in, 0, 0)) << "an empty range costs nothing";
  if (IsExt4()) {
    ASSERT_TRUE(posixFs->DropCache(in, &err));
    EXPECT_FALSE(posixFs->IsCached(in, 0, kSize));
    // Only the first page, without read-ahead.
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    std::vector<char> page(4096);
    ASSERT_EQ(pread(fd, page.data(), page.size(), 0), 4096);
    EXPECT_TRUE(posixFs->IsCached(in, 0, 4096));
    EXPECT_TRUE(posixFs->IsCached(in, 10, 100));
    EXPECT_FALSE(posixFs->IsCached(in, 0, 4097));
    EXPECT_FALSE(posixFs->IsCached(in, 4096, 4096));
    EXPECT_FALSE(posixFs->IsCached(in, 0, kSize));
  }
  std::vector<char> all(kSize);
  ASSERT_EQ(pread(fd, all.data(), all.size(), 0), kSize);
  EXPECT_TRUE(posixFs->IsCached(in, 0, kSize));
  EXPECT_TRUE(posixFs->IsCached(in, kSize - 1, 1));

  // Elsewhere the volume decides; refusing is not an error.
  ASSERT_TRUE(posixFs->SwitchToDirect(&in, &err));
  bool direct = in.IsDirect();
  EXPECT_TRUE(direct || !IsExt4());
  ASSERT_TRUE(posixFs->SwitchToDirect(&in, &err)) << "asked twice: nothing changes";
  EXPECT_EQ(in.IsDirect(), direct);
  EXPECT_EQ(in.OffsetAlign() > 0, direct);
  ASSERT_TRUE(posixFs->SwitchToBuffered(&in, &err));
  EXPECT_FALSE(in.IsDirect());
  // An empty handle is refused.
  FileHandle none;
  EXPECT_FALSE(posixFs->SwitchToDirect(&none, &err));
  EXPECT_FALSE(posixFs->IsCached(none, 0, 1));
}

TEST_P(IoQueueTest, CancelReturnsEveryBuffer) {
  constexpr uint32_t kSize = 2 << 20;
  constexpr int kSlots = 6;
  ASSERT_TRUE(WriteTestFile(PathOf("big"), PatternBytes(kSize * kSlots)));
  // Buffers first: they must outlive the queue, which may still own them.
  AlignedBuf buf(kSize * kSlots);
  std::unique_ptr<IoQueue> queue = posixFs->MakeIoQueue(kSlots);
  SysErr err;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "big", OpenOpts(), &in, &err));
  IoSlot slots[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    slots[i].buf = buf.data() + i * kSize;
    slots[i].size = kSize;
    slots[i].offset = int64_t{i} * kSize;
    ASSERT_TRUE(queue->StartRead(in, &slots[i], &err));
  }
  queue->CancelIo(in);
  EXPECT_EQ(queue->InFlight(), 0u);
  for (IoSlot& slot : slots) {
    EXPECT_EQ(slot.state, IoState::kDone);
    // Each ended either cancelled or complete; nothing is left half-owned.
    if (slot.err.Failed()) {
      EXPECT_EQ(slot.err.cls, ErrClass::kCancelled) << SysErrText(slot.err);
    } else {
      EXPECT_EQ(slot.done, kSize);
    }
  }
  // Started again after a cancel, a slot works as before.
  ASSERT_TRUE(queue->StartRead(in, &slots[0], &err));
  WaitDone(queue.get(), &slots[0]);
  EXPECT_EQ(slots[0].done, kSize);
}

TEST_P(IoQueueTest, QueueDestroyedWithTransfersPending) {
  constexpr uint32_t kSize = 1 << 20;
  ASSERT_TRUE(WriteTestFile(PathOf("f"), PatternBytes(kSize * 4)));
  AlignedBuf buf(kSize * 4);
  SysErr err;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "f", OpenOpts(), &in, &err));
  IoSlot slots[4];
  {
    std::unique_ptr<IoQueue> queue = posixFs->MakeIoQueue(4);
    for (int i = 0; i < 4; ++i) {
      slots[i].buf = buf.data() + i * kSize;
      slots[i].size = kSize;
      slots[i].offset = int64_t{i} * kSize;
      ASSERT_TRUE(queue->StartRead(in, &slots[i], &err));
    }
  }
  // The queue reaped everything before it went: every slot is done.
  for (IoSlot& slot : slots) EXPECT_EQ(slot.state, IoState::kDone);
}

TEST_P(IoQueueTest, StartingAPendingSlotAgainIsRefused) {
  if (!GetParam().ioUring) GTEST_SKIP() << "synchronous slots are never pending";
  ASSERT_TRUE(WriteTestFile(PathOf("f"), PatternBytes(1 << 20)));
  AlignedBuf buf(1 << 20);
  std::unique_ptr<IoQueue> queue = posixFs->MakeIoQueue(2);
  SysErr err;
  FileHandle in;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "f", OpenOpts(), &in, &err));
  IoSlot slot;
  slot.buf = buf.data();
  slot.size = 1 << 20;
  ASSERT_TRUE(queue->StartRead(in, &slot, &err));
  if (slot.state == IoState::kPending) {
    SysErr again;
    EXPECT_FALSE(queue->StartRead(in, &slot, &again));
    EXPECT_EQ(again.code, EBUSY);
  }
  WaitDone(queue.get(), &slot);
  EXPECT_EQ(slot.done, 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(Volumes, IoQueueTest, AllFsParams(), FsParamName);

TEST(IoQueueSwitch, EnvironmentTurnsIoUringOff) {
  const char* old = getenv("TRX_NO_IO_URING");
  std::string saved = old != nullptr ? old : "";
  setenv("TRX_NO_IO_URING", "1", 1);
  EXPECT_TRUE(PosixFileSys::IoUringOffByEnvironment());
  setenv("TRX_NO_IO_URING", "0", 1);
  EXPECT_FALSE(PosixFileSys::IoUringOffByEnvironment());
  if (old != nullptr) {
    setenv("TRX_NO_IO_URING", saved.c_str(), 1);
  } else {
    unsetenv("TRX_NO_IO_URING");
  }
  PosixFileSys off(PosixFileSysOptions{true});
  EXPECT_FALSE(off.MakeIoQueue(4)->IsAsync());
  // Depth 0 asks for the plain synchronous path, io_uring or not.
  PosixFileSys on(PosixFileSysOptions{false});
  EXPECT_FALSE(on.MakeIoQueue(0)->IsAsync());
}

}  // namespace
}  // namespace trx::test
