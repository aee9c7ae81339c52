#include "engine/open_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/run_control_fixture.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

using namespace std::chrono_literals;
using test::ControlSet;

// Opens nothing: records which worker saw which path, and marks the entry as opened.
class RecordingOpener : public FileOpener {
 public:
  void OpenQueued(const OpenDat& job) override {
    std::string path(job.path);
    {
      std::lock_guard<std::mutex> guard(lock);
      paths.push_back(path);
      workers.insert(std::this_thread::get_id());
      if (std::string_view(job.path, job.dirLen) != dir) ++badSplits;
      if (std::string_view(job.path + job.dirLen, job.nameLen) != job.entry->Name()) ++badSplits;
    }
    job.entry->handle = 1;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    while (hold) std::this_thread::sleep_for(1ms);
  }

  std::mutex lock;
  std::vector<std::string> paths;
  std::set<std::thread::id> workers;
  int badSplits = 0;
  std::string dir;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> hold{false};
};

struct Entries {
  explicit Entries(int n) : buf(static_cast<size_t>(n) * 128) {
    for (int i = 0; i < n; ++i) {
      EntryInfo info;
      info.name = "f" + std::to_string(i);
      list.push_back(BuildFileEntry(info, buf.data() + i * 128, 1024));
      EXPECT_NE(list.back(), nullptr);
    }
  }
  std::vector<uint64_t> buf;  // 8-aligned room for n records of up to 1 KiB
  std::vector<FileEntry*> list;
};

class OpenQueueTest : public testing::Test {
 protected:
  // As at the end of a run: the abort flag sends every worker home before the join.
  void TearDown() override {
    set.abortFlag = 1;
    opener.hold = false;
    queue.WakeAll();
    threads.JoinAll();
  }

  ControlSet set;
  RecordingOpener opener;
  OpenQueue queue{set.control};
  RunThreads threads{set.control, set.speed};
};

TEST_F(OpenQueueTest, WorkersOpenEveryQueuedFile) {
  ASSERT_TRUE(queue.Init(8, false, &opener));
  SysErr err;
  ASSERT_TRUE(StartOpenWorkers(threads, queue, 4, 0, &err));
  threads.OpenStartGate();
  opener.dir = "/src/dir/";
  opener.delay = 1ms;
  Entries entries(100);
  // More files than records: QueueOpen waits for the workers to free some.
  for (FileEntry* e : entries.list) ASSERT_TRUE(queue.QueueOpen("/src/dir/", e));
  EXPECT_TRUE(queue.WaitOpens());
  EXPECT_EQ(queue.FreeCount(), 8);
  EXPECT_EQ(queue.OpBufUsed(), 0u);  // paths are given back once every open is done
  for (FileEntry* e : entries.list) EXPECT_EQ(e->handle, 1) << e->Name();
  std::lock_guard<std::mutex> guard(opener.lock);
  // Workers finish in any order; each file is opened exactly once.
  std::set<std::string> unique(opener.paths.begin(), opener.paths.end());
  EXPECT_EQ(opener.paths.size(), 100u);
  EXPECT_EQ(unique.size(), 100u);
  EXPECT_EQ(unique.count("/src/dir/f0"), 1u);
  EXPECT_EQ(unique.count("/src/dir/f99"), 1u);
  EXPECT_EQ(opener.badSplits, 0);
  EXPECT_GE(opener.workers.size(), 2u);
}

