// The hand-over of one job at a time from the thread that needs it done (the reader) to the
// thread that serves it while otherwise idle (the writer):
//
//   reader                          writer
//   Post(job)       ---------->     ServeOne(run)   (between its own work and in its idle waits)
//   (work of its own)                 run(job)
//   Wait(...)       <----------       done
//
// Until the server has called EnableServer (and after DisableServer), Post returns false and the
// caller does the job itself. A job the server never took (it stopped answering, or the run was
// aborted) is withdrawn by Wait untouched; one already under way is always waited for, so the
// job is never written after Wait has returned.
//
// Thread contract: Post and Wait on the posting thread; ServeOne on the serving thread;
// EnableServer, DisableServer, ServerEnabled and Pending from any thread. The job belongs to the
// poster and stays valid until Wait has returned; the server touches it only between taking it
// and marking it done.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/run_control.h"
#include "foundation/wait_cond.h"

namespace trx {

template <typename Job>
class JobExchange {
 public:
  static constexpr uint32_t kWaitStepMs = 100;

  JobExchange() { cond.Init(); }
  ~JobExchange() { cond.UnInit(); }
  JobExchange(const JobExchange&) = delete;
  JobExchange& operator=(const JobExchange&) = delete;

  // The server answers from now on / no longer (a job still posted is withdrawn by Wait).
  void EnableServer() {
    WaitCondLock guard(cond);
    serverEnabled = true;
  }
  void DisableServer() {
    WaitCondLock guard(cond);
    serverEnabled = false;
    cond.Notify();
  }
  bool ServerEnabled() {
    WaitCondLock guard(cond);
    return serverEnabled;
  }

  // Hands job over. Returns false (nothing posted) when no server answers or a job is still
  // outstanding: the caller then does it itself.
  [[nodiscard]] bool Post(Job* posted) {
    WaitCondLock guard(cond);
    if (!serverEnabled || state != State::kIdle) return false;
    job = posted;
    state = State::kPosted;
    pending.store(true, std::memory_order_release);
    cond.Notify();
    return true;
  }

  // True when a posted job waits to be served (a cheap test between other work).
  bool Pending() const { return pending.load(std::memory_order_acquire); }

  // Takes the posted job, if any, runs run(Job*) on it outside the lock and marks it done.
  // Returns true when it served one.
  template <typename Run>
  bool ServeOne(Run&& run) {
    Job* taken = nullptr;
    {
      WaitCondLock guard(cond);
      if (state != State::kPosted) return false;
      state = State::kServing;
      pending.store(false, std::memory_order_release);
      taken = job;
    }
    run(taken);
    WaitCondLock guard(cond);
    state = State::kDone;
    cond.Notify();
    return true;
  }

  // Waits for the job in kWaitStepMs steps. True when it was run (its results are in the job);
  // false when it was withdrawn untouched because the run was aborted or the server stopped.
  bool Wait(const RunControl& control) {
    WaitCondLock guard(cond);
    for (;;) {
      if (state == State::kDone) {
        state = State::kIdle;
        job = nullptr;
        return true;
      }
      if (state == State::kPosted && (control.IsAborted() || !serverEnabled)) {
        state = State::kIdle;
        job = nullptr;
        pending.store(false, std::memory_order_release);
        return false;
      }
      cond.Wait(kWaitStepMs);
    }
  }

 private:
  enum class State : uint8_t { kIdle, kPosted, kServing, kDone };

  WaitCond cond;
  bool serverEnabled GUARDED_BY(cond) = false;
  State state GUARDED_BY(cond) = State::kIdle;
  Job* job GUARDED_BY(cond) = nullptr;
  std::atomic<bool> pending{false};  // state == kPosted, for Pending()
};

}  // namespace trx
