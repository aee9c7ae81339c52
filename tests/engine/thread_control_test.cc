/*
 * Checks RunThreads. Started threads wait at a start gate until it is opened or cancelled, and
 * reader, deleter and writer threads bind to the chosen processors. Suspending holds the gated
 * writer at its speed wait while workers go on. CloseWorkThreads joins and stops the other threads
 * in a fixed order. Each test builds its RunThreads over a ControlSet's RunControl and
 * SpeedControl, and treats a thread found asleep as proof that it is waiting.
 */
#include "engine/thread_control.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/run_control_fixture.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

using namespace std::chrono_literals;
using test::ControlSet;

// Appends what happened, in order, from any thread.
class EventLog {
 public:
  // Guarded by the mutex so thread bodies and the test can log at the same time. Events returns a
  // copy to read without holding the lock.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }

 private:
  std::mutex lock;
  std::vector<std::string> events;
};

using test::WaitUntil;

TEST(RunThreadsTest, ThreadsWaitAtTheStartGateAndRunWithBigStacks) {
  ControlSet set;
  RunThreads threads(set.control, set.speed);
  std::atomic<int> ran{0};
  std::atomic<size_t> stackSize{0};
  std::atomic<int> role{-1};
  ASSERT_TRUE(threads.Start(ThreadRole::kReader, 0, [&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stackSize = size;
      pthread_attr_destroy(&attr);
    }
    role = static_cast<int>(ThisThreadRole());
    ++ran;
  }));
  ASSERT_TRUE(threads.Start(ThreadRole::kWriter, 0, [&] { ++ran; }));
  // Both threads have reached the gate and sleep there.
  ASSERT_TRUE(WaitUntil(test::OtherThreadsAsleep));
  EXPECT_EQ(ran.load(), 0);
  // No body has begun, so none counts as running. The writer still counts as started until it is
  // joined.
  EXPECT_EQ(threads.RunningCount(), 0);
  EXPECT_EQ(threads.Count(ThreadRole::kWriter), 1);
  threads.OpenStartGate();
  threads.JoinAll();
  EXPECT_EQ(ran.load(), 2);
  // The stack size read inside the body must be at least kEngineThreadStack.
  EXPECT_GE(stackSize.load(), kEngineThreadStack);
  EXPECT_EQ(role.load(), static_cast<int>(ThreadRole::kReader));
  EXPECT_EQ(threads.Count(ThreadRole::kWriter), 0);
}

// The processor a thread of role ends up on: -1 when it may run on several.
int BoundCpuOf(RunThreads& threads, ThreadRole role) {
  // The value stays -2 only if the body never ran.
  std::atomic<int> cpu{-2};
  EXPECT_TRUE(threads.Start(role, 0, [&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int found = -1;
    // A thread counts as bound only when its affinity holds exactly one processor; otherwise found
    // stays -1.
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) {
      for (int i = 0; i < CPU_SETSIZE && found < 0; ++i) {
        if (CPU_ISSET(i, &set)) found = i;
      }
    }
    cpu = found;
  }));
  threads.OpenStartGate();
  // Joining just this role leaves the RunThreads usable for the next call.
  threads.Join(role);
  return cpu.load();
}

TEST(RunThreadsTest, ReaderAndWriterBindToTheirProcessorsAndARefusalChangesNothing) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors to choose from";
  ControlSet set;
  RunThreads threads(set.control, set.speed);
  // The first processor binds the reader and the deleter, the second binds the writer, and open
  // workers stay unbound.
  threads.SetProcessors(cpus[1], cpus[0]);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kReader), cpus[1]);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kDeleter), cpus[1]);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kWriter), cpus[0]);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kOpenWorker), -1);
  // One processor for both: the writer shares the reader's.
  threads.SetProcessors(cpus[0], -1);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kWriter), cpus[0]);
  // A processor the system refuses: the thread still runs, where it may.
  threads.SetProcessors(CPU_SETSIZE - 1, -1);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kReader), -1);
  threads.SetProcessors(-1, -1);
  EXPECT_EQ(BoundCpuOf(threads, ThreadRole::kWriter), -1);
}

