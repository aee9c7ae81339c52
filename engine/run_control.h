// The control words every engine thread consults: the abort flag, the speed words, the
// cooperative suspend gate, the clock, and the report of fatal internal errors.
//
// The engine object owns the words themselves (they outlive a run); RunControl only refers to
// them, so the controller writes them exactly as before and every thread reads them through
// this object without a lock (relaxed atomics: each word is read on its own).
//
// Suspending is cooperative: SuspendRun closes a gate that the gated threads (reader, writer,
// deleter, digest threads, test generator) pass at every speed wait and every bounded wait of
// the pipeline. A thread is held after its current I/O, never stopped by a signal. Open and
// delete workers are never gated; they run until they block on their own queues.
//
// Thread contract: every method may be called from any thread at any time unless it says
// otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string_view>

#include "engine/engine.h"
#include "foundation/mutex.h"

namespace trx {

// Milliseconds and sleeping, replaceable so that tests of the speed control need not wait.
class RunClock {
 public:
  virtual ~RunClock() = default;
  // Milliseconds of a monotonic clock.
  virtual uint64_t NowMs() = 0;
  // Sleeps about ms milliseconds (0: yields).
  virtual void SleepMs(uint32_t ms) = 0;
  // The real monotonic clock; process-wide, never deleted.
  static RunClock* System();
};

// Where the machinery reports an inconsistency between the engine's threads. The engine
// records the line as a fatal error (which sets the abort flag).
class FatalReporter {
 public:
  virtual ~FatalReporter() = default;
  // Records message as a fatal error line without system text and aborts the run.
  virtual void ReportFatal(std::string_view message) = 0;
};

// What an engine thread does; decides whether the suspend gate holds it.
enum class ThreadRole : uint8_t {
  kOther = 0,  // not an engine thread (the controller, tests): never gated
  kReader,
  kWriter,
  kDeleter,
  kSrcDigest,
  kDstDigest,
  kOpenWorker,
  kDeleteWorker,
  kTestGen,
  kFlush,     // early write-back of the writer's cached writes
  kReadBack,  // reads back what the writer wrote, beside the writes
};
inline constexpr int kThreadRoleCount = 11;

// True for the roles SuspendRun holds.
bool IsGatedRole(ThreadRole role);

// The calling thread's role (kOther until set). Set by the thread start-up of RunThreads;
// tests may set it for their own threads.
ThreadRole ThisThreadRole();
void SetThisThreadRole(ThreadRole role);

class RunControl {
 public:
  // The words are not owned and must outlive this object. clock and fatal may be null
  // (the system clock; fatal errors only set nothing and are traced).
  RunControl(const std::atomic<int32_t>& abortFlag, const std::atomic<int32_t>& waitLv,
             const std::atomic<bool>& lowIo, RunClock* clock = nullptr,
             FatalReporter* fatal = nullptr);
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  bool IsAborted() const { return abortFlag.load(std::memory_order_relaxed) != 0; }
  int32_t WaitLevel() const { return waitLv.load(std::memory_order_relaxed); }
  bool LowIo() const { return lowIo.load(std::memory_order_relaxed); }
  RunClock& Clock() const { return *clock; }

  // Records a fatal internal error through the engine's report (the run is then aborted).
  void ReportFatal(std::string_view message);

  // Closes the suspend gate and records the suspend tick. Returns false (nothing changed)
  // when the run is already suspended.
  bool Suspend();
  // Opens the gate. Returns the milliseconds the run was suspended (the controller moves the
  // start tick forward by them); 0 when it was not suspended.
  uint64_t Resume();
  bool IsSuspended() const { return suspended.load(std::memory_order_relaxed); }

  // Holds the calling thread while the run is suspended, when its role is gated, in 250 ms
  // steps that re-check the abort flag. Returns the milliseconds it was held (0 at once when
  // not suspended, not gated, or aborted).
  // REQUIRES: the caller holds no engine lock (a held thread would block the others).
  uint64_t PassSuspendGate();

  // Wakes every thread held at the gate so that it re-checks the abort flag now.
  void WakeGate();

 private:
  const std::atomic<int32_t>& abortFlag;
  const std::atomic<int32_t>& waitLv;
  const std::atomic<bool>& lowIo;
  RunClock* clock;
  FatalReporter* fatal;

  std::atomic<bool> suspended{false};
  Mutex gateLock;
  std::condition_variable gateCond;
  uint64_t suspendTick GUARDED_BY(gateLock) = 0;
};

}  // namespace trx
