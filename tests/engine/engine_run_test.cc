// Whole runs through the engine's public calls with its own reader and writer threads: how
// reads and writes take turns on one disk and run together on two, suspend, abort and the
// held speed level seen from the controller's side, the memory a very large tree needs, and
// what a failed copy leaves for the next compare run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/byte_units.h"
#include "engine/run_control.h"
#include "tests/drives/fake_machine.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/file_sys_wrapper.h"
#include "tests/support/mounts.h"
#include "tests/support/recording_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"
#include "tests/support/wait_until.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRX_TEST_SANITIZED 1
#endif
#endif
#ifndef TRX_TEST_SANITIZED
#define TRX_TEST_SANITIZED 0
#endif

namespace trx {
namespace {

using std::chrono::milliseconds;

using test::EngineRun;

RunRequest CopyRequest(OverwriteRule rule = OverwriteRule::Always) {
  return test::BaseRequest(CopyMode::Copy, rule);
}

// count files of fileSize bytes under root, each with its own first bytes.
void MakeDataTree(const std::string& root, int count, int64_t fileSize) {
  ASSERT_TRUE(test::MakeTestDirs(root));
  std::string bytes = test::PatternBytes(static_cast<size_t>(fileSize), 3);
  for (int i = 0; i < count; ++i) {
    char head[32];
    int headLen = std::snprintf(head, sizeof(head), "file %08d", i);
    bytes.replace(0, std::min(bytes.size(), static_cast<size_t>(headLen)), head,
                  std::min(bytes.size(), static_cast<size_t>(headLen)));
    char name[32];
    std::snprintf(name, sizeof(name), "/f%03d", i);
    ASSERT_TRUE(test::WriteTestFile(root + name, bytes));
  }
}

// The tree's files and their content, for comparing a copy with its source.
std::string ContentListing(const std::string& root) {
  return test::TreeText(root, {.owner = false, .mtime = false});
}

// ---------------------------------------------------------------------------------------------
// Reads and writes on one disk and on two

// The disk both sides rest on, as the drive table is shown it.
enum class FakeDisk { kVirtio, kRotating };

struct DiskCase {
  const char* name;
  uint64_t flag;  // CF_DISK_SAME, CF_DISK_DIFF or 0 (automatic)
  FakeDisk disk;
  bool overlap;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

// Source and destination on one fake disk: a virtio disk that claims to rotate (and serves
// reads and writes at once), or a real rotating one.
class EngineDiskModeTest : public test::RunDirsTest<::testing::TestWithParam<DiskCase>> {
 protected:
  void SetUp() override {
    const DevNum disk{254, 0};
    machine.AddDisk("vda", disk, /*rotational=*/true);
    if (GetParam().disk == FakeDisk::kVirtio) machine.SetDiskDevice("vda", "virtio", "0x1af4");
    // Everything under the test's directory is on the one mount.
    machine.AddMount(70, disk, tmp.Path(), "ext4", "/dev/vda");
  }

  DiskSources Disks() const { return machine.Sources(); }

  fakes::FakeMachine machine;
};

// How often the log turns from reads to writes: on one disk, once per batch.
int ReadThenWriteTurns(const std::vector<test::CallRecord>& records) {
  int turns = 0;
  bool lastWasRead = false;
  for (const test::CallRecord& r : records) {
    if (r.phase != test::CallPhase::kBegin) continue;
    if (r.op == "Read") lastWasRead = true;
    if (r.op == "Write" && lastWasRead) {
      ++turns;
      lastWasRead = false;
    }
  }
  return turns;
}

// 60 MiB through a 17 MiB ring: alternation hands over whole batches, overlap mixes them.
TEST_P(EngineDiskModeTest, ReadsAndWritesOverlapUnlessTheyAlternate) {
  const DiskCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeDataTree(src, 30, 2 * kMiB));
  test::RecordingFileSys fs(FileSys::Default());
  EngineRun run(&fs, Disks());
  RunRequest r = CopyRequest();
  r.flags |= c.flag;
  ASSERT_TRUE(run.Start(r, {src}, {dst})) << run.Errors();
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Stats().sameDisk, c.overlap ? 0 : 1);
  EXPECT_EQ(ContentListing(dst), ContentListing(src));