TEST(RunThreadsTest, CancelledStartRunsNoBody) {
  ControlSet set;
  std::atomic<int> ran{0};
  {
    RunThreads threads(set.control, set.speed);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(threads.Start(ThreadRole::kOpenWorker, 0, [&] { ++ran; }));
    }
    // CancelStart releases the gated threads without running their bodies, and the destructor then
    // joins them.
    threads.CancelStart();
  }  // the destructor joins
  EXPECT_EQ(ran.load(), 0);
}

TEST(RunThreadsTest, RunningCountFollowsBodies) {
  ControlSet set;
  RunThreads threads(set.control, set.speed);
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.Start(ThreadRole::kDeleteWorker, 0, [&] {
      while (!release) std::this_thread::sleep_for(1ms);
    }));
  }
  threads.OpenStartGate();
  // RunningCount counts bodies in progress. It reaches 3 only after the gate opens and falls back
  // to 0 once the bodies return.
  EXPECT_TRUE(WaitUntil([&] { return threads.RunningCount() == 3; }));
  release = true;
  threads.Join(ThreadRole::kDeleteWorker);
  EXPECT_EQ(threads.RunningCount(), 0);
}

// Suspending holds the gated threads after their current unit of work, never the workers;
// resuming lets them go on; an abort ends a suspended run.
TEST(RunThreadsTest, SuspendHoldsGatedThreadsAndAbortEndsThem) {
  ControlSet set;
  RunThreads threads(set.control, set.speed);
  EXPECT_FALSE(threads.SuspendRun());  // neither reader nor writer yet
  std::atomic<int> writerSteps{0};
  std::atomic<int> workerSteps{0};
  std::atomic<int> writerTid{0};
  ASSERT_TRUE(threads.Start(ThreadRole::kWriter, 0, [&] {
    writerTid = test::ThisThreadTid();
    // Never sleeps but at the gate, so that its sleeping shows it is held there.
    while (!set.control.IsAborted()) {
      set.speed.SpeedWait();
      ++writerSteps;
      std::this_thread::yield();
    }
  }));
  ASSERT_TRUE(threads.Start(ThreadRole::kOpenWorker, 0, [&] {
    while (!set.control.IsAborted()) {
      set.speed.SpeedWait();
      ++workerSteps;
      std::this_thread::sleep_for(1ms);
    }
  }));
  // The writer only yields, never sleeps, so finding it asleep means it is held at the gate.
  auto writerHeld = [&] { return test::ThreadAsleep(writerTid.load()); };
  threads.OpenStartGate();
  ASSERT_TRUE(WaitUntil([&] { return writerSteps.load() > 5; }));
  ASSERT_TRUE(threads.SuspendRun());
  auto suspendedAt = std::chrono::steady_clock::now();
  // A second suspend reports false, since the run is already suspended.
  EXPECT_FALSE(threads.SuspendRun());
  ASSERT_TRUE(WaitUntil(writerHeld));
  int held = writerSteps.load();
  int workerBefore = workerSteps.load();
  // The worker goes on while the writer stays held.
  EXPECT_TRUE(WaitUntil([&] { return workerSteps.load() > workerBefore + 5; }));
  // One step may still finish after the count was last read before the writer was held.
  EXPECT_LE(writerSteps.load(), held + 1);
  auto suspendedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - suspendedAt);
  // ResumeRun returns the held time in milliseconds, which is at least the time measured since
  // suspending.
  EXPECT_GE(threads.ResumeRun(), static_cast<uint64_t>(suspendedMs.count()));
  EXPECT_TRUE(WaitUntil([&] { return writerSteps.load() > held + 5; }));

  ASSERT_TRUE(threads.SuspendRun());
  ASSERT_TRUE(WaitUntil(writerHeld));
  set.abortFlag = 1;
  // WakeGate lets the held writer see the abort and leave its loop.
  set.control.WakeGate();
  std::atomic<bool> joined{false};
  // Joining from another thread lets WaitUntil report the failure if JoinAll never returns.
  std::thread joiner([&] {
    threads.JoinAll();
    joined = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return joined.load(); })) << "the abort did not end the run";
  joiner.join();
}

