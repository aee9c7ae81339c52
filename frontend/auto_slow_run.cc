// The controller's side of the automatic slow-down: the pressure figures fed to the loop on
// the poll timer, and the loop's level as an engine level.
#include "engine/speed_control.h"
#include "foundation/tick.h"
#include "foundation/trace.h"
#include "frontend/console_out.h"
#include "frontend/main_dlg.h"

namespace trx {

void TMainDlg::StartAutoSlow() {
  autoSlow = AutoSlowLoop();
  std::string problem;
  autoSlowByPressure = ioPressure.Open(settings.io_pressure_file, Tick64(), &problem);
  if (autoSlowByPressure) return;
  // Without the figures the run slows down as it always did: background priority only.
  std::string line = "Automatic slow-down: no I/O pressure figures (" + problem +
                     "); the run goes on at background priority";
  Trace("%s\n", line.c_str());
  WriteErrorLine(line);
}

void TMainDlg::AutoSlowProbeSettled() {
  if (!autoSlowByPressure || !autoSlow.Holding() || form.speedLevel != kSpeedAutoSlow) return;
  // The stall of the first quarter second is the run's own I/O draining: not counted.
  ioPressure.Sample(Tick64());
}

int32_t TMainDlg::AutoSlowWaitLevel(bool fromTimer) {
  if (!autoSlowByPressure) return 1;
  if (fromTimer) {
    PressureSample sample = ioPressure.Sample(Tick64());
    int before = autoSlow.Level();
    AutoSlowStep step = autoSlow.Next(sample);
    switch (step.event) {
      case AutoSlowEvent::kNone: break;
      case AutoSlowEvent::kProbeStarted:
        Trace("Auto slow-down: I/O pressure %d%% at level %d; holding the run to measure it\n",
              sample.stallPct, before);
        break;
      case AutoSlowEvent::kLowered:
        Trace("Auto slow-down: I/O pressure %d%% while held; level %d -> %d\n", sample.stallPct,
              before, step.level);
        break;
      case AutoSlowEvent::kOwnPressure:
        if (step.level == before) {
          Trace("Auto slow-down: I/O pressure %d%% while held, the run's own; level %d kept\n",
                sample.stallPct, before);
        } else {
          Trace("Auto slow-down: I/O pressure %d%% while held, the run's own; level %d -> %d\n",
                sample.stallPct, before, step.level);
        }
        break;
      case AutoSlowEvent::kKept:
        Trace("Auto slow-down: I/O pressure %d%% while held; level %d kept\n", sample.stallPct,
              before);
        break;
      case AutoSlowEvent::kRaised:
        Trace("Auto slow-down: I/O pressure %d%%; level %d -> %d\n", sample.stallPct, before,
              step.level);
        break;
    }
  }
  if (autoSlow.Holding()) return kSpeedHeld;
  return WaitLevelForSpeed(autoSlow.Level());
}

}  // namespace trx
