// Test-mode runs through the engine's public calls: the test thread in the reader's place with
// the real writer (and, with verification, the digest threads), so that the sanitizers see
// their hand-overs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/byte_units.h"
#include "engine/test_args.h"
#include "tests/support/engine_harness.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

// The size of each generated file, matching the "1M+100" size in the forms below.
constexpr int64_t kFileSize = kMiB + 100;

class TestModeRunTest : public test::RunDirsTest<> {
 protected:
  // The test text as the front end hands it over: a full path whose last component is the form.
  std::string TestSource(const std::string& form) const { return tmp.Sub(form); }

  // Test writes take the place of a copy, with Always overwrite and the different-disks flag.
  // verifyFlags, when set, adds verification by the digest threads.
  static RunRequest Request(uint32_t verifyFlags = 0) {
    RunRequest r = test::BaseRequest(CopyMode::TestWrite, OverwriteRule::Always, CF_DISK_DIFF);
    r.verifyFlags = verifyFlags;
    return r;
  }
};

TEST_F(TestModeRunTest, WritesTheTreeAndReadsItBack) {
  {
    test::EngineRun run;
    // The form asks for two directories of two files each, so four files of kFileSize are written.
    ASSERT_TRUE(run.Run(Request(), {TestSource("w=1M+100,2,2")}, {dst})) << run.Errors();
    EXPECT_EQ(run.Errors(), "");
    RunTotals t = run.Totals();
    EXPECT_EQ(t.writeFiles, 4);
    EXPECT_EQ(t.writeTrans, 4 * kFileSize);
  }
  for (const char* file :
       {"dname_0/fname_0", "dname_0/fname_1", "dname_1/fname_0", "dname_1/fname_1"}) {
    EXPECT_EQ(test::ReadTestFile(dst + "/" + file).size(), static_cast<size_t>(kFileSize)) << file;
  }
  {
    test::EngineRun run;
    // "r=0,2" reads the tree back with options 0 in two loops. The four files read twice make the
    // eight counted, and nothing is written.
    ASSERT_TRUE(run.Run(Request(), {TestSource("r=0,2")}, {dst})) << run.Errors();
    EXPECT_EQ(run.Errors(), "");
    RunTotals t = run.Totals();
    EXPECT_EQ(t.writeFiles, 8);
    EXPECT_EQ(t.readTrans, 8 * kFileSize);
    EXPECT_EQ(t.writeTrans, 0);
  }
}

TEST_F(TestModeRunTest, DeleteOnCloseWithVerificationLeavesNothingAndReadsNothingBack) {
  test::EngineRun run;
  // This form's options and two loops give 8 written files, yet none is left for verification to
  // read back, and dst ends empty.
  ASSERT_TRUE(run.Run(Request(VF_VERIFY_BOTH), {TestSource("w=1M+100,2,2,4,2")}, {dst}))
      << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  RunTotals t = run.Totals();
  EXPECT_EQ(t.writeFiles, 8);
  EXPECT_EQ(t.verifyFiles, 0);
  EXPECT_EQ(t.errFiles + t.errDirs, 0);
  EXPECT_EQ(test::TreeText(dst), "");
}

TEST_F(TestModeRunTest, VerificationChecksTheGeneratedData) {
  test::EngineRun run;
  ASSERT_TRUE(run.Run(Request(VF_VERIFY_BOTH), {TestSource("w=1M+100,1,3")}, {dst}))
      << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Totals().verifyFiles, 3);
}

TEST_F(TestModeRunTest, MalformedTextIsTheRunsFatalError) {
  test::EngineRun run;
  // Zero directories is refused. Run still returns true, and the refusal becomes the run's fatal
  // error, which aborts the engine.
  ASSERT_TRUE(run.Run(Request(), {TestSource("w=1M,0,3")}, {dst})) << run.Errors();
  EXPECT_EQ(run.Errors(), std::string(kTestFormatError) + " : \r\n");
  EXPECT_TRUE(run.engine.IsAborted());
  // Nothing was created under the temporary root, not even the destination directory.
  EXPECT_EQ(test::TreeText(tmp.Path()), "");
}

TEST_F(TestModeRunTest, AnAbortEndsAWriteTestPromptly) {
  test::EngineRun run;
  // Start returns at once. Sixty-four 16 MiB files leave time to abort after the first one is
  // written.
  ASSERT_TRUE(run.Start(Request(), {TestSource("w=16M,1,64")}, {dst})) << run.Errors();
  ASSERT_TRUE(run.WaitFor([](const RunStats& s) { return s.total.writeFiles >= 1; }));
  run.engine.AbortRun(false);
  ASSERT_TRUE(run.WaitEnd(std::chrono::milliseconds(30000)));
  // The run ended before all 64 files were written.
  EXPECT_LT(run.Totals().writeFiles, 64);
}

}  // namespace
}  // namespace trx
