#include "frontend/auto_slow.h"

namespace trx {

AutoSlowStep AutoSlowLoop::Next(PressureSample sample) {
  if (quiet > 0) --quiet;
  if (!sample.known) {
    // A gap in the figures decides nothing: start counting again.
    highRun = calmRun = 0;
    probing = false;
    return Step(AutoSlowEvent::kNone);
  }
  if (probing) {
    probing = false;
    highRun = calmRun = 0;
    if (sample.stallPct >= tune.highPct) {
      --level;
      return Step(AutoSlowEvent::kLowered);
    }
    quiet = tune.quietAfterOwn;
    if (level < kAutoSlowTop) ++level;
    return Step(AutoSlowEvent::kOwnPressure);
  }
  if (quiet > 0 || sample.stallPct <= tune.calmPct) {
    highRun = 0;
    if (++calmRun >= tune.calmToRaise && level < kAutoSlowTop) {
      calmRun = 0;
      ++level;
      return Step(AutoSlowEvent::kRaised);
    }
    return Step(AutoSlowEvent::kNone);
  }
  calmRun = 0;
  if (sample.stallPct < tune.highPct) {
    highRun = 0;
    return Step(AutoSlowEvent::kNone);
  }
  // At the lowest level there is nothing to give up: no probe.
  if (++highRun >= tune.highToProbe && level > 1) {
    highRun = 0;
    probing = true;
    return Step(AutoSlowEvent::kProbeStarted);
  }
  return Step(AutoSlowEvent::kNone);
}

}  // namespace trx
