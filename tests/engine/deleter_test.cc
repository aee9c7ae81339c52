// The deleter through whole Delete runs (its thread, the delete workers, counting, errors,
// deep trees), and the wipe primitives on their own: the pass patterns, hard links, a file
// swapped after listing, and the random rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/byte_units.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/wipe.h"
#include "tests/engine/run_control_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/file_sys_wrapper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

using std::chrono::milliseconds;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

using test::EngineRun;

RunRequest DeleteRequest(uint64_t flags = 0) {
  RunRequest r = test::BaseRequest(CopyMode::Delete, OverwriteRule::Always, flags);
  r.maxOpenFiles = 16;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Delete runs

// Many files per directory go through the delete workers; every one is counted once.
TEST(DeleteRunTest, DeletesTreeThroughWorkersAndCountsEverything) {
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  int64_t bytes = 0;
  int files = 0;
  for (int d = 0; d < 4; ++d) {
    std::string dir = root + "/d" + std::to_string(d) + "/sub";
    ASSERT_TRUE(test::MakeTestDirs(dir));
    for (int f = 0; f < 60; ++f) {
      std::string content(static_cast<size_t>(f * 7 + d), 'x');
      ASSERT_TRUE(test::WriteTestFile(dir + "/f" + std::to_string(f), content));
      bytes += static_cast<int64_t>(content.size());
      ++files;
    }
  }
  ASSERT_TRUE(test::MakeTestSymlink(root + "/link", "/"));
  ASSERT_EQ(chmod((root + "/d1/sub").c_str(), 0555), 0);  // read-only directory

  EngineRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(DeleteRequest(), {root}, {})) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_FALSE(Exists(root));
  RunTotals t = run.Totals();
  EXPECT_EQ(t.delFiles, files + 1);  // and the link
  EXPECT_EQ(t.delDirs, 1 + 4 * 2);
  EXPECT_EQ(t.delTrans, bytes);
  EXPECT_EQ(t.dErrFiles + t.dErrDirs, 0);
}

// A chain deeper than PATH_MAX is deleted: the walk works on directory handles and its own
// stack, not on whole paths or the thread's stack.
TEST(DeleteRunTest, DeletesTreeDeeperThanPathMax) {
  test::TempDir tmp;
  std::string root = tmp.Sub("deep");
  ASSERT_TRUE(test::MakeTestDir(root));
  constexpr int kDepth = 150;  // 150 x 61 bytes: over 9000 bytes of path
  ASSERT_TRUE(test::MakeDeepTree(root, std::string(60, 'n'), kDepth, "bottom", ""));

  EngineRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(DeleteRequest(), {root}, {})) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(run.Totals().delDirs, kDepth + 1);
  EXPECT_EQ(run.Totals().delFiles, 1);
}

