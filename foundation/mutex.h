// Mutex and MutexLock: std::mutex and its scoped guard with lock annotations, so that clang's
// thread-safety analysis can check the members each lock guards (libstdc++'s own carry none).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/thread_annotations.h"

namespace trx {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }

  // The underlying mutex, for std::condition_variable waits (see MutexLock::WaitFor).
  std::mutex& Native() RETURN_CAPABILITY(this) { return mu; }

 private:
  std::mutex mu;
};

// Holds a Mutex for a scope; Unlock / Lock let a stretch in the middle run without it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mu(mutex) { mu.Lock(); }
  ~MutexLock() RELEASE() {
    if (held) mu.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held = false;
    mu.Unlock();
  }
  void Lock() ACQUIRE() {
    mu.Lock();
    held = true;
  }

  // Waits on cond for at most timeout: the wait gives the lock up while sleeping and holds it
  // again on return, as for any condition variable. Returns false on time-out.
  template <typename Rep, typename Period>
  bool WaitFor(std::condition_variable& cond, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> native(mu.Native(), std::adopt_lock);
    const bool woken = cond.wait_for(native, timeout) == std::cv_status::no_timeout;
    native.release();  // this guard still owns the lock
    return woken;
  }
  // Waits on cond until notified (or spuriously woken).
  void Wait(std::condition_variable& cond) {
    std::unique_lock<std::mutex> native(mu.Native(), std::adopt_lock);
    cond.wait(native);
    native.release();
  }

 private:
  Mutex& mu;
  bool held = true;
};

}  // namespace trx
