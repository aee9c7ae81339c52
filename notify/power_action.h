// The power action of a finish action: which one the flag bits choose, the command that
// performs it, and the countdown before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trx {

enum class PowerKind { kNone, kStandby, kHibernate, kShutdown };

// The power action the flag bits choose (the first of standby, hibernate, shutdown set).
PowerKind PowerKindFromFlags(int flags);

// The command that performs kind: "systemctl suspend|hibernate|poweroff", with
// "--check-inhibitors=no" when force. Empty for kNone.
std::vector<std::string> PowerCommand(PowerKind kind, bool force);

// The countdown's message for kind: "Entering standby mode." and the like.
std::string_view PowerCountdownMessage(PowerKind kind);

// Whether other runs of the program are active, asked each second of the countdown.
class OtherRunsProbe {
 public:
  virtual ~OtherRunsProbe() = default;
  virtual bool OtherRunsActive() = 0;
};

// The answer where no other run can be known (no shared block).
class NoOtherRunsKnown : public OtherRunsProbe {
 public:
  bool OtherRunsActive() override { return false; }
};

// The countdown's time and its way out.
class CountdownClock {
 public:
  virtual ~CountdownClock() = default;
  // Waits one second. false when a stop signal cancelled the countdown.
  virtual bool WaitOneSecond() = 0;
  // Shows the countdown's current line, in place of the one before.
  virtual void Show(std::string_view line) = 0;
};

// Counts seconds down before kind: each second the line shows the seconds left; while another
// run is active the count starts again from seconds. Returns true once the count has run out,
// false when it was cancelled.
bool RunPowerCountdown(PowerKind kind, int seconds, CountdownClock* clock, OtherRunsProbe* others);

}  // namespace trx
