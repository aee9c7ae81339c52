#include "foundation/wait_cond.h"

#include <cassert>
#include <chrono>

namespace trx {

WaitCond::~WaitCond() { UnInit(); }

void WaitCond::Init() {
  WaitCondLock guard(*this);
  valid = true;
}

void WaitCond::UnInit() {
  WaitCondLock guard(*this);
  valid = false;
}

bool WaitCond::IsValid() const {
  auto* self = const_cast<WaitCond*>(this);
  WaitCondLock guard(*self);
  return self->valid;
}

// The recursion is counted by hand, which the analysis cannot follow.
void WaitCond::Lock() NO_THREAD_SAFETY_ANALYSIS {
  const std::thread::id me = std::this_thread::get_id();
  // Only this thread ever stores its own id, so a match means it holds the lock already.
  if (owner.load(std::memory_order_relaxed) == me) {
    ++lockDepth;
    return;
  }
  lock.lock();
  owner.store(me, std::memory_order_relaxed);
  lockDepth = 1;
}

void WaitCond::UnLock() NO_THREAD_SAFETY_ANALYSIS {
  assert(lockDepth > 0 && "WaitCond::UnLock without Lock");
  if (--lockDepth > 0) return;
  // Taken before the unlock, delivered after it: a woken thread finds the lock free.
  bool all[kSets];
  uint32_t one[kSets];
  for (int i = 0; i < kSets; ++i) {
    all[i] = wakeAll[i];
    one[i] = wakeOne[i];
    wakeAll[i] = false;
    wakeOne[i] = 0;
  }
  owner.store(std::thread::id(), std::memory_order_relaxed);
  lock.unlock();
  // The object outlives every thread that uses it (its owner joins them before it goes), so
  // touching the conditions after the unlock is safe.
  for (int i = 0; i < kSets; ++i) {
    if (all[i]) {
      cond[i].notify_all();
    } else {
      for (uint32_t n = 0; n < one[i]; ++n) cond[i].notify_one();
    }
  }
}

void WaitCond::DeliverWakes() {
  for (int i = 0; i < kSets; ++i) {
    if (wakeAll[i]) {
      cond[i].notify_all();
    } else {
      for (uint32_t n = 0; n < wakeOne[i]; ++n) cond[i].notify_one();
    }
    wakeAll[i] = false;
    wakeOne[i] = 0;
  }
}

bool WaitCond::Wait(uint32_t ms, WaitSet set) {
  // The condition releases the mutex once; a deeper hold would stay locked while this thread
  // sleeps and no notifier could ever get in.
  assert(lockDepth == 1 && "WaitCond::Wait needs the lock held exactly once");
  // Wake-ups this thread noted go out now: it is about to give the lock up.
  DeliverWakes();
  std::unique_lock<std::mutex> held(lock, std::adopt_lock);
  const int which = static_cast<int>(set);
  ++waiters[which];
  int depth = lockDepth;
  lockDepth = 0;
  owner.store(std::thread::id(), std::memory_order_relaxed);
  bool woken = true;
  if (ms == kInfinite) {
    cond[which].wait(held);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    woken = cond[which].wait_until(held, deadline) == std::cv_status::no_timeout;
  }
  owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lockDepth = depth;
  --waiters[which];
  held.release();  // the caller keeps the lock it came with
  return woken;
}

void WaitCond::Notify(WaitSet set) {
  assert(lockDepth > 0 && "WaitCond::Notify needs the lock held");
  const int which = static_cast<int>(set);
  if (waiters[which] == 0) return;
  wakeAll[which] = true;
}

void WaitCond::NotifyOne(WaitSet set) {
  assert(lockDepth > 0 && "WaitCond::NotifyOne needs the lock held");
  const int which = static_cast<int>(set);
  // More single wake-ups than waiters would wake nobody more.
  if (wakeOne[which] < waiters[which]) ++wakeOne[which];
}

}  // namespace trx
