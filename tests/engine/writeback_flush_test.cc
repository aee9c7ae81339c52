#include "engine/writeback_flush.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "engine/thread_control.h"

#include "tests/support/recording_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

// The run's threads, with their start gate open as in a run under way.
struct FlushThreads {
  FlushThreads() { threads.OpenStartGate(); }
  std::atomic<int32_t> abortFlag{0};
  std::atomic<int32_t> waitLv{0};
  std::atomic<bool> lowIo{false};
  RunControl control{abortFlag, waitLv, lowIo};
  SpeedControl speed{control};
  RunThreads threads{control, speed};
};

// Less than a step written asks for no flush at all: a small copy never starts the thread.
TEST(WritebackFlushTest, LessThanAStepFlushesNothing) {
  test::TempDir dir;
  test::RecordingFileSys fs(FileSys::Default());
  FlushThreads run;
  {
    WritebackFlush flush(&fs, &run.threads, dir.Path() + "/");
    for (int i = 0; i < 63; ++i) flush.Written(1024 * 1024);
    flush.Stop();
    EXPECT_EQ(flush.FlushCount(), 0);
    EXPECT_EQ(run.threads.Count(ThreadRole::kFlush), 0);
  }
  EXPECT_EQ(fs.CountCalls("SyncVolume"), 0u);
}

// Each step written asks for a flush of the destination, on a thread of its own; steps that
// come while one runs are taken along by the next, and Stop ends the thread.
TEST(WritebackFlushTest, StepsFlushTheDestinationUntilStopped) {
  test::TempDir dir;
  test::RecordingFileSys fs(FileSys::Default());
  FlushThreads run;
  WritebackFlush flush(&fs, &run.threads, dir.Path());
  flush.Written(WritebackFlush::kStepBytes);
  ASSERT_TRUE(test::WaitUntil([&] { return fs.CountCalls("SyncVolume") == 1; }));
  for (int i = 0; i < 8; ++i) flush.Written(WritebackFlush::kStepBytes / 2);
  ASSERT_TRUE(test::WaitUntil([&] { return fs.CountCalls("SyncVolume") >= 2; }));
  flush.Stop();
  EXPECT_EQ(run.threads.Count(ThreadRole::kFlush), 0) << "Stop joins the thread";
  const size_t flushed = fs.CountCalls("SyncVolume");
  EXPECT_LE(flushed, 5u);
  EXPECT_EQ(static_cast<size_t>(flush.FlushCount()), flushed);
  // Stopped: further steps flush nothing.
  flush.Written(2 * WritebackFlush::kStepBytes);
  flush.Stop();
  EXPECT_EQ(fs.CountCalls("SyncVolume"), flushed);
  for (const test::CallRecord& r : fs.Records()) {
    if (r.op == "SyncVolume" && r.phase == test::CallPhase::kEnd) {
      EXPECT_TRUE(r.ok);
    }
  }
}

}  // namespace
}  // namespace trx
