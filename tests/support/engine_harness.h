// Whole engine runs driven as the controller drives them, for the engine's tests: a fixture
// with a temporary source and destination, a notifier that records the end of a run and
// answers every error with "continue", a run object that prepares and starts a Tarvonix run,
// waits for its end and reads its totals, error lines and listing, and the request the tests
// start from.
//
// Header-only: the support library comes before the engine's on the test's link line, so the
// calls into the engine are compiled into the test binary that makes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drives/drive_table.h"
#include "engine/engine.h"
#include "engine/file_sys.h"
#include "engine/list_lines.h"
#include "engine/tarvonix.h"
#include "tests/support/temp_dir.h"

namespace trx::test {

// A test with a fresh temporary directory and the paths of a run's source and destination in
// it (neither is made). Base is ::testing::Test or ::testing::TestWithParam<Case>.
template <typename Base = ::testing::Test>
class RunDirsTest : public Base {
 protected:
  TempDir tmp;
  std::string src = tmp.Sub("src");
  std::string dst = tmp.Sub("dst");
};

// Records the end of a run and answers every error with "continue".
class EndWaiter : public RunNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  void PostNotify(uint32_t, NotifyKind kind) override {
    std::lock_guard<std::mutex> guard(lock);
    if (kind == NotifyKind::EndNotify) {
      ended = true;
      endedAt = Clock::now();
    }
    cond.notify_all();
  }
  bool SendNotify(uint32_t, NotifyKind kind, ErrConfirm* confirm) override {
    if (confirm != nullptr) confirm->result = ConfirmAnswer::kContinue;
    if (onSend) {
      std::lock_guard<std::mutex> guard(lock);
      onSend(kind);
    }
    return true;
  }
  bool WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return cond.wait_for(guard, limit, [this] { return ended; });
  }
  bool Ended() {
    std::lock_guard<std::mutex> guard(lock);
    return ended;
  }
  Clock::time_point EndedAt() {
    std::lock_guard<std::mutex> guard(lock);
    return endedAt;
  }

  // Set before the run starts: called for every sent notification (ListNotify, ConfirmNotify),
  // under the waiter's lock, so what it records may be read once WaitEnd has returned true.
  std::function<void(NotifyKind)> onSend;

 private:
  std::mutex lock;
  std::condition_variable cond;
  bool ended = false;
  Clock::time_point endedAt;
};

// One run of the engine with its own threads. A run still going when the object goes is
// aborted and waited for; EndRun is always called.
class EngineRun {
 public:
  explicit EngineRun(FileSys* fs = FileSys::Default()) : engine(fs, &drives) {}
  // A run whose drive table looks at another machine (a fake sysfs and mount table).
  EngineRun(FileSys* fs, DiskSources disks)
      : drives(std::move(disks), nullptr), engine(fs, &drives) {}
  ~EngineRun() {
    if (started && !waiter.Ended()) {
      engine.AbortRun(false);
      (void)waiter.WaitEnd(std::chrono::milliseconds(30000));
    }
    engine.EndRun();
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Prepares and starts r; false when either step refused (the reason is in Errors()).
  bool Start(RunRequest r, const std::vector<std::string>& sources,
             const std::vector<std::string>& dests, const std::vector<std::string>& includes = {},
             const std::vector<std::string>& excludes = {}) {
    r.notifyWnd = &waiter;
    if (!engine.PrepareRun(&r, sources, dests, includes, excludes)) return false;
    started = engine.StartRun(initial);
    return started;
  }
  bool WaitEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    return waiter.WaitEnd(limit);
  }
  // Start and WaitEnd: false when the run was refused or did not end in time.
  bool Run(const RunRequest& r, const std::vector<std::string>& sources,
           const std::vector<std::string>& dests, const std::vector<std::string>& includes = {},
           const std::vector<std::string>& excludes = {}) {
    return Start(r, sources, dests, includes, excludes) && WaitEnd();
  }

  RunStats Stats() const {
    RunStats stats;
    engine.GetStats(&stats, false);
    return stats;
  }
  RunTotals Totals() const { return Stats().total; }
  std::string Errors() const {
    std::string out;
    engine.Errors().CopyFrom(0, &out);
    return out;
  }
  // Drains the listing buffer: the lines written since the last drain ("" without one).
  std::string ListText() const {
    RunStats stats = Stats();
    std::string out;
    if (stats.listBuf != nullptr) stats.listBuf->Drain(&out);
    return out;
  }
  // Waits until pred(Stats()) holds or the run ends; true when it held.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    EndWaiter::Clock::time_point deadline = EndWaiter::Clock::now() + limit;
    while (EndWaiter::Clock::now() < deadline) {
      if (pred(Stats())) return true;
      if (waiter.Ended()) return pred(Stats());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // When set before Start, StartRun fills it with the run's first snapshot.
  RunStats* initial = nullptr;
  DriveTable drives{DiskSources{}, nullptr};
  Tarvonix engine;
  EndWaiter waiter;
  bool started = false;
};

// What a run left at its end, for tests that look only at that.
struct RunResult {
  bool started = false;
  bool ended = false;
  bool aborted = false;  // the run was stopped (a fatal error, AutoStop)
  RunTotals total;
  std::string errors;
};

// Runs r on fs to its end (a minute at most) and returns what it left.
inline RunResult RunToEnd(FileSys* fs, const RunRequest& r, const std::vector<std::string>& sources,
                          const std::vector<std::string>& dests,
                          const std::vector<std::string>& includes = {},
                          const std::vector<std::string>& excludes = {}) {
  EngineRun run(fs);
  RunResult out;
  out.started = run.Start(r, sources, dests, includes, excludes);
  if (out.started) out.ended = run.WaitEnd();
  out.aborted = run.engine.IsAborted();
  out.total = run.Totals();
  out.errors = run.Errors();
  return out;
}

// The request the engine tests start from: errors ignored, case-sensitive names, a ring of
// ringMiB MiB filled by 1 MiB requests, four in flight per file.
inline RunRequest BaseRequest(CopyMode mode, OverwriteRule rule, uint64_t flags = 0,
                              int64_t ringMiB = 17) {
  RunRequest r;
  r.errorPolicy = IgnoreErrors;
  r.mode = mode;
  r.overwrite = rule;
  r.flags = CF_CASE_SENSE | flags;
  r.bufSize = ringMiB * 1024 * 1024;
  r.maxOvlSize = 1024 * 1024;
  r.maxOvlNum = 4;
  return r;
}

}  // namespace trx::test
