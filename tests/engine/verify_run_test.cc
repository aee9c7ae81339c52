// Whole verified runs through the engine's own threads (the source-digest stage, the writer's
// read-back): every file checked on one disk and on two, in both verification forms, with the
// digest of each file in the per-file log; and a move that deletes its sources once verified.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/byte_units.h"
#include "engine/digest.h"
#include "engine/list_lines.h"
#include "tests/support/engine_harness.h"
#include "tests/support/recording_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

// Sizes that take one request, several, several batches of a 17 MiB ring, and none.
const std::vector<int64_t> kSizes = {0, 1, 4095, 700 * 1024, 3 * kMiB + 17, 20 * kMiB + 5};

void MakeSizedTree(const std::string& root) {
  ASSERT_TRUE(test::MakeTestDirs(root + "/sub"));
  for (size_t i = 0; i < kSizes.size(); ++i) {
    std::string bytes =
        test::PatternBytes(static_cast<size_t>(kSizes[i]), static_cast<uint32_t>(i + 1));
    std::string at = root + (i % 2 == 0 ? "/f" : "/sub/f") + std::to_string(i);
    ASSERT_TRUE(test::WriteTestFile(at, bytes));
  }
}

std::string Contents(const std::string& root) {
  return test::TreeText(root, {.owner = false, .mtime = false});
}

int64_t TotalBytes() {
  int64_t n = 0;
  for (int64_t s : kSizes) n += s;
  return n;
}

