#include "engine/thread_control.h"

#include <pthread.h>

#include <cassert>
#include <chrono>
#include <new>
#include <thread>

#include "engine/cpu_binding.h"
#include "engine/run_reserve.h"
#include "foundation/sys_file.h"
#include "foundation/trace.h"

namespace trx {

struct RunThreads::ThreadRec {
  RunThreads* owner = nullptr;
  ThreadRole role = ThreadRole::kOther;
  uint32_t volFlags = 0;
  std::function<void()> body;
  pthread_t tid{};
  // Set once the thread function has returned, so joins can wait in steps.
  Mutex doneLock;
  std::condition_variable doneCond;
  bool done GUARDED_BY(doneLock) = false;
  bool claimed GUARDED_BY(owner->threadsLock) = false;  // a joiner has taken it
  bool joined GUARDED_BY(owner->threadsLock) = false;

  // Says that the lock runThreads holds is the one guarding this record: every record belongs
  // to the RunThreads that started it, which the analysis cannot see through the pointer.
  void HeldBy(const RunThreads* runThreads) const REQUIRES(runThreads->threadsLock)
      ASSERT_CAPABILITY(owner->threadsLock) {
    assert(owner == runThreads);
    (void)runThreads;
  }
};

namespace {

constexpr auto kJoinStep = std::chrono::seconds(1);
constexpr auto kThreadGateStep = std::chrono::milliseconds(250);

}  // namespace

RunThreads::RunThreads(RunControl& runControl, SpeedControl& speedControl)
    : control(runControl), speed(speedControl) {}

RunThreads::~RunThreads() { JoinAll(); }

bool RunThreads::Start(ThreadRole role, uint32_t volFlags, std::function<void()> body,
                       SysErr* err) {
  auto rec = std::unique_ptr<ThreadRec>(new (std::nothrow) ThreadRec);
  if (!rec) {
    SetSysErr(err, ENOMEM);
    return false;
  }
  rec->owner = this;
  rec->role = role;
  rec->volFlags = volFlags;
  rec->body = std::move(body);

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    SetSysErr(err, rc);
    return false;
  }
  const bool worker = role == ThreadRole::kOpenWorker || role == ThreadRole::kDeleteWorker;
  rc = pthread_attr_setstacksize(&attr, worker ? kWorkerThreadStack : kEngineThreadStack);
  ThreadRec* raw = rec.get();
  // Registered before the thread exists, so a join never misses it.
  MutexLock guard(threadsLock);
  if (rc == 0) rc = pthread_create(&raw->tid, &attr, &RunThreads::ThreadMain, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    SetSysErr(err, rc);
    return false;
  }
  threads.push_back(std::move(rec));
  return true;
}

void* RunThreads::ThreadMain(void* arg) {
  ThreadRec* rec = static_cast<ThreadRec*>(arg);
  rec->owner->RunBody(rec);
  {
    MutexLock guard(rec->doneLock);
    rec->done = true;
  }
  rec->doneCond.notify_all();
  return nullptr;
}

void RunThreads::RunBody(ThreadRec* rec) {
  if (!WaitStartGate()) return;
  BindToProcessor(rec->role);
  SetThisThreadRole(rec->role);
  SpeedControl::BeginThread(rec->volFlags);
  running.fetch_add(1, std::memory_order_relaxed);
  rec->body();
  running.fetch_sub(1, std::memory_order_relaxed);
  speed.EndThread();
  SetThisThreadRole(ThreadRole::kOther);
}

void RunThreads::SetProcessors(int first, int second) {
  firstCpu.store(first, std::memory_order_relaxed);
  secondCpu.store(second, std::memory_order_relaxed);
}

void RunThreads::BindToProcessor(ThreadRole role) const {
  int cpu = -1;
  const int first = firstCpu.load(std::memory_order_relaxed);
  switch (role) {
    case ThreadRole::kReader:
    case ThreadRole::kDeleter: cpu = first; break;
    case ThreadRole::kWriter: {
      const int second = secondCpu.load(std::memory_order_relaxed);
      cpu = second >= 0 ? second : first;
      break;
    }
    default: return;
  }
  if (cpu < 0) return;
  // A refused binding leaves the thread where the system put it; the run goes on alike.
  if (!BindThisThreadToCpu(cpu)) Trace("cpu(%d) binding refused\n", cpu);
}