  std::vector<test::CallRecord> records = fs.Records();
  EXPECT_EQ(test::KindsOverlap(records, test::CallKind::kRead, test::CallKind::kWrite), c.overlap);
  if (!c.overlap) {
    EXPECT_GE(ReadThenWriteTurns(records), 4) << "60 MiB in 17 MiB batches";
  }
}

// A diff run over an existing copy lists every directory on both sides: when reads and writes
// overlap the writer lists the destination, so the reader never touches the destination.
TEST_P(EngineDiskModeTest, DestinationListingsRunOnTheWriterUnlessReadsAndWritesAlternate) {
  const DiskCase& c = GetParam();
  ASSERT_TRUE(test::MakeTestDirs(src + "/a/c"));
  ASSERT_TRUE(test::MakeTestDir(src + "/b"));
  ASSERT_TRUE(test::WriteTestFile(src + "/a/one", "one"));
  ASSERT_TRUE(test::WriteTestFile(src + "/b/two", "two"));
  {
    EngineRun first(FileSys::Default());
    ASSERT_TRUE(first.Start(CopyRequest(), {src}, {dst})) << first.Errors();
    ASSERT_TRUE(first.WaitEnd());
    ASSERT_EQ(first.Errors(), "");
  }
  ASSERT_TRUE(test::WriteTestFile(src + "/a/c/new", test::PatternBytes(100000, 5)));

  test::RecordingFileSys fs(FileSys::Default());
  EngineRun run(&fs, Disks());
  RunRequest r = CopyRequest(OverwriteRule::BySizeDate);
  r.flags |= c.flag;
  ASSERT_TRUE(run.Start(r, {src}, {dst})) << run.Errors();
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Stats().total.writeFiles, 1);
  EXPECT_EQ(run.Stats().total.skipFiles, 2);
  EXPECT_EQ(ContentListing(dst), ContentListing(src));

  std::vector<test::CallRecord> records = fs.Records();
  std::thread::id reader = test::ThreadOf(records, "Read");
  std::thread::id writer = test::ThreadOf(records, "Write");
  ASSERT_NE(reader, std::thread::id());
  ASSERT_NE(writer, std::thread::id());
  ASSERT_NE(reader, writer);
  int byReader = 0;
  int byWriter = 0;
  for (const test::CallRecord& rec : records) {
    if (rec.op != "ListDir" || rec.phase != test::CallPhase::kEnd) continue;
    EXPECT_TRUE(rec.ok);
    if (rec.thread == reader) ++byReader;
    if (rec.thread == writer) ++byWriter;
  }
  // Four directories on each side: the top, a, a/c and b.
  EXPECT_EQ(byReader, c.overlap ? 4 : 8);
  EXPECT_EQ(byWriter, c.overlap ? 4 : 0);
}

// The automatic mode overlaps on a disk that serves reads and writes at once and alternates
// on a rotating one; /disk_mode=same alternates and /disk_mode=diff overlaps whatever the disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDiskModeTest,
    ::testing::Values(DiskCase{"SameDisk", CF_DISK_SAME, FakeDisk::kVirtio, false},
                      DiskCase{"DifferentDisks", CF_DISK_DIFF, FakeDisk::kRotating, true},
                      DiskCase{"AutoOnVirtualDisk", 0, FakeDisk::kVirtio, true},
                      DiskCase{"AutoOnRotatingDisk", 0, FakeDisk::kRotating, false}),
    test::CaseName());

// ---------------------------------------------------------------------------------------------
// Suspend, abort and the held speed level

// Counts the threads inside a transfer call, so that a test can tell a thread waiting for its
// I/O from one held by the run.
class TransferProbe : public test::FileSysWrapper {
 public:
  TransferProbe() : FileSysWrapper(FileSys::Default()) {}
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    return std::make_unique<Queue>(FileSysWrapper::MakeIoQueue(depth), &inTransfer);
  }
  std::atomic<int> inTransfer{0};

 private:
  class Queue : public test::IoQueueWrapper {
   public:
    Queue(std::unique_ptr<IoQueue> base, std::atomic<int>* counter)
        : IoQueueWrapper(std::move(base)), inside(counter) {}
    bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
      Inside guard(inside);
      return IoQueueWrapper::StartRead(h, slot, err);
    }
    bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
      Inside guard(inside);
      return IoQueueWrapper::StartWrite(h, slot, err);
    }
    IoWait WaitIo(IoSlot* slot, int timeoutMs) override {
      Inside guard(inside);
      return IoQueueWrapper::WaitIo(slot, timeoutMs);
    }
    void CancelIo(const FileHandle& h) override {
      Inside guard(inside);
      IoQueueWrapper::CancelIo(h);
    }

   private:
    struct Inside {
      explicit Inside(std::atomic<int>* c) : counter(c) { ++*counter; }
      ~Inside() { --*counter; }
      std::atomic<int>* counter;
    };
    std::atomic<int>* inside;
  };
};