// A file that cannot be removed keeps its directories (each reports its failed removal);
// everything else goes.
TEST(DeleteRunTest, FailedFileKeepsItsDirectoriesOnly) {
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  ASSERT_TRUE(test::MakeTestDirs(root + "/a/b"));
  ASSERT_TRUE(test::MakeTestDirs(root + "/c"));
  ASSERT_TRUE(test::WriteTestFile(root + "/a/b/only", "x"));
  ASSERT_TRUE(test::WriteTestFile(root + "/c/other", "y"));
  ASSERT_TRUE(test::WriteTestFile(root + "/top", "z"));

  // The only file of a/b is the one that fails: the walk reaches c and top either way.
  class FailOne : public test::FileSysWrapper {
   public:
    using FileSysWrapper::FileSysWrapper;
    bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override {
      if (name == "only") {
        SetSysErr(err, EIO);
        return false;
      }
      return FileSysWrapper::RemoveFile(dir, name, err);
    }
  } fs(FileSys::Default());

  EngineRun run(&fs);
  ASSERT_TRUE(run.Run(DeleteRequest(), {root}, {})) << run.Errors();
  std::string errors = run.Errors();
  EXPECT_NE(errors.find("DeleteFile(Input/output error 5) : " + root + "/a/b/only"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("RemoveDirectory(Directory not empty 39) : " + root + "/a/b\r\n"),
            std::string::npos)
      << errors;
  EXPECT_TRUE(Exists(root + "/a/b/only"));
  EXPECT_FALSE(Exists(root + "/c"));
  EXPECT_FALSE(Exists(root + "/top"));
  RunTotals t = run.Totals();
  EXPECT_EQ(t.dErrFiles, 1);
  EXPECT_EQ(t.dErrTrans, 1);
  EXPECT_EQ(t.dErrDirs, 3);  // a/b, a and the root
  EXPECT_EQ(t.delFiles, 2);
  EXPECT_EQ(t.delDirs, 1);
}

// The first removal that waits for a directory to empty in vain switches the waiting off
// for the rest of the run.
TEST(DeleteRunTest, WaitForEmptyIsDroppedAfterFirstNotEmptyFailure) {
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  ASSERT_TRUE(test::MakeTestDirs(root + "/a"));
  ASSERT_TRUE(test::MakeTestDirs(root + "/b"));
  ASSERT_TRUE(test::WriteTestFile(root + "/a/unseen", "x"));
  ASSERT_TRUE(test::WriteTestFile(root + "/b/unseen", "x"));

  // Listing hides "unseen", so nothing fails below a and b and their removal waits.
  class Hiding : public test::FileSysWrapper {
   public:
    using FileSysWrapper::FileSysWrapper;
    bool ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) override {
      if (!FileSysWrapper::ListDir(dir, out, err)) return false;
      std::erase_if(*out, [](const EntryInfo& e) { return e.name == "unseen"; });
      return true;
    }
    bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
      {
        std::lock_guard<std::mutex> guard(lock);
        ++calls[std::string(name)];
      }
      return FileSysWrapper::RemoveDir(dir, name, err);
    }
    int Calls(const std::string& name) {
      std::lock_guard<std::mutex> guard(lock);
      return calls[name];
    }
    std::mutex lock;
    std::map<std::string, int> calls;
  } fs(FileSys::Default());

  EngineRun run(&fs);
  ASSERT_TRUE(run.Run(DeleteRequest(), {root}, {})) << run.Errors();
  EXPECT_EQ(run.Totals().dErrDirs, 3);  // a, b and the root
  int first = fs.Calls("a");
  int second = fs.Calls("b");
  // The directory listed first waited (several tries); the other was tried once.
  EXPECT_EQ(std::min(first, second), 1);
  EXPECT_GT(std::max(first, second), 1);
}

// An aborted run with files still queued for the workers ends promptly and cleanly.
TEST(DeleteRunTest, AbortWithQueuedFilesEnds) {
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  ASSERT_TRUE(test::MakeTestDirs(root));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(test::WriteTestFile(root + "/f" + std::to_string(i), "x"));
  }
  // Every removal waits for the abort: files are still queued when it comes.
  class HeldUntilAbort : public test::FileSysWrapper {
   public:
    using FileSysWrapper::FileSysWrapper;
    bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override {
      removed.fetch_add(1);
      EXPECT_TRUE(test::WaitUntil([this] { return aborting.load(); }));
      return FileSysWrapper::RemoveFile(dir, name, err);
    }
    std::atomic<int> removed{0};
    std::atomic<bool> aborting{false};
  } fs(FileSys::Default());

  EngineRun run(&fs);
  ASSERT_TRUE(run.Start(DeleteRequest(), {root}, {})) << run.Errors();
  ASSERT_TRUE(test::WaitUntil([&] { return fs.removed.load() > 0; }));
  fs.aborting = true;
  run.engine.AbortRun(false);
  ASSERT_TRUE(run.WaitEnd(milliseconds(30000)));
  EXPECT_TRUE(Exists(root));
  EXPECT_LT(run.Totals().delFiles, 300);
}

