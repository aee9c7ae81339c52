// The move list on its own, driven step by step from one thread in the order the reader and
// the writer may take: what a flush may drop before the writer has reported.
#include "engine/move_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "drives/drive_table.h"
#include "engine/engine.h"
#include "engine/file_entry.h"
#include "engine/run_context.h"
#include "engine/tarvonix.h"
#include "tests/support/engine_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

class MoveListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::MakeTestDirs(tmp.Sub("src/kept")));
    // One flush round per call, without waiting: each step below shows what a round does.
    RunRequest r = test::BaseRequest(CopyMode::Move, OverwriteRule::Always, CF_SERIAL_MOVE);
    ASSERT_TRUE(engine.PrepareRun(&r, {tmp.Sub("src")}, {tmp.Sub("dst/")}, {}, {}));
    ASSERT_TRUE(list.Init(0));
  }
  void TearDown() override { engine.EndRun(); }

  static FileEntry Dir(uint64_t seq) {
    FileEntry e;
    e.entrySeq = seq;
    e.kind = EntryKind::kDir;
    return e;
  }
  bool Add(const std::string& rel, uint64_t seq, int32_t state) {
    std::string base = tmp.Sub("src/");
    return list.MoveListAdd(base + rel, base.size(), Dir(seq), state);
  }

  test::TempDir tmp;
  DriveTable drives{DiskSources{}, nullptr};
  Tarvonix engine{FileSys::Default(), &drives};
  RunContext ctx{.engine = &engine};  // the list keeps its own copy
  MoveList list{ctx};
};

// A directory that must stay (something below it was filtered out) is added before the writer
// reports it. Were it dropped first, its report would find no record and be held as early;
// the next early report would then wait for that record for ever.
TEST_F(MoveListTest, KeptDirectoryWaitsForItsReportBeforeLeaving) {
  ASSERT_TRUE(Add("kept", 6, MoveList::MoveKept));
  ASSERT_TRUE(list.MoveListFlush(false));
  ASSERT_EQ(list.Count(), 1u) << "dropped before its report came";

  list.MoveListReport(6, MoveList::MoveDone);
  // An early report (its record comes later) is held, not waited on.
  list.MoveListReport(4, MoveList::MoveDone);
  ASSERT_TRUE(Add("", 4, MoveList::MoveKept));
  ASSERT_TRUE(list.MoveListFlush(false));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(engine.Errors().Size(), 0u);
  // Kept: the source directory is still there.
  struct stat st;
  EXPECT_EQ(stat(tmp.Sub("src/kept").c_str(), &st), 0);
}

}  // namespace
}  // namespace trx
