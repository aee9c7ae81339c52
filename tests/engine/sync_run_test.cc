// Whole Sync runs through the engine with its own threads: extra destination entries are
// deleted by the reader on one disk and by the writer (REQ_DELETE) on different disks, the
// CF_DEL_SYNC deletion pass frees the space of replaced files before they are written, the
// filters keep what they exclude, and a case-insensitive destination never loses the entry a
// source name matched in another letter case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/byte_units.h"
#include "engine/engine.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/file_sys_wrapper.h"
#include "tests/support/recording_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

constexpr int64_t kOldTimeNs = 1500000000LL * 1000000000LL;
constexpr int64_t kSourceTimeNs = 1600000000LL * 1000000000LL;

using test::RunResult;

// Syncs the contents of src into dst.
RunResult RunSync(FileSys* fs, uint64_t flags, const std::string& src, const std::string& dst,
                  const std::vector<std::string>& excludes = {}) {
  RunRequest r = test::BaseRequest(CopyMode::Sync, OverwriteRule::BySizeDate, flags, 16);
  return test::RunToEnd(fs, r, {src}, {dst}, {}, excludes);
}

std::string SyncListing(const std::string& root) { return test::TreeText(root, {.owner = false}); }

test::FileSpec Dated(const std::string& content, int64_t mtimeNs) {
  test::FileSpec file;
  file.content = content;
  file.mtimeNs = mtimeNs;
  return file;
}