// An excluded file keeps its directory and the root; counted as a filter skip.
TEST(DeleteRunTest, ExcludedFileKeepsItsParents) {
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  ASSERT_TRUE(test::MakeTestDirs(root + "/a/b"));
  ASSERT_TRUE(test::MakeTestDirs(root + "/c"));
  ASSERT_TRUE(test::WriteTestFile(root + "/a/b/keep.txt", "k"));
  ASSERT_TRUE(test::WriteTestFile(root + "/a/b/go.dat", "g"));
  ASSERT_TRUE(test::WriteTestFile(root + "/c/go.txt", "g"));

  EngineRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(DeleteRequest(), {root}, {}, {}, {"keep.txt"})) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_TRUE(Exists(root + "/a/b/keep.txt"));
  EXPECT_FALSE(Exists(root + "/a/b/go.dat"));
  EXPECT_FALSE(Exists(root + "/c"));
  RunTotals t = run.Totals();
  EXPECT_EQ(t.filterDelSkips, 1);
  EXPECT_EQ(t.delFiles, 2);
  EXPECT_EQ(t.delDirs, 1);
  EXPECT_EQ(t.dErrDirs, 0);
}

// A limit counts what the filters let go (a/b/go.dat, c/go.txt and c of the seven entries):
// above it nothing is deleted and the run stops with one line; at it everything goes.
TEST(DeleteRunTest, LimitCountsWhatTheFiltersLetGo) {
  struct {
    int64_t maxDelete;
    int32_t maxDeletePct;
    bool refused;
  } cases[] = {{2, -1, true}, {3, -1, false}, {-1, 42, true}, {-1, 43, false}};
  for (const auto& c : cases) {
    test::TempDir tmp;
    std::string root = tmp.Sub("root");
    ASSERT_TRUE(test::MakeTestDirs(root + "/a/b"));
    ASSERT_TRUE(test::MakeTestDirs(root + "/c"));
    ASSERT_TRUE(test::WriteTestFile(root + "/a/b/keep.txt", "k"));
    ASSERT_TRUE(test::WriteTestFile(root + "/a/b/go.dat", "g"));
    ASSERT_TRUE(test::WriteTestFile(root + "/c/go.txt", "g"));
    RunRequest r = DeleteRequest();
    r.maxDelete = c.maxDelete;
    r.maxDeletePct = c.maxDeletePct;

    EngineRun run(FileSys::Default());
    ASSERT_TRUE(run.Run(r, {root}, {}, {}, {"keep.txt"})) << run.Errors();
    RunTotals t = run.Totals();
    if (c.refused) {
      std::string limit = c.maxDelete >= 0 ? "/max_delete=" + std::to_string(c.maxDelete)
                                           : "/max_delete_pct=" + std::to_string(c.maxDeletePct);
      EXPECT_EQ(run.Errors(),
                "Too many deletions, nothing deleted(3 of 7 entries would go, above " + limit +
                    ") : " + root + "\r\n");
      EXPECT_TRUE(Exists(root + "/a/b/go.dat"));
      EXPECT_TRUE(Exists(root + "/c/go.txt"));
      EXPECT_EQ(t.delFiles + t.delDirs + t.filterDelSkips, 0);
      EXPECT_EQ(t.errStops, 1);
      continue;
    }
    EXPECT_EQ(run.Errors(), "");
    EXPECT_FALSE(Exists(root + "/c"));
    EXPECT_TRUE(Exists(root + "/a/b/keep.txt"));
    EXPECT_EQ(t.delFiles + t.delDirs, 3);
  }
}

// True when a line of text begins with head, ends with tail, and has a time
// "YYYYMMDD-HHMMSS" between them.
bool HasLine(const std::string& text, const std::string& head, const std::string& tail) {
  size_t at = 0;
  while ((at = text.find(head, at)) != std::string::npos) {
    size_t end = text.find("\r\n", at);
    std::string rest = text.substr(at + head.size(), end - at - head.size());
    if (rest.size() == 15 + tail.size() && rest[8] == '-' &&
        rest.compare(15, std::string::npos, tail) == 0) {
      return true;
    }
    at = end;
  }
  return false;
}

