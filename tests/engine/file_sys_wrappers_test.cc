// The recording and fault-injecting layers that later engine tests stand on: the log shows
// which transfers ran at the same time, and faults land on exactly the chosen call.
#include <algorithm>

#include "tests/engine/file_sys_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/recording_file_sys.h"
#include "tests/support/tree_builder.h"

namespace trx::test {
namespace {

class WrapperTest : public FileSysTest {
 protected:
  // Every read is 65536 bytes at the given offset, so buf must hold at least that much. An ASSERT
  // here returns only from this helper, not from the calling test.
  void StartRead(IoQueue* q, const FileHandle& h, IoSlot* slot, char* buf, int64_t offset) {
    slot->buf = buf;
    slot->size = 65536;
    slot->offset = offset;
    SysErr err;
    ASSERT_TRUE(q->StartRead(h, slot, &err)) << SysErrText(err);
  }
};

TEST_P(WrapperTest, RecordingLogsCallsAndOverlaps) {
  // The file is 1 << 20 bytes, so reads at offsets 0 and 65536 each get a full 65536 bytes. The
  // byte count checked at the end depends on this.
  ASSERT_TRUE(WriteTestFile(PathOf("in"), PatternBytes(1 << 20)));
  RecordingFileSys rec(posixFs.get());
  SysErr err;
  FileHandle in;
  // Opening through rec rather than posixFs means the opens are logged as well.
  ASSERT_TRUE(rec.OpenFile(rootDir, "in", OpenOpts(), &in, &err));
  OpenOpts w;
  w.access = OpenAccess::kWrite;
  w.create = OpenCreate::kCreateNew;
  FileHandle out;
  ASSERT_TRUE(rec.OpenFile(rootDir, "out", w, &out, &err));
  // A queue depth of 4 lets both reads and a write be in flight at once.
  std::unique_ptr<IoQueue> q = rec.MakeIoQueue(4);
  // Four 65536-byte slots. Reads a and b use the first two, and c reuses the first only after a
  // has been reaped.
  AlignedBuf buf(4 * 65536);

  // Two reads, then a write only after both were reaped: no write overlaps a read.
  IoSlot a, b, c;
  StartRead(q.get(), in, &a, buf.data(), 0);
  StartRead(q.get(), in, &b, buf.data() + 65536, 65536);
  WaitDone(q.get(), &a);
  WaitDone(q.get(), &b);
  c.buf = buf.data();
  c.size = 65536;
  ASSERT_TRUE(q->StartWrite(out, &c, &err));
  WaitDone(q.get(), &c);
  std::vector<CallRecord> log = rec.Records();
  EXPECT_FALSE(KindsOverlap(log, CallKind::kRead, CallKind::kWrite));
  // Without io_uring the queue never has two reads in flight at once, so read/read overlap follows
  // the backend flag.
  EXPECT_EQ(KindsOverlap(log, CallKind::kRead, CallKind::kRead), GetParam().ioUring)
      << "two reads in flight at once only with io_uring";

  // A write started while a read is in flight overlaps it, as the log shows.
  rec.Clear();
  StartRead(q.get(), in, &a, buf.data(), 0);
  // This write starts before a is reaped, unlike the first round.
  ASSERT_TRUE(q->StartWrite(out, &c, &err));
  WaitDone(q.get(), &a);
  WaitDone(q.get(), &c);
  EXPECT_EQ(KindsOverlap(rec.Records(), CallKind::kRead, CallKind::kWrite), GetParam().ioUring);

  // The second MakeDir of the same name fails with EEXIST, so the last record is the end record of
  // a failed call.
  ASSERT_TRUE(rec.MakeDir(rootDir, "d", &err));
  EXPECT_FALSE(rec.MakeDir(rootDir, "d", &err));
  log = rec.Records();
  ASSERT_GE(log.size(), 4u);
  const CallRecord& end = log.back();
  EXPECT_EQ(end.op, "MakeDir");
  EXPECT_EQ(end.name, "d");
  EXPECT_EQ(end.kind, CallKind::kNamespace);
  EXPECT_EQ(end.phase, CallPhase::kEnd);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.errCode, EEXIST);
  // The recorded thread is the test's own, since these namespace calls run on the calling thread.
  EXPECT_EQ(end.thread, std::this_thread::get_id());
  EXPECT_EQ(rec.CountCalls("MakeDir"), 2u);
  // Sequence numbers rise strictly in log order, so the position of a record in the log is also
  // its call order.
  for (size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].seq, log[i].seq);
  // This is the first read end after Clear, the read of slot a at offset 0, so it reports the full
  // 65536 bytes.
  auto readEnd = std::find_if(log.begin(), log.end(), [](const CallRecord& r) {
    return r.op == "Read" && r.phase == CallPhase::kEnd;
  });
  ASSERT_NE(readEnd, log.end());
  EXPECT_EQ(readEnd->bytes, 65536u);
}

struct FaultCase {
  const char* name;
  FaultKind kind;
  bool write;
};

