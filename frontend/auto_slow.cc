#include "frontend/auto_slow.h"

namespace trx {

AutoSlowStep AutoSlowLoop::Next(PressureSample sample) {
  if (ownQuiet > 0) --ownQuiet;
  if (noProbeFor > 0) --noProbeFor;
  if (!sample.known) {
    // A gap in the figures decides nothing: start counting again.
    highRun = calmRun = 0;
    probing = false;
    return Step(AutoSlowEvent::kNone);
  }
  if (probing) {
    probing = false;
    highRun = calmRun = 0;
    if (sample.stallPct >= tune.highPct && level > 1) {
      --level;
      return Step(AutoSlowEvent::kLowered);
    }
    if (sample.stallPct <= tune.calmPct) {
      ownQuiet = noProbeFor = tune.quietAfterOwn;
      if (level < kAutoSlowTop) ++level;
      return Step(AutoSlowEvent::kOwnPressure);
    }
    noProbeFor = tune.probeGap;
    return Step(AutoSlowEvent::kKept);
  }
  if (ownQuiet > 0 || sample.stallPct <= tune.calmPct) {
    highRun = 0;
    if (++calmRun >= tune.calmToRaise && level < kAutoSlowTop) {
      calmRun = 0;
      ++level;
      return Step(AutoSlowEvent::kRaised);
    }
    return Step(AutoSlowEvent::kNone);
  }
  calmRun = 0;
  // At the top only high pressure is worth a look; below it, anything but calm may be the
  // slowed run's own.
  if (sample.stallPct < tune.highPct && level == kAutoSlowTop) {
    highRun = 0;
    return Step(AutoSlowEvent::kNone);
  }
  if (++highRun >= tune.highToProbe && noProbeFor == 0) {
    highRun = 0;
    probing = true;
    return Step(AutoSlowEvent::kProbeStarted);
  }
  return Step(AutoSlowEvent::kNone);
}

}  // namespace trx
