// Waiting on conditions instead of the clock: a test polls what it needs to see, and the
// deadline only keeps a broken test from hanging. On a loaded machine (or under a sanitizer)
// the condition simply takes longer to come true; nothing fails for being slow.
#pragma once

#include <chrono>
#include <thread>

namespace trx::test {

// Long enough for any condition a working test waits for on a loaded 2-core machine.
inline constexpr std::chrono::milliseconds kSafetyDeadline{120000};

// Polls pred until it holds; false when the deadline passed first.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = kSafetyDeadline) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// This thread's kernel id, for ThreadAsleep.
int ThisThreadTid();

// True when thread tid of this process is blocked in an interruptible sleep (a futex, a
// condition variable, a poll): it has reached its wait and is not just descheduled.
bool ThreadAsleep(int tid);

// True when every thread of this process but the caller is blocked as ThreadAsleep says:
// each has reached whatever it waits on.
bool OtherThreadsAsleep();

}  // namespace trx::test