// Not parameterized by FsParam. Each test builds its own temporary volume and a plain
// PosixFileSys, and opens the volume root from the current directory.
class FaultTest : public testing::WithParamInterface<FaultCase>, public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    testVolume = TestVolume::Make(VolumeKind::kTemp, &why);
    ASSERT_NE(testVolume, nullptr) << why;
    SysErr err;
    ASSERT_TRUE(posixFs.OpenDir(DirHandle::Cwd(), testVolume->Path(), false, &rootDir, &err));
  }
  std::unique_ptr<TestVolume> testVolume;
  PosixFileSys posixFs;
  DirHandle rootDir;
};

TEST_P(FaultTest, HitsOnlyTheChosenTransfer) {
  const FaultCase& c = GetParam();
  // Three 8192-byte blocks, so each of the three transfers below covers exactly one full block.
  ASSERT_TRUE(WriteTestFile(testVolume->Path() + "/f", PatternBytes(3 * 8192)));
  FaultFileSys faults(&posixFs);
  // The rule targets the second call of the chosen op. The final false makes it fire once: the
  // next call of that op passes again.
  faults.AddFault(FaultRule{c.write ? FaultOp::kWrite : FaultOp::kRead, 2, c.kind, false});
  SysErr err;
  OpenOpts opts;
  opts.access = OpenAccess::kReadWrite;
  FileHandle h;
  ASSERT_TRUE(faults.OpenFile(rootDir, "f", opts, &h, &err));
  std::unique_ptr<IoQueue> q = faults.MakeIoQueue(4);
  AlignedBuf buf(8192);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    IoSlot slot;
    slot.buf = buf.data();
    slot.size = 8192;
    slot.offset = (i - 1) * 8192;
    ASSERT_TRUE(c.write ? q->StartWrite(h, &slot, &err) : q->StartRead(h, &slot, &err));
    WaitDone(q.get(), &slot);
    // A fault changes the result, not the request. slot.size keeps 8192 while slot.done carries
    // the bytes actually moved.
    EXPECT_EQ(slot.size, 8192u) << "the slot's own size is given back";
    if (i != 2) {
      EXPECT_EQ(slot.done, 8192u);
      EXPECT_FALSE(slot.err.Failed());
      continue;
    }
    // A short transfer moves some but not all bytes and reports no error, so the caller has to
    // compare done against size.
    if (c.kind == FaultKind::kShortTransfer) {
      EXPECT_LT(slot.done, 8192u);
      EXPECT_GT(slot.done, 0u);
      EXPECT_FALSE(slot.err.Failed());
    } else {
      // Every other kind shows up as the error code FaultCode maps it to.
      EXPECT_EQ(slot.err.code, FaultCode(c.kind));
    }
  }
  // One injection in total, because the rule is not sticky and only call 2 matched.
  EXPECT_EQ(faults.Injected(), 1u);
  // The faulted call still counts, so all three calls of the op are seen.
  EXPECT_EQ(faults.Calls(c.write ? FaultOp::kWrite : FaultOp::kRead), 3u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultTest,
                         testing::Values(FaultCase{"ReadIoError", FaultKind::kIoError, false},
                                         FaultCase{"ReadShort", FaultKind::kShortTransfer, false},
                                         FaultCase{"WriteNoSpace", FaultKind::kNoSpace, true},
                                         FaultCase{"WriteShort", FaultKind::kShortTransfer, true}),
                         test::CaseName());

TEST_F(FaultTest, VanishedEntryAndStickyFaults) {
  ASSERT_TRUE(WriteTestFile(testVolume->Path() + "/f", "x"));
  FaultFileSys faults(&posixFs);
  // Only the first OpenFile fails, as if the entry had vanished: the error class is kNotFound, and
  // the retry opens the file.
  faults.AddFault(FaultRule{FaultOp::kOpenFile, 1, FaultKind::kVanished, false});
  // Sticky from the second MakeDir on, so d1 succeeds while d2 and d3 both fail. Together with the
  // open fault that makes 3 injections.
  faults.AddFault(FaultRule{FaultOp::kMakeDir, 2, FaultKind::kNoSpace, true});
  SysErr err;
  FileHandle h;
  EXPECT_FALSE(faults.OpenFile(rootDir, "f", OpenOpts(), &h, &err));
  EXPECT_EQ(err.cls, ErrClass::kNotFound);
  EXPECT_TRUE(faults.OpenFile(rootDir, "f", OpenOpts(), &h, &err));
  EXPECT_TRUE(faults.MakeDir(rootDir, "d1", &err));
  EXPECT_FALSE(faults.MakeDir(rootDir, "d2", &err));
  EXPECT_EQ(err.cls, ErrClass::kDiskFull);
  EXPECT_FALSE(faults.MakeDir(rootDir, "d3", &err));
  EXPECT_EQ(faults.Injected(), 3u);
}

// Both runs use a temporary volume, one with io_uring and one without, which is what the overlap
// expectations switch on.
INSTANTIATE_TEST_SUITE_P(Volumes, WrapperTest,
                         testing::Values(FsParam{VolumeKind::kTemp, true},
                                         FsParam{VolumeKind::kTemp, false}),
                         FsParamName);

}  // namespace
}  // namespace trx::test
