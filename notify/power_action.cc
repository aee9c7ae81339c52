/*
 * Maps finish-action flag bits to a power kind, turns the kind into a systemctl argument list and
 * a message, and counts down before it. RunPowerCountdown works only through the CountdownClock
 * and OtherRunsProbe interfaces. On each tick it asks the probe, shows one line and then waits a
 * second. The clock's wait decides when a stop signal ends the count.
 */
#include "notify/power_action.h"

#include <cstdio>

#include "settings/jobs.h"

namespace trx {

PowerKind PowerKindFromFlags(int flags) {
  // The order sets priority: with both the standby and shutdown bits set, standby wins.
  if ((flags & kFinActStandby) != 0) return PowerKind::kStandby;
  if ((flags & kFinActHibernate) != 0) return PowerKind::kHibernate;
  if ((flags & kFinActShutdown) != 0) return PowerKind::kShutdown;
  return PowerKind::kNone;
}

std::vector<std::string> PowerCommand(PowerKind kind, bool force) {
  const char* verb = nullptr;
  switch (kind) {
    case PowerKind::kNone: return {};
    case PowerKind::kStandby: verb = "suspend"; break;
    case PowerKind::kHibernate: verb = "hibernate"; break;
    case PowerKind::kShutdown: verb = "poweroff"; break;
  }
  // The force option goes after the verb, giving for example systemctl poweroff
  // --check-inhibitors=no.
  std::vector<std::string> command = {"systemctl", verb};
  // Inhibitors are how applications refuse on Linux.
  if (force) command.emplace_back("--check-inhibitors=no");
  return command;
}

std::string_view PowerCountdownMessage(PowerKind kind) {
  switch (kind) {
    case PowerKind::kNone: return {};
    case PowerKind::kStandby: return "Entering standby mode.";
    case PowerKind::kHibernate: return "Entering hibernation mode.";
    case PowerKind::kShutdown: return "Shutting down";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

bool RunPowerCountdown(PowerKind kind, int seconds, CountdownClock* clock, OtherRunsProbe* others) {
  const std::string message(PowerCountdownMessage(kind));
  int remaining = seconds;
  for (;;) {
    if (others->OtherRunsActive()) {
      // The machine must not go down under another run: the count starts again once it ends.
      remaining = seconds;
      clock->Show(message + " (Waiting for another running Tarvonix...)");
    } else {
      // With seconds 3 the lines show 3, 2 and 1, one second apart, and the fourth tick returns
      // true. With seconds 0 or less it returns true at once, unless another run is active.
      if (remaining <= 0) return true;
      char left[48];
      // %2d pads a one-digit count with a space, so " 9sec" and "10sec" take the same width.
      std::snprintf(left, sizeof left, " (Auto executing will be done in %2dsec)", remaining);
      clock->Show(message + left);
      --remaining;
    }
    // A cancelled wait returns false even while the countdown is waiting for another run.
    if (!clock->WaitOneSecond()) return false;
  }
}

}  // namespace trx
