/*
 * Implements the system clock, the thread roles and the suspend gate. Suspend and Resume change
 * the suspended flag under gateLock, and Resume measures the held time on the run's clock before
 * waking all waiters. PassSuspendGate holds only threads whose thread-local role is gated, and
 * returns the time they were held so that callers can leave it out of their own timing.
 */
#include "engine/run_control.h"

#include <chrono>
#include <string>
#include <thread>

#include "foundation/tick.h"
#include "foundation/trace.h"

namespace trx {
namespace {

class SystemClock : public RunClock {
 public:
  uint64_t NowMs() override { return Tick64(); }
  void SleepMs(uint32_t ms) override {
    if (ms == 0) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// Each thread has its own copy, so gating follows the role that the thread set for itself; a
// thread that never sets a role is never held.
thread_local ThreadRole thisThreadRole = ThreadRole::kOther;

constexpr auto kGateStep = std::chrono::milliseconds(250);

}  // namespace

RunClock* RunClock::System() {
  static SystemClock clock;
  return &clock;
}

bool IsGatedRole(ThreadRole role) {
  switch (role) {
    case ThreadRole::kReader:
    case ThreadRole::kWriter:
    case ThreadRole::kDeleter:
    case ThreadRole::kSrcDigest:
    case ThreadRole::kDstDigest:
    case ThreadRole::kReadBack:
    case ThreadRole::kTestGen: return true;
    default: return false;
  }
}

ThreadRole ThisThreadRole() { return thisThreadRole; }
void SetThisThreadRole(ThreadRole role) { thisThreadRole = role; }

RunControl::RunControl(const std::atomic<int32_t>& abortWord, const std::atomic<int32_t>& levelWord,
                       const std::atomic<bool>& lowIoWord, RunClock* runClock,
                       FatalReporter* fatalReporter)
    : abortFlag(abortWord),
      waitLv(levelWord),
      lowIo(lowIoWord),
      clock(runClock != nullptr ? runClock : RunClock::System()),
      fatal(fatalReporter) {}

void RunControl::ReportFatal(std::string_view message) {
  Trace("fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  if (fatal != nullptr) fatal->ReportFatal(message);
}

bool RunControl::Suspend() {
  MutexLock guard(gateLock);
  if (suspended.load(std::memory_order_relaxed)) return false;
  suspendTick = clock->NowMs();
  suspended.store(true, std::memory_order_relaxed);
  return true;
}

uint64_t RunControl::Resume() {
  uint64_t held = 0;
  {
    MutexLock guard(gateLock);
    if (!suspended.load(std::memory_order_relaxed)) return 0;
    uint64_t now = clock->NowMs();
    // Guards against a clock reading earlier than the suspend tick, which would wrap the unsigned
    // difference.
    held = now > suspendTick ? now - suspendTick : 0;
    suspended.store(false, std::memory_order_relaxed);
  }
  gateCond.notify_all();
  return held;
}

uint64_t RunControl::PassSuspendGate() {
  // This check takes no lock, so ungated or unsuspended threads never contend for gateLock; if a
  // resume lands before the lock is taken, the loop's own check catches it.
  if (!suspended.load(std::memory_order_relaxed) || !IsGatedRole(thisThreadRole)) return 0;
  uint64_t start = clock->NowMs();
  MutexLock guard(gateLock);
  // The real condition variable wait (not the injectable clock) so that a resume wakes at
  // once; the steps bound how long an abort goes unnoticed.
  while (suspended.load(std::memory_order_relaxed) && !IsAborted()) {
    (void)guard.WaitFor(gateCond, kGateStep);
  }
  guard.Unlock();
  uint64_t now = clock->NowMs();
  return now > start ? now - start : 0;
}

void RunControl::WakeGate() {
  { MutexLock guard(gateLock); }
  gateCond.notify_all();
}

}  // namespace trx