struct ListCase {
  const char* name;
  uint64_t flag;
  bool deletes;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DeleteListTest : public ::testing::TestWithParam<ListCase> {};

// Listing deletes nothing but writes the lines the file log of a real run gets.
TEST_P(DeleteListTest, WritesDeleteLines) {
  const ListCase& c = GetParam();
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  ASSERT_TRUE(test::MakeTestDirs(root + "/d"));
  ASSERT_TRUE(test::WriteTestFile(
      root + "/d/f", test::FileSpec{"12345", -1, false, 0644, 1'000'000'000'000'000'000LL}));
  ASSERT_TRUE(test::MakeTestSymlink(root + "/l", "d"));
  ASSERT_TRUE(test::SetTestTimes(root + "/d", test::kUnsetTime, 1'000'000'000'000'000'000LL));

  EngineRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(DeleteRequest(c.flag), {root}, {})) << run.Errors();
  RunStats stats = run.Stats();
  ASSERT_NE(stats.listBuf, nullptr);
  std::string lines;
  stats.listBuf->Drain(&lines);
  // The times are local: only their shape is checked.
  EXPECT_TRUE(HasLine(lines, "- " + root + "/d/f   <", " 5>")) << lines;
  EXPECT_TRUE(HasLine(lines, "- " + root + "/d/   <", ">")) << lines;
  EXPECT_NE(lines.find("- " + root + "/l ->   <"), std::string::npos) << lines;
  EXPECT_NE(lines.find("- " + root + "/   <"), std::string::npos) << lines;
  EXPECT_EQ(Exists(root + "/d/f"), !c.deletes);
  EXPECT_EQ(Exists(root), !c.deletes);
  EXPECT_EQ(stats.total.delFiles, 2);
  EXPECT_EQ(stats.total.delDirs, 2);
  EXPECT_EQ(stats.total.delTrans, 5);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeleteListTest,
                         ::testing::Values(ListCase{"listing", CF_LISTING, false},
                                           ListCase{"fileLog", CF_FILELOG, true}),
                         test::CaseName());

// A wiping run overwrites each file three times, removes everything, and leaves the data
// of a file that has another name outside the tree alone.
TEST(DeleteRunTest, WipeRunOverwritesAndRemoves) {
  test::TempDir tmp;
  std::string root = tmp.Sub("root");
  ASSERT_TRUE(test::MakeTestDirs(root + "/dir.x"));
  std::string data = test::PatternBytes(10 * 1024, 3);
  ASSERT_TRUE(test::WriteTestFile(root + "/dir.x/secret.bin", data));
  ASSERT_TRUE(test::WriteTestFile(root + "/empty", ""));
  ASSERT_TRUE(test::WriteTestFile(root + "/shared", "shared data"));
  ASSERT_EQ(link((root + "/shared").c_str(), tmp.Sub("outside").c_str()), 0);

  EngineRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(DeleteRequest(CF_WIPE_NSA), {root}, {})) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(test::ReadTestFile(tmp.Sub("outside")), "shared data");
  RunTotals t = run.Totals();
  EXPECT_EQ(t.writeFiles, 2);  // the empty file has nothing to overwrite
  EXPECT_EQ(t.writeTrans, 3 * 10 * 1024);
  EXPECT_EQ(t.delFiles, 3);
  EXPECT_EQ(t.delDirs, 2);
  EXPECT_EQ(t.wErrFiles, 0);
}

// ---------------------------------------------------------------------------------------------
// Wiping

