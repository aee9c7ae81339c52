// Automatic slow-down by I/O pressure: from the share of time tasks stalled on I/O in each poll
// interval, the speed level at which the run goes on.
//
// Levels: kAutoSlowTop (10) is no slow-down (background priority only); 9..1 are the levels of
// /speed=9..1 (10 % .. 95 % of the time idle). The loop starts at the top and moves one level
// at a time.
//
// The run's own I/O stalls too: a copy alone on a disk waits on its own reads and writes, so
// high pressure alone never lowers the level. After a few high samples the loop holds the run
// for one interval (a probe) and lowers the level only when the pressure stays high while the
// run does no I/O: then other tasks are stalling. A probe that finds the pressure gone shows it
// was the run's own: the level is raised instead, and for a while no probe is taken and every
// sample counts as calm. Below the top, a figure between the thresholds is probed too: a slowed
// run's own I/O can keep it there, and only a probe tells whether others still stall. A probe
// that finds the figure between the thresholds keeps the level. The level rises after several
// calm samples in a row; the gap between the two thresholds and the longer run of calm samples
// keep it from flapping.
//
// Pure: no clock, no files. The caller feeds one sample per interval and applies the result
// (a held run during a probe, else the level).
#pragma once

namespace trx {

inline constexpr int kAutoSlowTop = 10;

// One poll interval's pressure.
struct PressureSample {
  bool known = false;  // false: no figure could be read for this interval
  int stallPct = 0;    // 0..100: share of the interval in which some task stalled on I/O
};

// A copy alone on a disk can show up to 100 % on its own, so the high mark only decides when to
// look: the probe decides whether to lower.
struct AutoSlowTuning {
  int highPct = 40;        // at or above: pressure
  int calmPct = 15;        // at or below: calm
  int highToProbe = 2;     // samples in a row calling for a probe (high; below the top, not calm)
  int calmToRaise = 4;     // calm samples in a row before the level rises
  int quietAfterOwn = 40;  // samples without probes after a probe found the pressure our own
  int probeGap = 8;        // samples without probes after a probe that kept the level
};

enum class AutoSlowEvent {
  kNone,
  kProbeStarted,  // hold the run for the next interval
  kLowered,       // the probe saw other tasks stall
  kOwnPressure,   // the probe saw the pressure go: it was the run's own (the level may rise)
  kKept,          // the probe saw some pressure, or high pressure at the lowest level
  kRaised,        // calm long enough
};

struct AutoSlowStep {
  AutoSlowEvent event = AutoSlowEvent::kNone;
  int level = kAutoSlowTop;  // the level after this step
  bool hold = false;         // hold the run during the next interval
};

class AutoSlowLoop {
 public:
  explicit AutoSlowLoop(AutoSlowTuning tuning = AutoSlowTuning()) : tune(tuning) {}

  // Takes the sample of the interval that has just ended and says what to do next.
  AutoSlowStep Next(PressureSample sample);

  int Level() const { return level; }
  bool Holding() const { return probing; }

 private:
  AutoSlowStep Step(AutoSlowEvent event) const { return {event, level, probing}; }

  AutoSlowTuning tune;
  int level = kAutoSlowTop;
  bool probing = false;
  int highRun = 0;
  int calmRun = 0;
  int ownQuiet = 0;    // samples left in which every figure counts as calm
  int noProbeFor = 0;  // samples left before the next probe
};

}  // namespace trx
