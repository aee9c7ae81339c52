// The pieces tests of the engine's run machinery share: the control words, a fatal-error
// recorder that aborts as the engine does, and a fake clock whose sleeps only advance time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run_control.h"
#include "engine/speed_control.h"

namespace trx::test {

// Records fatal lines and sets the abort flag, like the engine's report.
class RecordingFatal : public FatalReporter {
 public:
  explicit RecordingFatal(std::atomic<int32_t>* abortFlag) : abort(abortFlag) {}
  void ReportFatal(std::string_view message) override {
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(message);
    abort->store(1);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }

 private:
  std::atomic<int32_t>* abort;
  std::mutex lock;
  std::vector<std::string> lines;
};

// Time that moves only when asked to or when someone sleeps. onSleep (optional) runs after
// each sleep with the number of sleeps so far.
class FakeClock : public RunClock {
 public:
  uint64_t NowMs() override { return now.load(); }
  void SleepMs(uint32_t ms) override {
    now.fetch_add(ms);
    slept.fetch_add(ms);
    int n = ++sleeps;
    if (onSleep) onSleep(n);
  }
  void Advance(uint64_t ms) { now.fetch_add(ms); }

  std::atomic<uint64_t> now{1000000};
  std::atomic<uint64_t> slept{0};
  std::atomic<int> sleeps{0};
  std::function<void(int)> onSleep;
};

// The engine's control words with a RunControl and SpeedControl over them.
struct ControlSet {
  explicit ControlSet(RunClock* clock = nullptr)
      : control(abortFlag, waitLv, lowIo, clock, &fatal), speed(control) {}

  std::atomic<int32_t> abortFlag{0};
  std::atomic<int32_t> waitLv{0};
  std::atomic<bool> lowIo{false};
  RecordingFatal fatal{&abortFlag};
  RunControl control;
  SpeedControl speed;
};

}  // namespace trx::test
