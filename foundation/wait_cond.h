// WaitCond: a lock plus a condition on which any number of threads sleep, with a time-out,
// until another thread wakes all of them. The hand-over primitive of the engine's threads.
//
// The lock is recursive, but Wait must be called with it held exactly once (a deeper hold would
// stay held while sleeping and block every notifier). Wake-ups go to all waiters; spurious
// wake-ups are possible, so callers re-check their state in a loop:
//
//   WaitCondLock guard(cond);
//   while (!ready && !aborted) cond.Wait(250);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace trx {

class WaitCond {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

  WaitCond() = default;
  ~WaitCond();  // Runs UnInit. REQUIRES: no thread waits or holds the lock.
  WaitCond(const WaitCond&) = delete;
  WaitCond& operator=(const WaitCond&) = delete;

  // Marks the object valid / not valid. Informational for the owner, which calls Init at the
  // start of each run; Lock/Wait/Notify work regardless. (The waiter count is exact at all
  // times, so Init leaves it alone: a thread still waiting keeps being woken.)
  void Init();
  void UnInit();
  bool IsValid() const;

  // Enter and leave the lock (recursive).
  void Lock();
  void UnLock();

  // Atomically releases the lock, sleeps until Notify or until ms milliseconds have passed
  // (kInfinite: no time-out), and re-acquires the lock. Returns false on time-out (Wait(0) with
  // nothing notified returns false at once), true when woken (possibly spuriously).
  // REQUIRES: the lock held exactly once by the caller.
  bool Wait(uint32_t ms);

  // Wakes every thread currently in Wait on this object; nothing when none waits (a later Wait
  // is not affected). REQUIRES: the lock held by the caller.
  void Notify();

 private:
  mutable std::recursive_mutex lock;
  std::condition_variable_any cond;
  uint32_t waiters = 0;    // threads inside Wait; guarded by lock
  int lockDepth = 0;       // recursion depth of the holder; guarded by lock
  bool valid = false;      // guarded by lock
};

// Holds a WaitCond's lock for a scope.
class WaitCondLock {
 public:
  explicit WaitCondLock(WaitCond& waitCond) : held(waitCond) { held.Lock(); }
  ~WaitCondLock() { held.UnLock(); }
  WaitCondLock(const WaitCondLock&) = delete;
  WaitCondLock& operator=(const WaitCondLock&) = delete;

 private:
  WaitCond& held;
};

}  // namespace trx