// Keeps a copy of the file's bytes at every flush, read through a second open of the file.
class PassRecorder : public test::FileSysWrapper {
 public:
  using FileSysWrapper::FileSysWrapper;
  bool SyncData(const FileHandle& h, SysErr* err) override {
    if (!FileSysWrapper::SyncData(h, err)) return false;
    std::string proc = "/proc/self/fd/" + std::to_string(h.Native());
    passes.push_back(test::ReadTestFile(proc));
    return true;
  }
  std::vector<std::string> passes;
};

FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

WipeParams SmallWipe(bool threePasses) {
  WipeParams p;
  p.unit = 512;
  p.maxOvlNum = 4;
  p.maxOvlSize = 8192;  // 10 KiB go out in pieces, several in flight
  p.bufSize = 16 * kMiB;
  p.writeSize = kMiB;
  p.minSize = 0;
  p.threePasses = threePasses;
  return p;
}

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::WriteTestFile(path, original));
    dirFd = open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    ASSERT_TRUE(fs.OpenDir(DirHandle::Cwd(), tmp.Path(), false, &dir, nullptr));
  }
  void TearDown() override {
    if (dirFd >= 0) close(dirFd);
  }

  test::TempDir tmp;
  std::string path = tmp.Sub("secret.txt");
  std::string original = test::PatternBytes(10 * 1024, 7);
  int dirFd = -1;
  PassRecorder fs{FileSys::Default()};
  DirHandle dir;
  test::ControlSet controls;
  LiveTotals totals;
};

// Three passes over the whole length: random, other random, zeros; then the file is empty.
TEST_F(WipeTest, ThreePassesRandomRandomZerosThenTruncated) {
  Wiper wiper(&fs, controls.control, controls.speed);
  ASSERT_TRUE(wiper.PrepareWipeData(SmallWipe(true)));
  WipeFailure failure;
  ASSERT_TRUE(
      wiper.WriteRandomData(dir, "secret.txt", IdOf(path), 10 * 1024, 0, &totals, &failure));
  ASSERT_EQ(fs.passes.size(), 3u);
  for (const std::string& pass : fs.passes) {
    ASSERT_GE(pass.size(), original.size());
    EXPECT_EQ(pass.find(original.substr(0, 64)), std::string::npos);
  }
  EXPECT_NE(fs.passes[0].substr(0, original.size()), fs.passes[1].substr(0, original.size()));
  EXPECT_EQ(fs.passes[2].substr(0, original.size()), std::string(original.size(), '\0'));
  EXPECT_EQ(test::ReadTestFile(path), "");
  EXPECT_EQ(totals.Get(Total::writeTrans), 3 * 10 * 1024);
}

// One pass of random bytes; the pattern differs from the file's old content everywhere.
TEST_F(WipeTest, OnePassWritesRandomBytes) {
  Wiper wiper(&fs, controls.control, controls.speed);
  ASSERT_TRUE(wiper.PrepareWipeData(SmallWipe(false)));
  EXPECT_EQ(wiper.Passes(), 1u);
  WipeFailure failure;
  ASSERT_TRUE(
      wiper.WriteRandomData(dir, "secret.txt", IdOf(path), 10 * 1024, 0, &totals, &failure));
  ASSERT_EQ(fs.passes.size(), 1u);
  EXPECT_NE(fs.passes[0].substr(0, original.size()), original);
  EXPECT_NE(fs.passes[0].substr(0, 4096), std::string(4096, '\0'));
  EXPECT_EQ(totals.Get(Total::writeTrans), 10 * 1024);
}

// A file with a second name is not overwritten: the other name keeps the data.
TEST_F(WipeTest, HardLinkedFileIsNotWritten) {
  ASSERT_EQ(link(path.c_str(), tmp.Sub("other").c_str()), 0);
  Wiper wiper(&fs, controls.control, controls.speed);
  ASSERT_TRUE(wiper.PrepareWipeData(SmallWipe(true)));
  WipeFailure failure;
  EXPECT_TRUE(
      wiper.WriteRandomData(dir, "secret.txt", IdOf(path), 10 * 1024, 0, &totals, &failure));
  EXPECT_TRUE(fs.passes.empty());
  EXPECT_EQ(test::ReadTestFile(tmp.Sub("other")), original);
}

