// Move runs through the engine with its own threads: every source goes only after its copy is
// on stable storage (a file system that tracks which destination entries are not yet flushed
// proves it for each removal, whatever batches the move list forms), and sources that changed
// or whose path was swapped for a link since the walk are never deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/byte_units.h"
#include "engine/engine.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/recording_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

using std::chrono::milliseconds;

// The path an open handle refers to (descriptors on Linux); name relative to it when given.
std::string PathOf(const SysHandle& h, std::string_view name = {}) {
  if (h.Native() < 0) return std::string(name);  // the working directory: name is a path
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%lld", static_cast<long long>(h.Native()));
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
  if (!name.empty()) {
    path += '/';
    path.append(name);
  }
  return path;
}

// Records every call (the recording layer) and keeps the destination entries changed since
// the file system was last flushed. A source removed while its copy is still in that set
// could be lost with its copy: each such removal is a violation.
class DurabilityFileSys : public test::RecordingFileSys {
 public:
  DurabilityFileSys(FileSys* base, std::string srcRoot, std::string dstRoot)
      : test::RecordingFileSys(base), src(std::move(srcRoot)), dst(std::move(dstRoot)) {}

  // Runs once, on the first flush of the volume (before any source is removed).
  std::function<void()> onFirstSync;

  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> guard(lock);
    return violations;
  }
  int Syncs() {
    std::lock_guard<std::mutex> guard(lock);
    return syncs;
  }
  int Removals() {
    std::lock_guard<std::mutex> guard(lock);
    return removals;
  }

  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override {
    bool ok = test::RecordingFileSys::OpenFile(dir, name, opts, out, err);
    if (ok && opts.access != OpenAccess::kRead) Dirty(PathOf(dir, name));
    return ok;
  }
  bool MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return Dirty(PathOf(dir, name), test::RecordingFileSys::MakeDir(dir, name, err));
  }
  bool MakeSymlinkAt(const DirHandle& dir, std::string_view name, std::string_view target,
                     SysErr* err) override {
    return Dirty(PathOf(dir, name), test::RecordingFileSys::MakeSymlinkAt(dir, name, target, err));
  }
  bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                   std::string_view newName, bool replace, SysErr* err) override {
    return Dirty(PathOf(newDir, newName), test::RecordingFileSys::RenameEntry(
                                              oldDir, oldName, newDir, newName, replace, err));
  }
  bool SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) override {
    return Dirty(PathOf(h), test::RecordingFileSys::SetTimes(h, times, err));
  }
  bool SetTimesAt(const DirHandle& dir, std::string_view name, const FileTimes& times,
                  SysErr* err) override {
    return Dirty(PathOf(dir, name), test::RecordingFileSys::SetTimesAt(dir, name, times, err));
  }
  bool SetMode(const SysHandle& h, uint32_t mode, SysErr* err) override {
    return Dirty(PathOf(h), test::RecordingFileSys::SetMode(h, mode, err));
  }
  bool SetSize(const FileHandle& h, int64_t size, SysErr* err) override {
    return Dirty(PathOf(h), test::RecordingFileSys::SetSize(h, size, err));
  }
  bool Preallocate(const FileHandle& h, int64_t size, SysErr* err) override {
    return Dirty(PathOf(h), test::RecordingFileSys::Preallocate(h, size, err));
  }

  bool SyncVolume(const SysHandle& h, SysErr* err) override {
    std::function<void()> hook;
    uint64_t startGen;
    {
      std::lock_guard<std::mutex> guard(lock);
      startGen = ++gen;
      if (syncs++ == 0) hook = onFirstSync;
    }
    if (hook) hook();
    bool ok = test::RecordingFileSys::SyncVolume(h, err);
    if (!ok) return false;
    std::lock_guard<std::mutex> guard(lock);
    // Only what changed before the flush began is on stable storage now.
    for (auto it = dirty.begin(); it != dirty.end();) {
      it = it->second < startGen ? dirty.erase(it) : std::next(it);
    }
    return true;
  }

  bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override {
    CheckRemoval(PathOf(dir, name));
    return test::RecordingFileSys::RemoveFile(dir, name, err);
  }
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    CheckRemoval(PathOf(dir, name));
    return test::RecordingFileSys::RemoveDir(dir, name, err);
  }

  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    class Queue : public test::IoQueueWrapper {
     public:
      Queue(std::unique_ptr<IoQueue> base, DurabilityFileSys* owner)
          : test::IoQueueWrapper(std::move(base)), fs(owner) {}
      bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
        return fs->Dirty(PathOf(h), test::IoQueueWrapper::StartWrite(h, slot, err));
      }

     private:
      DurabilityFileSys* fs;
    };
    return std::make_unique<Queue>(test::RecordingFileSys::MakeIoQueue(depth), this);
  }

 private:
  bool Dirty(const std::string& path, bool ok = true) {
    if (!ok || path.compare(0, dst.size(), dst) != 0) return ok;
    std::lock_guard<std::mutex> guard(lock);
    dirty[path] = ++gen;
    return ok;
  }
  void CheckRemoval(const std::string& path) {
    if (path.compare(0, src.size(), src) != 0) return;
    std::string copy = dst + path.substr(src.size());
    std::lock_guard<std::mutex> guard(lock);
    ++removals;
    if (dirty.count(copy) != 0) violations.push_back(path);
  }

  std::string src;
  std::string dst;
  std::mutex lock;
  uint64_t gen = 0;
  std::map<std::string, uint64_t> dirty;  // path -> generation of its last change
  std::vector<std::string> violations;
  int syncs = 0;
  int removals = 0;
};