bool SameProgress(const RunTotals& a, const RunTotals& b) {
  return a.readTrans == b.readTrans && a.writeTrans == b.writeTrans && a.writeFiles == b.writeFiles;
}

class EngineControlTest : public test::RunDirsTest<> {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp.Path().empty()); }
  // Waits until the run has come to rest: every other thread sleeps, none of them in a
  // transfer, and the progress did not move while that was seen.
  static void WaitHeld(EngineRun& run, TransferProbe& probe) {
    ASSERT_TRUE(test::WaitUntil([&] {
      RunTotals before = run.Stats().total;
      bool resting = probe.inTransfer == 0 && test::OtherThreadsAsleep() && probe.inTransfer == 0;
      return resting && SameProgress(before, run.Stats().total);
    })) << "the run's threads never came to rest";
  }
  // Once at rest, snapshots 300 ms apart show the same progress and the run still going: the
  // held threads wake in steps to look at the run and must go back to their wait.
  static void ExpectNoProgress(EngineRun& run) {
    RunTotals before = run.Stats().total;
    std::this_thread::sleep_for(milliseconds(300));
    RunTotals after = run.Stats().total;
    EXPECT_FALSE(run.waiter.Ended());
    EXPECT_EQ(after.readTrans, before.readTrans);
    EXPECT_EQ(after.writeTrans, before.writeTrans);
    EXPECT_EQ(after.writeFiles, before.writeFiles);
  }
  TransferProbe probe;
};

TEST_F(EngineControlTest, SuspendHoldsTheRunAndResumeFinishesIt) {
  ASSERT_NO_FATAL_FAILURE(MakeDataTree(src, 24, 2 * kMiB));
  EngineRun run(&probe);
  ASSERT_TRUE(run.Start(CopyRequest(), {src}, {dst})) << run.Errors();
  ASSERT_TRUE(run.WaitFor([](const RunStats& s) { return s.total.readTrans > 0; }));
  ASSERT_TRUE(run.engine.SuspendRun());
  ASSERT_FALSE(run.waiter.Ended()) << "the copy finished before the suspend";
  EXPECT_FALSE(run.engine.SuspendRun());
  // The I/O under way when the hold came finishes first.
  ASSERT_NO_FATAL_FAILURE(WaitHeld(run, probe));
  ExpectNoProgress(run);
  EXPECT_LT(run.Stats().total.writeTrans, 24 * 2 * kMiB);

  ASSERT_TRUE(run.engine.ResumeRun());
  EXPECT_FALSE(run.engine.ResumeRun());
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Stats().total.writeFiles, 24);
  EXPECT_EQ(ContentListing(dst), ContentListing(src));
}

// A verified copy held while its files are being read back: the destination-digest thread is
// held with the others (nothing concluded meanwhile), and after the resume every file is read
// back and verified.
TEST_F(EngineControlTest, SuspendHoldsTheReadBackAndItsDigestThread) {
  ASSERT_NO_FATAL_FAILURE(MakeDataTree(src, 24, 2 * kMiB));
  EngineRun run(&probe);
  RunRequest r = CopyRequest();
  r.verifyFlags = VF_VERIFY | VF_XXH3;
  ASSERT_TRUE(run.Start(r, {src}, {dst})) << run.Errors();
  ASSERT_TRUE(run.WaitFor([](const RunStats& s) { return s.total.verifyTrans > 0; }));
  ASSERT_TRUE(run.engine.SuspendRun());
  ASSERT_FALSE(run.waiter.Ended()) << "the copy finished before the suspend";
  ASSERT_NO_FATAL_FAILURE(WaitHeld(run, probe));
  RunTotals before = run.Stats().total;
  ExpectNoProgress(run);
  EXPECT_EQ(run.Stats().total.verifyTrans, before.verifyTrans);
  EXPECT_EQ(run.Stats().total.verifyFiles, before.verifyFiles);

  ASSERT_TRUE(run.engine.ResumeRun());
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Stats().total.verifyFiles, 24);
  EXPECT_EQ(run.Stats().total.verifyTrans, 24 * 2 * kMiB);
  EXPECT_EQ(ContentListing(dst), ContentListing(src));
}

TEST_F(EngineControlTest, HeldSpeedLevelMakesNoProgressUntilLowered) {
  ASSERT_NO_FATAL_FAILURE(MakeDataTree(src, 8, 2 * kMiB));
  EngineRun run(&probe);
  run.engine.waitLv.store(kSpeedHeld);
  ASSERT_TRUE(run.Start(CopyRequest(), {src}, {dst})) << run.Errors();
  ASSERT_NO_FATAL_FAILURE(WaitHeld(run, probe));
  ExpectNoProgress(run);
  EXPECT_EQ(run.Stats().total.writeTrans, 0);

  run.engine.waitLv.store(0);
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(ContentListing(dst), ContentListing(src));
}