// Opens no worker has taken are done by the thread waiting for them: without any worker
// running, and for a lone file, which wakes no worker at all.
TEST_F(OpenQueueTest, WaitOpensDoesTheOpensNoWorkerTook) {
  ASSERT_TRUE(queue.Init(8, false, &opener));
  opener.dir = "/d/";
  Entries entries(5);
  for (FileEntry* e : entries.list) ASSERT_TRUE(queue.QueueOpen("/d/", e));
  EXPECT_TRUE(queue.WaitOpens());
  for (FileEntry* e : entries.list) EXPECT_EQ(e->handle, 1) << e->Name();
  EXPECT_EQ(queue.FreeCount(), 8);
  {
    std::lock_guard<std::mutex> guard(opener.lock);
    EXPECT_EQ(opener.paths.size(), 5u);
    EXPECT_EQ(opener.workers, std::set<std::thread::id>{std::this_thread::get_id()});
    opener.workers.clear();
  }

  SysErr err;
  ASSERT_TRUE(StartOpenWorkers(threads, queue, 4, 0, &err));
  threads.OpenStartGate();
  ASSERT_TRUE(test::WaitUntil(test::OtherThreadsAsleep));  // the workers sleep on the queue
  Entries lone(1);
  ASSERT_TRUE(queue.QueueOpen("/d/", lone.list[0]));
  EXPECT_TRUE(queue.WaitOpens());
  EXPECT_EQ(lone.list[0]->handle, 1);
  std::lock_guard<std::mutex> guard(opener.lock);
  EXPECT_EQ(opener.workers, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(OpenQueueTest, CloseWorkThreadsLetsPendingOpensFinishThenStopsWorkers) {
  ASSERT_TRUE(queue.Init(16, false, &opener));
  SysErr err;
  ASSERT_TRUE(StartOpenWorkers(threads, queue, 2, 0, &err));
  opener.dir = "/d/";
  opener.delay = 2ms;
  Entries entries(10);
  threads.OpenStartGate();
  for (FileEntry* e : entries.list) ASSERT_TRUE(queue.QueueOpen("/d/", e));
  threads.CloseWorkThreads(&queue, nullptr);
  EXPECT_EQ(threads.Count(ThreadRole::kOpenWorker), 0);
  for (FileEntry* e : entries.list) EXPECT_EQ(e->handle, 1);
  // Stopped workers take no more work: queueing now is refused.
  Entries late(1);
  EXPECT_FALSE(queue.QueueOpen("/d/", late.list[0]));
}

// opBuf at its limit while opens are under way waits for them instead of failing the run;
// a path no empty opBuf could hold is the fatal error.
TEST_F(OpenQueueTest, FullOpBufWaitsAndOverlongPathIsFatal) {
  ASSERT_TRUE(queue.Init(1, false, &opener));  // one record: 64 KiB of paths
  SysErr err;
  ASSERT_TRUE(StartOpenWorkers(threads, queue, 1, 0, &err));
  threads.OpenStartGate();
  std::string dir = "/" + std::string(40000, 'd') + "/";
  opener.dir = dir;
  Entries entries(3);
  for (FileEntry* e : entries.list) ASSERT_TRUE(queue.QueueOpen(dir, e));
  EXPECT_TRUE(queue.WaitOpens());
  EXPECT_TRUE(set.fatal.Lines().empty());

  std::string huge = "/" + std::string(70000, 'h') + "/";
  EXPECT_FALSE(queue.QueueOpen(huge, entries.list[0]));
  ASSERT_EQ(set.fatal.Lines().size(), 1u);
  EXPECT_EQ(set.fatal.Lines()[0], "Can't alloc memory(opBuf)");
  EXPECT_TRUE(set.control.IsAborted());
}

TEST_F(OpenQueueTest, AbortFreesAReaderWaitingForARecord) {
  ASSERT_TRUE(queue.Init(2, false, &opener));
  SysErr err;
  ASSERT_TRUE(StartOpenWorkers(threads, queue, 1, 0, &err));
  threads.OpenStartGate();
  opener.dir = "/d/";
  opener.hold = true;  // the worker never finishes its open
  Entries entries(5);
  std::atomic<int> queued{0};
  std::atomic<bool> refused{false};
  std::atomic<int> readerTid{0};
  std::thread reader([&] {
    readerTid = test::ThisThreadTid();
    for (FileEntry* e : entries.list) {
      if (!queue.QueueOpen("/d/", e)) {
        refused = true;
        return;
      }
      ++queued;
    }
  });
  // Both records in use: the reader sleeps waiting for a third.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return queued.load() == 2 && readerTid != 0 && test::ThreadAsleep(readerTid); }));
  EXPECT_EQ(queued.load(), 2);
  // No wake-up: the reader's bounded wait sees the flag by itself.
  set.abortFlag = 1;
  EXPECT_TRUE(test::WaitUntil([&] { return refused.load(); }));
  reader.join();
  opener.hold = false;
  EXPECT_FALSE(queue.WaitOpens());
}

}  // namespace
}  // namespace trx
