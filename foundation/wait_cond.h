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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/thread_annotations.h"

namespace trx {

// Which waiters a Wait joins and a Notify wakes. Most objects use kMain only. A queue whose
// workers and owner wait for different things puts the owner in kOwner: work arriving then
// wakes workers only, and work finished wakes the owner only.
enum class WaitSet : uint8_t { kMain = 0, kOwner = 1 };

class CAPABILITY("mutex") WaitCond {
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
  void Lock() ACQUIRE();
  void UnLock() RELEASE();

  // Atomically releases the lock, sleeps until Notify or until ms milliseconds have passed
  // (kInfinite: no time-out), and re-acquires the lock. Returns false on time-out (Wait(0) with
  // nothing notified returns false at once), true when woken (possibly spuriously).
  // The lock must be held exactly once (a deeper hold is caught by an assertion).
  bool Wait(uint32_t ms, WaitSet set = WaitSet::kMain) REQUIRES(this);

  // Wakes every thread currently in Wait on this object (in the given set); nothing when none
  // waits (a later Wait is not affected). The wake-up is delivered when the caller releases
  // the lock (or enters Wait), so the woken thread does not run straight into the held lock.
  void Notify(WaitSet set = WaitSet::kMain) REQUIRES(this);
  // Wakes one thread currently in Wait in the set, if any. Only where those waiters are all
  // alike (any of them can take the work that arrived); otherwise use Notify.
  void NotifyOne(WaitSet set = WaitSet::kMain) REQUIRES(this);

 private:
  static constexpr int kSets = 2;
  // Hands the wake-ups noted by Notify / NotifyOne to the system.
  void DeliverWakes() REQUIRES(this);

  // A plain mutex with the recursion counted here: the condition variables then need no
  // lock of their own, and each hand-over costs a fraction of the system calls.
  std::mutex lock;
  std::atomic<std::thread::id> owner{};  // the thread holding lock, if any
  std::condition_variable cond[kSets];
  uint32_t waiters[kSets] GUARDED_BY(this) = {};  // threads inside Wait, per set
  uint32_t wakeOne[kSets] GUARDED_BY(this) = {};  // single wake-ups noted, not yet delivered
  bool wakeAll[kSets] GUARDED_BY(this) = {};      // a wake-all noted, not yet delivered
  int lockDepth GUARDED_BY(this) = 0;             // recursion depth of the holder
  bool valid GUARDED_BY(this) = false;
};

// Holds a WaitCond's lock for a scope.
class SCOPED_CAPABILITY WaitCondLock {
 public:
  explicit WaitCondLock(WaitCond& waitCond) ACQUIRE(waitCond) : held(waitCond) { held.Lock(); }
  ~WaitCondLock() RELEASE() { held.UnLock(); }
  WaitCondLock(const WaitCondLock&) = delete;
  WaitCondLock& operator=(const WaitCondLock&) = delete;

 private:
  WaitCond& held;
};

}  // namespace trx