struct AbortCase {
  const char* name;
  bool suspendedFirst;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class EngineAbortTest : public EngineControlTest,
                        public ::testing::WithParamInterface<AbortCase> {};

// The abort reaches threads busy with I/O as well as threads held by a suspend: a run held
// can end only through the abort, and one still copying ends before its last file.
TEST_P(EngineAbortTest, AbortEndsALargeCopyPromptly) {
  constexpr int kFiles = 64;
  ASSERT_NO_FATAL_FAILURE(MakeDataTree(src, kFiles, 4 * kMiB));
  EngineRun run(&probe);
  ASSERT_TRUE(run.Start(CopyRequest(), {src}, {dst})) << run.Errors();
  ASSERT_TRUE(run.WaitFor([](const RunStats& s) { return s.total.writeTrans > 0; }));
  if (GetParam().suspendedFirst) {
    ASSERT_TRUE(run.engine.SuspendRun());
    ASSERT_NO_FATAL_FAILURE(WaitHeld(run, probe));
  }
  ASSERT_FALSE(run.waiter.Ended()) << "the copy finished before the abort";
  run.engine.AbortRun(false);
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_NE(run.Errors().find(" Aborted by User\r\n"), std::string::npos) << run.Errors();
  EXPECT_LT(run.Stats().total.writeFiles, kFiles);
  // A stop is no error of the files it cut short.
  EXPECT_EQ(run.Stats().total.errFiles, 0);
  EXPECT_EQ(run.Stats().total.errDirs, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineAbortTest,
                         ::testing::Values(AbortCase{"WhileCopying", false},
                                           AbortCase{"WhileSuspended", true}),
                         test::CaseName());

// ---------------------------------------------------------------------------------------------
// Memory of a very large tree

// The process's peak resident size in KiB (VmHWM), or -1.
int64_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Starts the peak over from the current size; false where the kernel cannot.
bool ResetPeakRss() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

// Empty files made with mknod, the cheapest way to a very large tree.
void MakeWideTree(const std::string& root, int dirs, int filesPerDir) {
  ASSERT_TRUE(test::MakeTestDirs(root));
  for (int d = 0; d < dirs; ++d) {
    char dir[32];
    std::snprintf(dir, sizeof(dir), "/d%03d", d);
    std::string path = root + dir;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    for (int f = 0; f < filesPerDir; ++f) {
      char name[32];
      std::snprintf(name, sizeof(name), "file_%05d", f);
      ASSERT_EQ(mknodat(dirFd, name, S_IFREG | 0644, 0), 0) << path << "/" << name;
    }
    close(dirFd);
  }
}

int64_t CountFiles(const std::string& root) {
  test::ListOptions opts;
  opts.owner = false;
  opts.mtime = false;
  opts.content = false;
  int64_t count = 0;
  for (const test::TreeEntry& e : test::ListTree(root, opts)) {
    if (e.type == 'f') ++count;
  }
  return count;
}

// 200,000 entries through a 17 MiB ring: the run's memory is the ring and its reserves, not a
// share of the tree.
TEST(EngineMemoryTest, LargeTreeCopiesInBoundedMemory) {
  if (TRX_TEST_SANITIZED) GTEST_SKIP() << "too slow under the sanitizers";
  constexpr int kDirs = 200;
  constexpr int kPerDir = 1000;
  test::TempDir tmp;
  std::string root = tmp.Path();
  // On a tmpfs the tree is made and dropped in a fraction of the time.
  std::unique_ptr<test::TestMount> mount;
  if (test::CanMount()) {
    std::string why;
    mount = test::TestMount::Tmpfs(tmp.Path(), 1024 * kMiB, &why);
    ASSERT_NE(mount, nullptr) << why;
  }
  std::string src = root + "/src";
  std::string dst = root + "/dst";
  ASSERT_NO_FATAL_FAILURE(MakeWideTree(src, kDirs, kPerDir));

  bool reset = ResetPeakRss();
  int64_t baselineKiB = PeakRssKiB();
  ASSERT_GT(baselineKiB, 0);
  RunRequest r = CopyRequest();
  r.errorPolicy = AutoStop;
  {
    EngineRun run(FileSys::Default());
    ASSERT_TRUE(run.Start(r, {src}, {dst})) << run.Errors();
    ASSERT_TRUE(run.WaitEnd(milliseconds(120000)));
    EXPECT_EQ(run.Errors(), "");
    EXPECT_EQ(run.Stats().total.writeFiles, kDirs * kPerDir);
  }
  int64_t grownKiB = PeakRssKiB() - baselineKiB;
  EXPECT_LE(grownKiB * 1024, r.bufSize + 64 * kMiB)
      << "peak grew " << grownKiB / 1024 << " MiB" << (reset ? "" : " (peak not reset)");
  EXPECT_EQ(CountFiles(dst), kDirs * kPerDir);
}

// ---------------------------------------------------------------------------------------------
// A failed copy and the next compare run

struct FailedCopyCase {
  const char* name;
  uint64_t flags;
  bool oldCopyThere;  // the destination holds an older version of the same size
  test::FaultRule fault;
};

void PrintTo(const FailedCopyCase& c, std::ostream* os) { *os << c.name; }

class EngineFailedCopyTest : public test::RunDirsTest<::testing::TestWithParam<FailedCopyCase>> {};

// Whatever the failed run left, it never looks like a good copy by size and time, so a
// BySizeDate run copies the file again.
TEST_P(EngineFailedCopyTest, NextDiffRunCopiesTheFileAgain) {
  const FailedCopyCase& c = GetParam();
  constexpr int64_t kSize = 5 * kMiB + 7;
  constexpr int64_t kSourceTime = 1600000000LL * 1000000000LL;
  test::FileSpec def;
  def.content = test::PatternBytes(kSize, 9);
  def.mtimeNs = kSourceTime;
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::WriteTestFile(src + "/a_file", def));
  ASSERT_TRUE(test::WriteTestFile(src + "/b_next", "after"));
  if (c.oldCopyThere) {
    test::FileSpec old;
    old.content = test::PatternBytes(kSize, 10);
    old.mtimeNs = kSourceTime - 3600LL * 1000000000LL;
    ASSERT_TRUE(test::MakeTestDir(dst));
    ASSERT_TRUE(test::WriteTestFile(dst + "/a_file", old));
  }

  test::FaultFileSys faulty(FileSys::Default());
  faulty.AddFault(c.fault);
  RunRequest r = CopyRequest(OverwriteRule::BySizeDate);
  r.flags |= c.flags;
  r.allowContFsize = static_cast<int32_t>(kMiB);  // the failure ends the file, not the run
  {
    EngineRun run(&faulty);
    ASSERT_TRUE(run.Start(r, {src}, {dst})) << run.Errors();
    ASSERT_TRUE(run.WaitEnd());
    EXPECT_EQ(faulty.Injected(), 1u);
    EXPECT_EQ(run.Stats().total.wErrFiles, 1) << run.Errors();
  }
  struct stat st {};
  if (lstat((dst + "/a_file").c_str(), &st) == 0) {
    bool looksCopied = st.st_size == kSize && st.st_mtim.tv_sec == kSourceTime / 1000000000LL;
    if (looksCopied) {
      EXPECT_TRUE(test::ReadTestFile(dst + "/a_file") == def.content)
          << "wrong bytes under the source's size and time";
    }
  }

  EngineRun again(FileSys::Default());
  ASSERT_TRUE(again.Start(r, {src}, {dst})) << again.Errors();
  ASSERT_TRUE(again.WaitEnd());
  EXPECT_EQ(again.Errors(), "");
  EXPECT_EQ(again.Stats().total.writeFiles, 1) << "only the failed file is copied again";
  EXPECT_TRUE(test::ReadTestFile(dst + "/a_file") == def.content) << "the copy differs";
  ASSERT_EQ(lstat((dst + "/a_file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kSourceTime / 1000000000LL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFailedCopyTest,
    ::testing::Values(FailedCopyCase{"NewFileDirectWrites",
                                     0,
                                     false,
                                     {test::FaultOp::kWrite, 2, test::FaultKind::kIoError, false}},
                      FailedCopyCase{"OverOldCopyDirectWrites",
                                     0,
                                     true,
                                     {test::FaultOp::kWrite, 2, test::FaultKind::kIoError, false}},
                      FailedCopyCase{"OverOldCopyCachedWrites",
                                     CF_WRITE_OSBUF,
                                     true,
                                     {test::FaultOp::kWrite, 2, test::FaultKind::kIoError, false}},
                      FailedCopyCase{
                          "OverOldCopyShortWrite",
                          0,
                          true,
                          {test::FaultOp::kWrite, 3, test::FaultKind::kShortTransfer, false}}),
    test::CaseName());

}  // namespace
}  // namespace trx