struct VerifyCase {
  const char* name;
  uint32_t verifyFlags;
  uint64_t diskFlag;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyRunTest : public test::RunDirsTest<::testing::TestWithParam<VerifyCase>> {};

TEST_P(VerifyRunTest, EveryFileIsReadBackAndLoggedWithItsDigest) {
  const VerifyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeSizedTree(src));
  test::EngineRun run;
  RunRequest r = test::BaseRequest(CopyMode::Copy, OverwriteRule::Always, c.diskFlag | CF_FILELOG);
  r.verifyFlags = c.verifyFlags | VF_XXH3;
  ASSERT_TRUE(run.Run(r, {src}, {dst})) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(Contents(dst), Contents(src));
  RunTotals t = run.Totals();
  EXPECT_EQ(t.verifyFiles, static_cast<int64_t>(kSizes.size()));
  // The copy is read back whole; perfect verification reads the source again too.
  const int64_t reads = (c.verifyFlags & VF_VERIFY_BOTH) != 0 ? 2 : 1;
  EXPECT_EQ(t.verifyTrans, reads * TotalBytes());
  EXPECT_EQ(t.errFiles, 0);
  std::string list = run.ListText();
  size_t digests = 0;
  for (size_t at = list.find(" xxh3="); at != std::string::npos; at = list.find(" xxh3=", at + 1)) {
    ++digests;
  }
  EXPECT_EQ(digests, kSizes.size()) << list;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, VerifyRunTest,
    ::testing::Values(VerifyCase{"ConventionalOneDisk", VF_VERIFY, CF_DISK_SAME},
                      VerifyCase{"ConventionalTwoDisks", VF_VERIFY, CF_DISK_DIFF},
                      VerifyCase{"PerfectOneDisk", VF_VERIFY_BOTH, CF_DISK_SAME},
                      VerifyCase{"PerfectTwoDisks", VF_VERIFY_BOTH, CF_DISK_DIFF}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// On one disk the writer's re-reads take turns with the reader's reads like its writes do:
// no read-back runs while the reader reads a source (nor, with perfect verification, while it
// reads one again).
TEST(VerifyTurnsTest, ReadBacksNeverOverlapSourceReadsOnOneDisk) {
  for (uint32_t form : {VF_VERIFY, VF_VERIFY_BOTH}) {
    SCOPED_TRACE(form == VF_VERIFY ? "conventional" : "perfect");
    test::TempDir tmp;
    const std::string src = tmp.Path() + "/src", dst = tmp.Path() + "/dst";
    ASSERT_NO_FATAL_FAILURE(MakeSizedTree(src));
    ASSERT_TRUE(test::MakeTestDirs(dst));
    test::RecordingFileSys fs(FileSys::Default());
    test::EngineRun run(&fs);
    RunRequest r = test::BaseRequest(CopyMode::Copy, OverwriteRule::Always, CF_DISK_SAME);
    r.verifyFlags = form | VF_XXH3;
    ASSERT_TRUE(run.Run(r, {src}, {dst})) << run.Errors();
    EXPECT_EQ(run.Errors(), "");
    std::vector<test::CallRecord> records = fs.Records();
    const std::thread::id reader = test::ThreadOf(records, "Read");
    // Which reads are running after each record, by side.
    std::map<uint64_t, bool> running;  // callId -> a source read
    int sourceReads = 0, readBacks = 0;
    bool overlapped = false;
    for (const test::CallRecord& rec : records) {
      if (rec.op != "Read") continue;
      if (rec.phase == test::CallPhase::kEnd) {
        running.erase(rec.callId);
        continue;
      }
      const bool source = rec.thread == reader;
      ++(source ? sourceReads : readBacks);
      for (const auto& [id, otherSource] : running) overlapped |= otherSource != source;
      running[rec.callId] = source;
    }
    EXPECT_GT(sourceReads, 0);
    EXPECT_GT(readBacks, 0) << "the read-backs go through the file system";
    EXPECT_FALSE(overlapped);
  }
}

// Perfect verification on two disks: the source is read again by the reader's side, the
// destination by the writer's, so neither disk is read by two threads at once. The writer reads
// exactly the destination's bytes; everything else read is the source, copied and re-read.
TEST(VerifyTurnsTest, PerfectVerificationReadsEachDiskFromItsOwnSide) {
  test::TempDir tmp;
  const std::string src = tmp.Path() + "/src", dst = tmp.Path() + "/dst";
  ASSERT_NO_FATAL_FAILURE(MakeSizedTree(src));
  ASSERT_TRUE(test::MakeTestDirs(dst));
  test::RecordingFileSys fs(FileSys::Default());
  test::EngineRun run(&fs);
  RunRequest r = test::BaseRequest(CopyMode::Copy, OverwriteRule::Always, CF_DISK_DIFF);
  r.verifyFlags = VF_VERIFY_BOTH | VF_XXH3;
  ASSERT_TRUE(run.Run(r, {src}, {dst})) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Totals().verifyFiles, static_cast<int64_t>(kSizes.size()));
  std::vector<test::CallRecord> records = fs.Records();
  const std::thread::id writer = test::ThreadOf(records, "Write");
  int64_t writerRead = 0, othersRead = 0;
  for (const test::CallRecord& rec : records) {
    if (rec.op != "Read" || rec.phase != test::CallPhase::kEnd) continue;
    (rec.thread == writer ? writerRead : othersRead) += rec.bytes;
  }
  EXPECT_EQ(writerRead, TotalBytes()) << "the writer reads the destination only";
  EXPECT_EQ(othersRead, 2 * TotalBytes()) << "the source: copied, then read again";
}

// The verify command on two disks: the reader digests the sources while the writer digests the
// destinations, each disk read by its own side; a byte changed behind an unchanged size and
// time is found.
TEST(VerifyTurnsTest, VerifyCommandReadsEachDiskFromItsOwnSide) {
  test::TempDir tmp;
  const std::string src = tmp.Path() + "/src", dst = tmp.Path() + "/dst";
  ASSERT_NO_FATAL_FAILURE(MakeSizedTree(src));
  ASSERT_TRUE(test::MakeTestDirs(dst));
  {
    test::EngineRun copy;
    ASSERT_TRUE(copy.Run(test::BaseRequest(CopyMode::Copy, OverwriteRule::Always), {src}, {dst}))
        << copy.Errors();
  }
  const std::filesystem::path flipped = dst + "/sub/f3";
  const auto mtime = std::filesystem::last_write_time(flipped);
  {
    std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\xff');
  }
  std::filesystem::last_write_time(flipped, mtime);

  test::RecordingFileSys fs(FileSys::Default());
  test::EngineRun run(&fs);
  RunRequest r = test::BaseRequest(CopyMode::Verify, OverwriteRule::BySizeDate, CF_DISK_DIFF);
  r.verifyFlags = VF_VERIFY | VF_XXH3;
  (void)run.Run(r, {src}, {dst});
  const std::string errors = run.Errors();
  EXPECT_EQ(errors.find("Verify Error src:"), errors.rfind("Verify Error src:")) << errors;
  EXPECT_NE(errors.find("Verify Error src:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("sub/f3"), std::string::npos) << errors;
  EXPECT_EQ(run.Totals().verifyFiles, static_cast<int64_t>(kSizes.size()) - 1);
  std::vector<test::CallRecord> records = fs.Records();
  const std::thread::id reader = test::ThreadOf(records, "ListDir");
  int64_t readerRead = 0, othersRead = 0;
  for (const test::CallRecord& rec : records) {
    if (rec.op != "Read" || rec.phase != test::CallPhase::kEnd) continue;
    (rec.thread == reader ? readerRead : othersRead) += rec.bytes;
  }
  EXPECT_EQ(readerRead, TotalBytes()) << "the reader reads the sources only";
  EXPECT_EQ(othersRead, TotalBytes()) << "the destinations, by the writer";
}

class VerifiedMoveTest : public test::RunDirsTest<> {};

TEST_F(VerifiedMoveTest, SourcesGoOnceTheirCopiesVerified) {
  struct MoveCase {
    uint64_t serial;
    uint32_t form;
  };
  for (MoveCase c :
       {MoveCase{CF_SERIAL_VERIFY_MOVE, VF_VERIFY}, MoveCase{0, VF_VERIFY},
        MoveCase{CF_SERIAL_VERIFY_MOVE, VF_VERIFY_BOTH}, MoveCase{0, VF_VERIFY_BOTH}}) {
    const uint64_t serial = c.serial;
    SCOPED_TRACE(std::string(serial != 0 ? "serial" : "batched") +
                 (c.form == VF_VERIFY ? "" : ", perfect"));
    ASSERT_NO_FATAL_FAILURE(MakeSizedTree(src));
    std::string expected = Contents(src);
    test::EngineRun run;
    RunRequest r = test::BaseRequest(CopyMode::Move, OverwriteRule::Always, serial);
    r.verifyFlags = c.form | VF_XXH3;
    ASSERT_TRUE(run.Run(r, {src}, {dst})) << run.Errors();
    EXPECT_EQ(run.Errors(), "");
    EXPECT_EQ(run.Totals().verifyFiles, static_cast<int64_t>(kSizes.size()));
    EXPECT_EQ(Contents(dst), expected);
    EXPECT_EQ(Contents(src), "") << "every source went";
    ASSERT_TRUE(test::RemoveTree(dst));
    ASSERT_TRUE(test::MakeTestDirs(dst));
  }
}

}  // namespace
}  // namespace trx
