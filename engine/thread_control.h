// The run's threads: started with 8 MiB stacks, held at a start gate until the run is set up,
// counted while they run, suspended through the cooperative gate of RunControl, and joined in
// a fixed order when the walk ends. A thread is never killed: an abort sets the flag, wakes
// the waits, and the thread returns by itself.
//
// Thread contract: Start, OpenStartGate, CancelStart, JoinAll and the destructor are called by
// the controller's thread. CloseWorkThreads is called by the reader (or deleter) thread.
// Join may be called from any thread but never for the caller's own role. The queries may be
// called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "foundation/mutex.h"
#include "foundation/sys_err.h"

namespace trx {

// A queue served by worker threads (the open queue, the delete queue), as CloseWorkThreads
// sees it.
class WorkerQueue {
 public:
  virtual ~WorkerQueue() = default;
  // Waits in bounded steps until every queued job is done, or the run is aborted.
  virtual void WaitIdle() = 0;
  // Clears the workers' run switch and wakes them, so that each returns once it is idle.
  virtual void StopWorkers() = 0;
};

// Stack size of every engine thread: deep trees are walked with explicit stacks, but the
// rest of the engine may still nest calls.
inline constexpr size_t kEngineThreadStack = 8u << 20;

class RunThreads {
 public:
  // control and speed must outlive this object.
  RunThreads(RunControl& control, SpeedControl& speed);
  // Cancels a start gate still closed and joins every thread. REQUIRES: the threads can end
  // (the run is aborted or their work is done).
  ~RunThreads();
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  // Creates a thread (an 8 MiB stack; open and delete workers 2 MiB) that waits at the start gate,
  // then runs body with its role set, its speed record reset for volFlags and the running count
  // raised. Returns false with *err (nothing started) when the system refuses the thread.
  [[nodiscard]] bool Start(ThreadRole role, uint32_t volFlags, std::function<void()> body,
                           SysErr* err = nullptr);

  // The processors the run's threads bind themselves to when they start: the reader and the
  // deleter to first, the writer to second (or to first when second is -1); -1 leaves a
  // thread unbound. A binding the system refuses changes nothing else.
  void SetProcessors(int first, int second);

  // Lets every started thread (and every one started later) run its body.
  void OpenStartGate();
  // Lets the threads still at the gate return without running their bodies (a start-up that
  // failed half-way).
  void CancelStart();

  // Threads whose body is running now.
  int RunningCount() const { return running.load(std::memory_order_relaxed); }
  // Threads of role started and not yet joined.
  int Count(ThreadRole role) const;

  // Suspends the run: false (no effect) when there is neither a reader, deleter nor writer,
  // or the run is already suspended.
  bool SuspendRun();
  // Resumes it; returns the milliseconds it was suspended (0 when it was not).
  uint64_t ResumeRun();

  // Joins every thread of role, waiting in 1 s steps (traced when one is late) until each
  // has returned. The caller's own thread is skipped.
  void Join(ThreadRole role);

  // The reader's (or deleter's) end of the walk: joins the writer, the source-digest and the
  // destination-digest threads; then waits until the open queue has no pending job (or the
  // run is aborted), stops its workers and joins them; then the same for the delete queue.
  // Either queue may be null.
  void CloseWorkThreads(WorkerQueue* openQueue, WorkerQueue* deleteQueue);

  // Joins every remaining thread (cancelling the start gate if it was never opened).
  void JoinAll();

 private:
  struct ThreadRec;
  static void* ThreadMain(void* arg);
  void RunBody(ThreadRec* rec);
  // Waits at the start gate. Returns true when the body may run.
  bool WaitStartGate();
  void JoinRec(ThreadRec* rec);
  // Binds the calling thread of role to its processor, if it has one.
  void BindToProcessor(ThreadRole role) const;

  RunControl& control;
  SpeedControl& speed;
  std::atomic<int> running{0};
  std::atomic<int> firstCpu{-1};
  std::atomic<int> secondCpu{-1};

  enum class GateState { kClosed, kOpen, kCancelled };
  Mutex gateLock;
  std::condition_variable gateCond;
  GateState gate GUARDED_BY(gateLock) = GateState::kClosed;

  mutable Mutex threadsLock;
  std::vector<std::unique_ptr<ThreadRec>> threads GUARDED_BY(threadsLock);
};

}  // namespace trx