// The first record of op on name (phase kBegin), or nullptr.
const test::CallRecord* FindCall(const std::vector<test::CallRecord>& records,
                                 const std::string& op, const std::string& name) {
  for (const test::CallRecord& r : records) {
    if (r.op == op && r.name == name && r.phase == test::CallPhase::kBegin) return &r;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// One disk and two, with and without the deletion pass

struct SyncCase {
  const char* name;
  uint64_t flags;
  bool writerDeletes;  // the extras go through REQ_DELETE
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

// One disk and two, for the tests the deletion pass does not change.
const SyncCase kBothDisks[] = {{"SameDisk", CF_DISK_SAME, false},
                               {"DifferentDisks", CF_DISK_DIFF, true}};

class SyncDiskTest : public test::RunDirsTest<::testing::TestWithParam<SyncCase>> {};

TEST_P(SyncDiskTest, DeletesExtrasAndKeepsWhatTheFiltersExclude) {
  const SyncCase& c = GetParam();
  std::string outside = tmp.Sub("outside");
  std::string data = test::PatternBytes(300000, 7);
  ASSERT_TRUE(test::MakeTestDirs(src + "/sub/new"));
  ASSERT_TRUE(test::WriteTestFile(src + "/same", Dated("same", kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(src + "/changed", Dated(data, kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(src + "/sub/new/f", Dated("new", kSourceTimeNs)));

  ASSERT_TRUE(test::MakeTestDirs(dst + "/sub/gone/deep"));
  ASSERT_TRUE(test::MakeTestDirs(outside + "/inner"));
  ASSERT_TRUE(test::WriteTestFile(outside + "/inner/precious", "p"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/same", Dated("same", kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(dst + "/changed", Dated("old", kOldTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(dst + "/extra", "e"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/sub/gone/deep/x", "x"));
  test::FileSpec readOnly = Dated("r", kOldTimeNs);
  readOnly.mode = 0444;
  ASSERT_TRUE(test::WriteTestFile(dst + "/sub/gone/ro", readOnly));
  ASSERT_EQ(chmod((dst + "/sub/gone/deep").c_str(), 0555), 0);
  ASSERT_TRUE(test::WriteTestFile(dst + "/sub/scratch.tmp", "t"));
  ASSERT_TRUE(test::MakeTestSymlink(dst + "/sub/to_outside", outside));
  std::string outsideBefore = SyncListing(outside);

  test::RecordingFileSys fs(FileSys::Default());
  RunResult run = RunSync(&fs, c.flags, src, dst, {"*.tmp"});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.errors, "");

  // The mirror, plus the one extra the exclude pattern keeps.
  ASSERT_EQ(test::ReadTestFile(dst + "/sub/scratch.tmp"), "t");
  ASSERT_EQ(unlink((dst + "/sub/scratch.tmp").c_str()), 0);
  EXPECT_EQ(SyncListing(dst), SyncListing(src));
  EXPECT_EQ(SyncListing(outside), outsideBefore);
  EXPECT_EQ(run.total.filterDstSkips, 1);
  // extra, x, ro and the link; gone and deep. With the deletion pass the replaced file too.
  bool delPass = (c.flags & CF_DEL_SYNC) != 0;
  EXPECT_EQ(run.total.delFiles, delPass ? 5 : 4);
  EXPECT_EQ(run.total.delDirs, 2);
  EXPECT_EQ(run.total.writeFiles, 2);
  EXPECT_EQ(run.total.skipFiles, 1);
  EXPECT_EQ(run.total.dErrFiles + run.total.dErrDirs, 0);

  std::vector<test::CallRecord> records = fs.Records();
  std::thread::id reader = test::ThreadOf(records, "Read");
  std::thread::id writer = test::ThreadOf(records, "Write");
  ASSERT_NE(reader, writer);
  const test::CallRecord* extra = FindCall(records, "RemoveFile", "extra");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->thread, c.writerDeletes ? writer : reader);
  const test::CallRecord* link = FindCall(records, "RemoveFile", "to_outside");
  ASSERT_NE(link, nullptr) << "the link is removed as a link";
  EXPECT_EQ(FindCall(records, "RemoveDir", "to_outside"), nullptr);

  if (delPass) {
    // The replaced file is deleted in the deletion pass, before anything is written.
    const test::CallRecord* removed = FindCall(records, "RemoveFile", "changed");
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->thread, c.writerDeletes ? writer : reader);
    const test::CallRecord* firstWrite = nullptr;
    for (const test::CallRecord& r : records) {
      if (r.op == "Write" && r.phase == test::CallPhase::kBegin) {
        firstWrite = &r;
        break;
      }
    }
    ASSERT_NE(firstWrite, nullptr);
    EXPECT_LT(removed->seq, firstWrite->seq);
    EXPECT_LT(extra->seq, firstWrite->seq);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncDiskTest,
    ::testing::Values(SyncCase{"SameDisk", CF_DISK_SAME, false},
                      SyncCase{"DifferentDisks", CF_DISK_DIFF, true},
                      SyncCase{"SameDiskDelPass", CF_DISK_SAME | CF_DEL_SYNC, false},
                      SyncCase{"DifferentDisksDelPass", CF_DISK_DIFF | CF_DEL_SYNC, true}),
    test::CaseName());

// ---------------------------------------------------------------------------------------------
// SyncListing

class SyncListingTest : public test::RunDirsTest<::testing::TestWithParam<SyncCase>> {};

TEST_P(SyncListingTest, ListingChangesNothingButCountsWhatWouldGo) {
  ASSERT_TRUE(test::MakeTestDirs(src + "/sub"));
  ASSERT_TRUE(test::WriteTestFile(src + "/sub/a", Dated("a", kSourceTimeNs)));
  ASSERT_TRUE(test::MakeTestDirs(dst + "/sub/gone/deep"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/sub/a", Dated("a", kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(dst + "/sub/extra", "e"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/sub/gone/deep/x", "x"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/top", "t"));
  std::string before = SyncListing(dst);

  RunResult run = RunSync(FileSys::Default(), GetParam().flags | CF_LISTING, src, dst);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(SyncListing(dst), before);
  EXPECT_EQ(run.total.delFiles, 3);
  EXPECT_EQ(run.total.delDirs, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncListingTest, ::testing::ValuesIn(kBothDisks), test::CaseName());

// ---------------------------------------------------------------------------------------------
// A case-insensitive destination

// Reports every directory as one that ignores letter case.
class CaseFoldFileSys : public test::FileSysWrapper {
 public:
  explicit CaseFoldFileSys(FileSys* base) : FileSysWrapper(base) {}
  bool ReadInodeFlags(const SysHandle& h, uint32_t* flags, SysErr* err) override {
    if (!FileSysWrapper::ReadInodeFlags(h, flags, err)) *flags = 0;
    *flags |= kInodeCasefold;
    return true;
  }
};

class SyncCaseTest : public test::RunDirsTest<::testing::TestWithParam<SyncCase>> {};

TEST_P(SyncCaseTest, EntryMatchedInOtherCaseIsNeverDeleted) {
  // The file system below is case-sensitive: only one level is faked case-insensitive, since
  // a directory matched in another case could not be opened by the source's spelling.
  ASSERT_TRUE(test::MakeTestDirs(src));
  ASSERT_TRUE(test::MakeTestDirs(dst));
  ASSERT_TRUE(test::WriteTestFile(src + "/README.TXT", Dated("same", kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(src + "/Notes", Dated("new", kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(dst + "/readme.txt", Dated("same", kSourceTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(dst + "/notes", Dated("old!", kOldTimeNs)));
  ASSERT_TRUE(test::WriteTestFile(dst + "/Extra", "e"));

  CaseFoldFileSys fs(FileSys::Default());
  RunResult run = RunSync(&fs, GetParam().flags, src, dst);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.errors, "");
  std::set<std::string> names;
  for (const test::TreeEntry& e : test::ListTree(dst)) names.insert(e.path);
  // The equal file is only renamed to the source's spelling. The other is replaced: here, on
  // a case-sensitive disk, that leaves the old spelling beside the new file, but never deletes
  // it as an extra.
  EXPECT_EQ(names, (std::set<std::string>{"README.TXT", "Notes", "notes"}));
  EXPECT_EQ(test::ReadTestFile(dst + "/README.TXT"), "same");
  EXPECT_EQ(test::ReadTestFile(dst + "/Notes"), "new");
  EXPECT_EQ(run.total.delFiles, 1);
  EXPECT_EQ(run.total.skipFiles, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncCaseTest, ::testing::ValuesIn(kBothDisks), test::CaseName());

}  // namespace
}  // namespace trx
