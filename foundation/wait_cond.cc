#include "foundation/wait_cond.h"

#include <cassert>
#include <chrono>

namespace trx {

WaitCond::~WaitCond() { UnInit(); }

void WaitCond::Init() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  valid = true;
}

void WaitCond::UnInit() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  valid = false;
}

bool WaitCond::IsValid() const {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return valid;
}

void WaitCond::Lock() {
  lock.lock();
  ++lockDepth;
}

void WaitCond::UnLock() {
  assert(lockDepth > 0 && "WaitCond::UnLock without Lock");
  --lockDepth;
  lock.unlock();
}

bool WaitCond::Wait(uint32_t ms, WaitSet set) {
  // condition_variable_any releases the mutex once; a deeper hold would stay locked while
  // this thread sleeps and no notifier could ever get in.
  assert(lockDepth == 1 && "WaitCond::Wait needs the lock held exactly once");
  std::unique_lock<std::recursive_mutex> held(lock, std::adopt_lock);
  const int which = static_cast<int>(set);
  ++waiters[which];
  int depth = lockDepth;
  lockDepth = 0;
  bool woken = true;
  if (ms == kInfinite) {
    cond[which].wait(held);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    woken = cond[which].wait_until(held, deadline) == std::cv_status::no_timeout;
  }
  lockDepth = depth;
  --waiters[which];
  held.release();  // the caller keeps the lock it came with
  return woken;
}

void WaitCond::Notify(WaitSet set) {
  assert(lockDepth > 0 && "WaitCond::Notify needs the lock held");
  const int which = static_cast<int>(set);
  if (waiters[which] == 0) return;
  cond[which].notify_all();
}

void WaitCond::NotifyOne(WaitSet set) {
  assert(lockDepth > 0 && "WaitCond::NotifyOne needs the lock held");
  const int which = static_cast<int>(set);
  if (waiters[which] == 0) return;
  cond[which].notify_one();
}

}  // namespace trx
