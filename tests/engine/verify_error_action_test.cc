// The actions on a copy that failed verification: every branch of keep, stamp, delete and
// rename, the texts each one reports (also after a failed step) and what is left on disk.
#include "engine/verify_error_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/engine.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

using test::FaultOp;

// lstat does not follow links, so a symlink counts as present even when only the link remains.
bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A mismatch of XXH64 digests 0102...08 and f1f2...f8.
const uint8_t kExpected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kActual[8] = {0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8};
// The expected digest is printed as src and the actual one as dst, both in hex.
const std::string kBase = "Verify Error src:0102030405060708 dst:f1f2f3f4f5f6f7f8 ";
// Each failure text ends by announcing the rename, and the rename's outcome (kRenamed or
// kRenameFailed) is appended after it.
const std::string kStampFailed =
    "and it was tried to change the timstamp, but it was failed.\r\n So try to rename...";
const std::string kDeleteFailed =
    "and it was tried to delete, but it was failed.\r\n So try to rename...";
const std::string kRenamed = "in and it was renamed (.tx_verify_err)";
const std::string kRenameFailed = "and it was tried to rename, but it was failed";

// What the file system must show once the action is done.
enum class After { kKept, kStamped, kDeleted, kRenamed };

struct Case {
  const char* why;
  uint32_t flags;
  std::vector<FaultOp> failing;                     // operations that fail with EIO, every time
  std::vector<std::pair<std::string, bool>> lines;  // message, carries the system error
  After after;
};

TEST(VerifyErrorActionTest, EveryBranchReportsAndLeavesTheFileAsSaid) {
  // Keep outranks delete, and stamp outranks delete, when both flags are given. When a step fails,
  // two lines come back: the first reports the failure with EIO, and the second repeats it with
  // the rename's result added.
  const Case cases[] = {
      {"keep", VF_ERR_KEEP | VF_ERR_DELETE, {}, {{kBase, false}}, After::kKept},
      {"stamp",
       VF_ERR_STAMP | VF_ERR_DELETE,
       {},
       {{kBase + "and the timestamp was changed to 1980-01-01", false}},
       After::kStamped},
      {"stamp fails, renamed",
       VF_ERR_STAMP,
       {FaultOp::kMetadata},
       {{kBase + kStampFailed, true}, {kBase + kStampFailed + kRenamed, false}},
       After::kRenamed},
      {"stamp and rename fail",
       VF_ERR_STAMP,
       {FaultOp::kMetadata, FaultOp::kRename},
       {{kBase + kStampFailed, true}, {kBase + kStampFailed + kRenameFailed, true}},
       After::kKept},
      {"delete", VF_ERR_DELETE, {}, {{kBase + "and it was deleted", false}}, After::kDeleted},
      {"delete fails, renamed",
       VF_ERR_DELETE,
       {FaultOp::kRemove},
       {{kBase + kDeleteFailed, true}, {kBase + kDeleteFailed + kRenamed, false}},
       After::kRenamed},
      {"delete and rename fail",
       VF_ERR_DELETE,
       {FaultOp::kRemove, FaultOp::kRename},
       {{kBase + kDeleteFailed, true}, {kBase + kDeleteFailed + kRenameFailed, true}},
       After::kKept},
      {"rename", 0, {}, {{kBase + kRenamed, false}}, After::kRenamed},
      {"rename fails", 0, {FaultOp::kRename}, {{kBase + kRenameFailed, true}}, After::kKept},
  };
  // Each case gets a fresh directory, so faults and leftover files never carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempDir tmp;
    ASSERT_TRUE(test::WriteTestFile(tmp.Sub("f"), "bad copy"));
    // An older failed copy is replaced by the rename.
    ASSERT_TRUE(test::WriteTestFile(tmp.Sub("f.tx_verify_err"), "older"));
    test::FaultFileSys fs(FileSys::Default());
    // One fault is added per operation listed in the case.
    for (FaultOp op : c.failing) fs.AddFault({op, 1, test::FaultKind::kIoError, true});
    DirHandle dir;
    ASSERT_TRUE(fs.OpenDir(DirHandle::Cwd(), tmp.Path(), false, &dir, nullptr));

    // The last field is zero, so neither side is marked unreadable and the base text is the digest
    // mismatch.
    VerifyFailure failure{kDigestXxh64, kExpected, kActual, 0};
    std::vector<VerifyErrorLine> lines = VerifyErrorAction(&fs, dir, "f", c.flags, 0, failure);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].message, c.lines[i].first);
      // Only lines that report a failed step carry EIO; the others carry code 0.
      EXPECT_EQ(lines[i].err.code, c.lines[i].second ? EIO : 0);
    }

    // st is zeroed so the kept-file check reads a defined time even if lstat failed.
    struct stat st {};
    bool present = lstat(tmp.Sub("f").c_str(), &st) == 0;
    switch (c.after) {
      case After::kKept:
        EXPECT_EQ(test::ReadTestFile(tmp.Sub("f")), "bad copy");
        EXPECT_EQ(test::ReadTestFile(tmp.Sub("f.tx_verify_err")), "older");
        // A kept file must not carry the stamped time.
        EXPECT_NE(st.st_mtim.tv_sec, 315532800);
        break;
      case After::kStamped:
        ASSERT_TRUE(present);
        // Stamping sets both the access time and the modification time to the same fixed time.
        EXPECT_EQ(st.st_mtim.tv_sec, 315532800);
        EXPECT_EQ(st.st_atim.tv_sec, 315532800);
        break;
      case After::kDeleted:
        EXPECT_FALSE(present);
        // A plain delete leaves the older failed copy alone.
        EXPECT_EQ(test::ReadTestFile(tmp.Sub("f.tx_verify_err")), "older");
        break;
      case After::kRenamed:
        EXPECT_FALSE(present);
        // The rename replaced the older copy with the bad one.
        EXPECT_EQ(test::ReadTestFile(tmp.Sub("f.tx_verify_err")), "bad copy");
        break;
    }
  }
}

TEST(VerifyErrorActionTest, UnreadableFilesNameTheSideThatFailed) {
  struct Row {
    uint32_t unreadable;
    const char* base;
  };
  // Each unreadable combination picks its own base text in place of the digest pair.
  const Row rows[] = {
      {kVerifySrcUnreadable | kVerifyDstUnreadable, "Verify src/dst read error "},
      {kVerifySrcUnreadable, "Verify src read error "},
      {kVerifyDstUnreadable, "Verify dst read error "},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(VerifyErrorBaseText({kDigestXxh64, kExpected, kActual, r.unreadable}), r.base);
  }
  // The delete of a symlink removes the link, never its target.
  test::TempDir tmp;
  ASSERT_TRUE(test::WriteTestFile(tmp.Sub("target"), "t"));
  ASSERT_EQ(symlink("target", tmp.Sub("l").c_str()), 0);
  DirHandle dir;
  ASSERT_TRUE(FileSys::Default()->OpenDir(DirHandle::Cwd(), tmp.Path(), false, &dir, nullptr));
  std::vector<VerifyErrorLine> lines = VerifyErrorAction(
      FileSys::Default(), dir, "l", VF_ERR_DELETE, 0, {kDigestXxh64, kExpected, kActual, 0x2});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Verify dst read error and it was deleted");
  // The link itself is gone, while the target it pointed at is untouched.
  EXPECT_FALSE(PathExists(tmp.Sub("l")));
  EXPECT_TRUE(PathExists(tmp.Sub("target")));
}

}  // namespace
}  // namespace trx