using test::EngineRun;

// A move of a large tree may take longer than a copy: the sources go in rounds.
constexpr milliseconds kMoveLimit(120000);

RunRequest MoveRequest(uint64_t extraFlags) {
  RunRequest r = test::BaseRequest(CopyMode::Move, OverwriteRule::Always, extraFlags);
  r.maxMoveSize = 16 * kMiB;
  return r;
}

// The copies' times are checked end to end, at the engine's resolution.
std::string MoveListing(const std::string& root) {
  return test::TreeText(root, {.owner = false, .mtime = false});
}

// A tree of files count files (unique names) in a few directories, with a large file, an empty
// directory and a symlink.
void MakeTree(const std::string& root, int count) {
  ASSERT_TRUE(test::MakeTestDirs(root + "/d0/d1"));
  ASSERT_TRUE(test::MakeTestDir(root + "/empty"));
  ASSERT_TRUE(test::WriteTestFile(root + "/d0/large", test::PatternBytes(3 * kMiB, 7)));
  ASSERT_TRUE(test::MakeTestSymlink(root + "/d0/link", "large"));
  const char* dirs[] = {"", "/d0", "/d0/d1"};
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%04d", i);
    ASSERT_TRUE(test::WriteTestFile(root + dirs[i % 3] + name, std::string(name) + "\n"));
  }
}

struct FlushCase {
  const char* name;
  uint64_t flags;
  int files;
  int64_t moveSize;  // 0: the default
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class MoveFlushTest : public test::RunDirsTest<::testing::TestWithParam<FlushCase>> {};

// Whatever rounds the move list forms, no source goes while its copy is unflushed.
TEST_P(MoveFlushTest, EverySourceGoesOnlyAfterItsCopyIsFlushed) {
  const FlushCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeTree(src, c.files));
  std::string before = MoveListing(src);
  DurabilityFileSys fs(FileSys::Default(), src, dst);
  EngineRun run(&fs);
  RunRequest r = MoveRequest(c.flags);
  if (c.moveSize > 0) r.maxMoveSize = c.moveSize;
  ASSERT_TRUE(run.Start(r, {src}, {dst}) && run.WaitEnd(kMoveLimit)) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(MoveListing(dst), before);
  EXPECT_EQ(MoveListing(src), "") << "every source went";
  EXPECT_EQ(fs.Violations(), std::vector<std::string>());
  EXPECT_GE(fs.Syncs(), 1);
  RunTotals t = run.Totals();
  EXPECT_EQ(t.delFiles, c.files + 2);
  EXPECT_EQ(t.delDirs, 3);
  EXPECT_EQ(fs.Removals(), c.files + 5);
  if (c.moveSize > 0) {
    // A list too small for the whole run makes room while the copy goes on: some source went
    // before the last destination file was made.
    std::vector<test::CallRecord> records = fs.Records();
    size_t firstRemove = records.size();
    size_t lastCreate = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].phase != test::CallPhase::kBegin) continue;
      if (records[i].op == "RemoveFile" && firstRemove == records.size()) firstRemove = i;
      if (records[i].op == "OpenFile" && records[i].kind == test::CallKind::kNamespace) {
        lastCreate = i;
      }
    }
    EXPECT_LT(firstRemove, lastCreate);
  }
}

