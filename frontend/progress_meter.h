// The progress of a copy run on the console's status line: the share done and the time left,
// once the run's totals are known (after the estimate pass, or once the reader has read every
// source and only writing is left).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "engine/engine.h"

namespace trx {

// What is done and what there is to do, in bytes, or in files when the run moves no bytes.
struct ProgressFigures {
  bool known = false;  // false: no totals yet, nothing to show
  bool inBytes = true;
  int64_t done = 0;
  int64_t total = 0;
};

// The figures of a snapshot of a run that writes (not of the delete, verify or test modes, nor
// of a listing). The writer's counters against the estimate pass's or, once the walk is done,
// against the reader's final ones.
ProgressFigures ProgressOf(const RunStats& stats);

// The rate over the samples of the last few seconds: smooth enough for the time left not to
// jump with every status update, recent enough to follow a change of speed.
class RateWindow {
 public:
  static constexpr uint64_t kWindowMs = 5000;
  // The shortest span a rate is taken over.
  static constexpr uint64_t kMinSpanMs = 1000;

  // A sample: run time in ms (never going back) and the amount done by then.
  void Add(uint64_t ms, int64_t done);
  void Clear() { samples.clear(); }
  // Units per second over the window; false while the window spans less than kMinSpanMs or
  // nothing moved in it.
  bool PerSecond(double* rate) const;

 private:
  struct Sample {
    uint64_t ms;
    int64_t done;
  };
  std::deque<Sample> samples;
};

// "h:mm:ss".
std::string FormatEta(uint64_t seconds);
// " 42% (12.5 / 30.0 MiB)  ETA 0:01:23"; etaSeconds < 0 leaves the ETA out.
std::string FormatProgressLine(int percent, const ProgressFigures& figures, int64_t etaSeconds);

// One run's progress line, from snapshot to snapshot. The share shown never goes down and
// stays below 100 % until the run has completed.
class ProgressMeter {
 public:
  // The line for a snapshot of the running run; empty while the totals are not known or the
  // run is younger than kQuietMs (a short run flashes no line).
  std::string Update(const RunStats& stats);
  // The line of a completed run ("100%"); empty when no line has been shown.
  std::string Completed() const;
  bool Shown() const { return shownPercent >= 0; }
  void Reset();

  static constexpr uint32_t kQuietMs = 1000;

 private:
  RateWindow window;
  bool windowInBytes = true;
  int shownPercent = -1;
  ProgressFigures last;
};

}  // namespace trx
