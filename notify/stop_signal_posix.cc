/*
 * Implements StopSignalWatch. It blocks SIGINT, SIGTERM and SIGHUP in the calling thread and takes
 * them one at a time with sigtimedwait. The constructor saves the previous mask, and the
 * destructor restores it only if the block succeeded. Wait measures its deadline on the monotonic
 * clock, so a change of wall-clock time does not move it.
 */
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "notify/stop_signal.h"

namespace trx {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

struct StopSignalWatch::SavedMask {
  sigset_t mask;
  bool valid = false;
};

StopSignalWatch::StopSignalWatch() : saved(std::make_unique<SavedMask>()) {
  const sigset_t set = StopSignals();
  saved->valid = pthread_sigmask(SIG_BLOCK, &set, &saved->mask) == 0;
}

StopSignalWatch::~StopSignalWatch() {
  if (saved->valid) pthread_sigmask(SIG_SETMASK, &saved->mask, nullptr);
}

bool StopSignalWatch::Wait(int ms) {
  if (stopped) return true;
  const sigset_t set = StopSignals();
  // A deadline, not a duration: a wait of 1000 ms broken by EINTR after 400 ms resumes with the
  // 600 ms left.
  const int64_t end = MonotonicMs() + ms;
  for (;;) {
    const int64_t left = end - MonotonicMs();
    timespec timeout{};
    // Once no time is left the timeout stays zero, which still takes a signal already pending but
    // does not wait.
    if (left > 0) {
      timeout.tv_sec = static_cast<time_t>(left / 1000);
      timeout.tv_nsec = static_cast<long>(left % 1000) * 1'000'000;
    }
    // A return of zero or more is the number of a taken stop signal. It is now consumed, so only
    // stopped records it.
    if (sigtimedwait(&set, nullptr, &timeout) >= 0) {
      stopped = true;
      return true;
    }
    // EAGAIN: the time is up; EINTR: another signal's handler ran, wait on.
    if (errno != EINTR || left <= 0) return false;
  }
}

}  // namespace trx