class MoveRunTest : public test::RunDirsTest<> {};

// A listing shows what a move would delete, and deletes nothing.
TEST_F(MoveRunTest, ListingShowsTheDeletionsAndTouchesNothing) {
  ASSERT_TRUE(test::MakeTestDirs(src + "/sub"));
  ASSERT_TRUE(test::WriteTestFile(src + "/sub/file", "12345"));
  ASSERT_TRUE(test::MakeTestSymlink(src + "/link", "sub/file"));
  std::string before = MoveListing(src);
  EngineRun run(FileSys::Default());
  ASSERT_TRUE(run.Start(MoveRequest(CF_SERIAL_MOVE | CF_LISTING), {src}, {dst}) &&
              run.WaitEnd(kMoveLimit))
      << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(MoveListing(src), before);
  EXPECT_EQ(access(dst.c_str(), F_OK), -1);
  std::string lines = run.ListText();
  EXPECT_NE(lines.find("- " + src + "/sub/file   <"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" 5>\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("- " + src + "/link ->   <"), std::string::npos) << lines;
  EXPECT_NE(lines.find("- " + src + "/sub/   <"), std::string::npos) << lines;
  EXPECT_LT(lines.find("- " + src + "/sub/file"), lines.find("- " + src + "/sub/   <"));
  EXPECT_EQ(run.Totals().delFiles, 2);
  EXPECT_EQ(run.Totals().delDirs, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveFlushTest,
    ::testing::Values(FlushCase{"SerialSameDisk", CF_SERIAL_MOVE | CF_DISK_SAME, 60, 0},
                      FlushCase{"SerialDifferentDisks", CF_SERIAL_MOVE | CF_DISK_DIFF, 60, 0},
                      FlushCase{"BatchedAtTheEnd", CF_DISK_DIFF, 60, 0},
                      FlushCase{"BatchedSmallList", CF_DISK_DIFF, 600, 128 * 1024},
                      FlushCase{"BatchedSmallListSameDisk", CF_DISK_SAME, 600, 128 * 1024}),
    test::CaseName());

// A serial move flushes the destination once for many finished copies, not once per file, and
// still deletes no source before the flush that covers its copy.
TEST_F(MoveRunTest, SerialMoveFlushesOnceForManyCopies) {
  constexpr int kFiles = 300;
  ASSERT_NO_FATAL_FAILURE(MakeTree(src, kFiles));
  std::string before = MoveListing(src);
  DurabilityFileSys fs(FileSys::Default(), src, dst);
  EngineRun run(&fs);
  ASSERT_TRUE(run.Start(MoveRequest(CF_SERIAL_MOVE | CF_DISK_DIFF), {src}, {dst}) &&
              run.WaitEnd(kMoveLimit))
      << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(MoveListing(dst), before);
  EXPECT_EQ(MoveListing(src), "") << "every source went";
  EXPECT_EQ(fs.Violations(), std::vector<std::string>());
  EXPECT_EQ(fs.Removals(), kFiles + 5);
  // Flushes come by the batch (a slow run adds one per couple of seconds), not per file.
  EXPECT_GE(fs.Syncs(), 1);
  EXPECT_LE(fs.Syncs(), kFiles / 10) << "flushes for " << kFiles << " files";
  // In the order of the calls: every removal of a source follows a flush.
  std::vector<test::CallRecord> records = fs.Records();
  size_t firstSync = records.size();
  size_t firstRemove = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].phase != test::CallPhase::kBegin) continue;
    if (records[i].op == "SyncVolume" && firstSync == records.size()) firstSync = i;
    if (records[i].op == "RemoveFile" && firstRemove == records.size()) firstRemove = i;
  }
  EXPECT_LT(firstSync, firstRemove);
}