bool RunThreads::WaitStartGate() {
  MutexLock guard(gateLock);
  while (gate == GateState::kClosed) {
    // An abort before the gate opens still lets the run go on to its end; only CancelStart
    // (or JoinAll) sends the threads home unrun. The steps keep an unopened gate visible in
    // traces rather than hanging silently.
    (void)guard.WaitFor(gateCond, kThreadGateStep);
  }
  return gate == GateState::kOpen;
}

void RunThreads::OpenStartGate() {
  {
    MutexLock guard(gateLock);
    if (gate == GateState::kClosed) gate = GateState::kOpen;
  }
  gateCond.notify_all();
}

void RunThreads::CancelStart() {
  {
    MutexLock guard(gateLock);
    if (gate == GateState::kClosed) gate = GateState::kCancelled;
  }
  gateCond.notify_all();
}

int RunThreads::Count(ThreadRole role) const {
  MutexLock guard(threadsLock);
  int n = 0;
  for (const auto& rec : threads) {
    rec->HeldBy(this);
    if (rec->role == role && !rec->joined) ++n;
  }
  return n;
}

bool RunThreads::SuspendRun() {
  if (Count(ThreadRole::kReader) == 0 && Count(ThreadRole::kDeleter) == 0 &&
      Count(ThreadRole::kWriter) == 0) {
    return false;
  }
  return control.Suspend();
}

uint64_t RunThreads::ResumeRun() { return control.Resume(); }

void RunThreads::JoinRec(ThreadRec* rec) {
  {
    MutexLock guard(rec->doneLock);
    while (!rec->done) {
      if (!guard.WaitFor(rec->doneCond, kJoinStep) && !rec->done) {
        Trace("join: thread of role %d still running (aborted=%d)\n", static_cast<int>(rec->role),
              control.IsAborted() ? 1 : 0);
      }
    }
  }
  pthread_join(rec->tid, nullptr);
  MutexLock guard(threadsLock);
  rec->HeldBy(this);
  rec->joined = true;
}

void RunThreads::Join(ThreadRole role) {
  pthread_t self = pthread_self();
  for (;;) {
    ThreadRec* next = nullptr;
    {
      MutexLock guard(threadsLock);
      for (auto& rec : threads) {
        rec->HeldBy(this);
        if (rec->role == role && !rec->claimed && !pthread_equal(rec->tid, self)) {
          rec->claimed = true;
          next = rec.get();
          break;
        }
      }
    }
    if (next == nullptr) return;
    JoinRec(next);
  }
}

void RunThreads::CloseWorkThreads(WorkerQueue* openQueue, WorkerQueue* deleteQueue) {
  Trace("CloseWorkThreads(%lx)\n", CurrentThreadId());
  Join(ThreadRole::kWriter);
  Join(ThreadRole::kSrcDigest);
  Join(ThreadRole::kDstDigest);
  if (openQueue != nullptr) {
    openQueue->WaitIdle();
    openQueue->StopWorkers();
  }
  Join(ThreadRole::kOpenWorker);
  if (deleteQueue != nullptr) {
    deleteQueue->WaitIdle();
    deleteQueue->StopWorkers();
  }
  Join(ThreadRole::kDeleteWorker);
}

void RunThreads::JoinAll() {
  CancelStart();
  for (int role = 0; role < kThreadRoleCount; ++role) Join(static_cast<ThreadRole>(role));
  // A thread another joiner has claimed (the reader closing the workers) must be gone too
  // before the records may be freed.
  pthread_t self = pthread_self();
  for (;;) {
    bool pending = false;
    {
      MutexLock guard(threadsLock);
      for (const auto& rec : threads) {
        rec->HeldBy(this);
        if (!rec->joined && !pthread_equal(rec->tid, self)) pending = true;
      }
    }
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace trx