// A name that no longer holds the listed file (or holds a symlink) is never written.
TEST_F(WipeTest, SwappedOrLinkedNameIsNotWritten) {
  Wiper wiper(&fs, controls.control, controls.speed);
  ASSERT_TRUE(wiper.PrepareWipeData(SmallWipe(false)));
  FileId listed = IdOf(path);
  listed.ino += 1;
  WipeFailure failure;
  EXPECT_FALSE(wiper.WriteRandomData(dir, "secret.txt", listed, 10 * 1024, 0, &totals, &failure));
  EXPECT_TRUE(failure.changed);
  EXPECT_EQ(test::ReadTestFile(path), original);

  ASSERT_TRUE(test::MakeTestSymlink(tmp.Sub("link"), path));
  EXPECT_FALSE(wiper.WriteRandomData(dir, "link", FileId(), 10 * 1024, 0, &totals, &failure));
  EXPECT_EQ(test::ReadTestFile(path), original);
  EXPECT_TRUE(fs.passes.empty());
}

// ---------------------------------------------------------------------------------------------
// Random names

struct NameCase {
  const char* name;
  const char* oldName;
  size_t length;
  int dotAt;  // -1: no "."
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class RandomNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RandomNameTest, KeepsDotDistanceFromEnd) {
  const NameCase& c = GetParam();
  std::mt19937_64 gen(42);
  std::string name = MakeRandomName(c.oldName, c.length, gen);
  ASSERT_EQ(name.size(), c.length);
  for (size_t i = 0; i < name.size(); ++i) {
    if (static_cast<int>(i) == c.dotAt) {
      EXPECT_EQ(name[i], '.');
    } else {
      EXPECT_NE(kRandomNameChars.find(name[i]), std::string_view::npos) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, RandomNameTest,
                         ::testing::Values(NameCase{"plain", "readme", 6, -1},
                                           NameCase{"ext", "report.txt", 10, 6},
                                           NameCase{"extGrown", "report.txt", 12, 8},
                                           NameCase{"lastDot", "a.tar.gz", 8, 5},
                                           NameCase{"hidden", ".profile", 8, 0}),
                         test::CaseName());

// Every name of the old length taken: after 128 clashes the name grows by one character.
TEST(RenameRandomTest, GrowsAfter128Clashes) {
  test::TempDir tmp;
  ASSERT_TRUE(test::WriteTestFile(tmp.Sub("ab.c"), "x"));
  class Clashing : public test::FileSysWrapper {
   public:
    using FileSysWrapper::FileSysWrapper;
    bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                     std::string_view newName, bool replace, SysErr* err) override {
      tried.emplace_back(newName);
      EXPECT_FALSE(replace);
      if (newName.size() == oldName.size()) {
        SetSysErr(err, EEXIST);
        return false;
      }
      return FileSysWrapper::RenameEntry(oldDir, oldName, newDir, newName, replace, err);
    }
    std::vector<std::string> tried;
  } fs(FileSys::Default());
  DirHandle dir;
  ASSERT_TRUE(fs.OpenDir(DirHandle::Cwd(), tmp.Path(), false, &dir, nullptr));
  std::mt19937_64 gen(1);
  std::string renamed;
  SysErr err;
  ASSERT_TRUE(RenameRandom(&fs, dir, "ab.c", gen, &renamed, &err));
  ASSERT_EQ(fs.tried.size(), 129u);
  EXPECT_EQ(renamed.size(), 5u);
  EXPECT_EQ(renamed[3], '.');
  EXPECT_FALSE(Exists(tmp.Sub("ab.c")));
  EXPECT_EQ(test::ReadTestFile(tmp.Sub(renamed)), "x");
}

}  // namespace
}  // namespace trx