// A failed flush of the destination keeps every source it would have let go.
TEST_F(MoveRunTest, FailedFlushOfTheDestinationKeepsTheSources) {
  ASSERT_NO_FATAL_FAILURE(MakeTree(src, 6));
  std::string before = MoveListing(src);
  test::FaultFileSys faults(FileSys::Default());
  faults.AddFault({test::FaultOp::kSync, 1, test::FaultKind::kIoError, true});
  EngineRun run(&faults);
  ASSERT_TRUE(run.Start(MoveRequest(CF_SERIAL_MOVE), {src}, {dst}) && run.WaitEnd(kMoveLimit))
      << run.Errors();
  EXPECT_EQ(MoveListing(src), before) << "nothing was deleted";
  EXPECT_EQ(MoveListing(dst), before);
  EXPECT_NE(run.Errors().find("DeleteFile(move)(Input/output error 5) : " + src + "/d0/large"),
            std::string::npos)
      << run.Errors();
  EXPECT_EQ(run.Totals().delFiles, 0);
  EXPECT_EQ(run.Totals().dErrFiles, 8);
}

// Between the copy and the deletion the source is modified, or a directory of its path is
// swapped for a link to another tree: nothing but what was copied is deleted.
TEST_F(MoveRunTest, ChangedSourcesAndLinkedPathsAreNeverDeleted) {
  std::string victim = tmp.Sub("victim");
  ASSERT_TRUE(test::MakeTestDirs(src + "/sub"));
  ASSERT_TRUE(test::MakeTestDirs(victim));
  ASSERT_TRUE(test::WriteTestFile(src + "/changed", "before"));
  ASSERT_TRUE(test::WriteTestFile(src + "/kept", "same"));
  ASSERT_TRUE(test::WriteTestFile(src + "/sub/x", "copied"));
  ASSERT_TRUE(test::WriteTestFile(victim + "/x", "not ours"));
  DurabilityFileSys fs(FileSys::Default(), src, dst);
  fs.onFirstSync = [&] {
    EXPECT_TRUE(test::WriteTestFile(src + "/changed", "after, longer"));
    EXPECT_EQ(rename((src + "/sub").c_str(), (src + "/sub.real").c_str()), 0);
    EXPECT_TRUE(test::MakeTestSymlink(src + "/sub", victim));
  };
  EngineRun run(&fs);
  // Not serial: nothing is deleted (and the volume not flushed) before the walk is over.
  ASSERT_TRUE(run.Start(MoveRequest(CF_DISK_DIFF), {src}, {dst}) && run.WaitEnd(kMoveLimit))
      << run.Errors();

  EXPECT_EQ(test::ReadTestFile(victim + "/x"), "not ours");
  EXPECT_EQ(test::ReadTestFile(src + "/sub.real/x"), "copied");
  EXPECT_EQ(test::ReadTestFile(src + "/changed"), "after, longer");
  EXPECT_EQ(test::ReadTestFile(dst + "/changed"), "before");
  EXPECT_EQ(access((src + "/kept").c_str(), F_OK), -1) << "an unchanged source still goes";
  std::string errors = run.Errors();
  EXPECT_NE(errors.find("DeleteFile(move)(file is modified) : " + src + "/changed\r\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("DeleteFile(move)(Not a directory 20) : " + src + "/sub/x\r\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("RemoveDirectory(move)(file is modified) : " + src + "/sub\r\n"),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace trx