// A WorkerQueue that logs each call. StopWorkers sets stop, which the worker bodies below poll to
// know when to end.
class FakeWorkerQueue : public WorkerQueue {
 public:
  FakeWorkerQueue(const char* queueName, EventLog* eventLog) : name(queueName), log(eventLog) {}
  void WaitIdle() override { log->Add(std::string(name) + ".WaitIdle"); }
  void StopWorkers() override {
    log->Add(std::string(name) + ".StopWorkers");
    stop = true;
  }
  std::atomic<bool> stop{false};

 private:
  const char* name;
  EventLog* log;
};

// The reader joins the writer and the digest threads before it stops the open workers, and
// those before the delete workers; each worker pool only once its queue is idle.
TEST(RunThreadsTest, CloseWorkThreadsJoinsInOrder) {
  ControlSet set;
  RunThreads threads(set.control, set.speed);
  EventLog log;
  FakeWorkerQueue opens("open", &log);
  FakeWorkerQueue deletes("delete", &log);
  std::atomic<int> readerTid{0};
  auto logged = [&log](const std::string& e) {
    std::vector<std::string> events = log.Events();
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  // Ends only once the reader waits for it (after prior ended): a reader that went on
  // without joining would have logged its next step first.
  auto finisher = [&](const char* name, const char* prior) {
    // The body waits until prior has been logged and the reader sleeps in its join, then logs its
    // end. That way the order in the log is the order of the reader's joins.
    return [&, name, prior] {
      EXPECT_TRUE(WaitUntil([&] {
        return (prior == nullptr || logged(prior)) && readerTid != 0 &&
               test::ThreadAsleep(readerTid);
      }));
      log.Add(std::string(name) + ".end");
    };
  };
  // Worker bodies end only after their queue's StopWorkers, so each end follows its stop in the
  // log.
  auto worker = [&log](const char* name, FakeWorkerQueue* queue) {
    return [&log, name, queue] {
      while (!queue->stop) std::this_thread::sleep_for(1ms);
      log.Add(std::string(name) + ".end");
    };
  };
  ASSERT_TRUE(threads.Start(ThreadRole::kWriter, 0, finisher("writer", nullptr)));
  ASSERT_TRUE(threads.Start(ThreadRole::kSrcDigest, 0, finisher("digest1", "writer.end")));
  // The second digest thread ends at once. The check is only that it ends before the open queue is
  // touched.
  ASSERT_TRUE(threads.Start(ThreadRole::kDstDigest, 0, [&log] { log.Add("digest2.end"); }));
  ASSERT_TRUE(threads.Start(ThreadRole::kOpenWorker, 0, worker("openWorker", &opens)));
  ASSERT_TRUE(threads.Start(ThreadRole::kDeleteWorker, 0, worker("deleteWorker", &deletes)));
  ASSERT_TRUE(threads.Start(ThreadRole::kReader, 0, [&] {
    readerTid = test::ThisThreadTid();
    threads.CloseWorkThreads(&opens, &deletes);
    log.Add("closed");
  }));
  threads.OpenStartGate();
  threads.JoinAll();

  std::vector<std::string> events = log.Events();
  auto pos = [&](const std::string& e) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] == e) return static_cast<int>(i);
    }
    return -1;
  };
  // There are ten events: the three thread ends, then WaitIdle, StopWorkers and the worker's end
  // for each of the two queues, then closed.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_LT(pos("writer.end"), pos("open.WaitIdle"));
  EXPECT_LT(pos("digest1.end"), pos("open.WaitIdle"));
  EXPECT_LT(pos("digest2.end"), pos("open.WaitIdle"));
  EXPECT_LT(pos("open.WaitIdle"), pos("open.StopWorkers"));
  EXPECT_LT(pos("open.StopWorkers"), pos("openWorker.end"));
  // The delete queue is touched only after the open worker has ended.
  EXPECT_LT(pos("openWorker.end"), pos("delete.WaitIdle"));
  EXPECT_LT(pos("delete.StopWorkers"), pos("deleteWorker.end"));
  EXPECT_LT(pos("deleteWorker.end"), pos("closed"));
}

}  // namespace
}  // namespace trx
