#include "engine/speed_control.h"

#include <algorithm>

#include "engine/volume.h"

namespace trx {
namespace {

thread_local SpeedRecord thisThreadSpeed;

// Longest piece of work counted at once: a thread that was busy elsewhere for minutes does
// not owe minutes of sleep.
constexpr uint64_t kElapsedCap = 1000;
// Sleep steps: long ones while much is owed, 1 ms steps for the rest so the debt stays small.
constexpr int32_t kLongStep = 200;
// Oversleeping by more than this is forgotten rather than carried forward.
constexpr int32_t kDebtFloor = -500;

}  // namespace

int32_t SpeedSleepMs(int32_t waitLv, uint32_t volFlags, uint64_t elapsedMs, int32_t debt) {
  if (waitLv < 2 || waitLv > 100) return 0;
  // Level 100 idles all the time: the cap is the most a single wait may sleep.
  if (waitLv == 100) return kSpeedSleepCap;
  // With the run fraction r = (100 - waitLv) / 100 x f, the sleep (1 - r) / r x elapsed is
  // worked out in integers, so that round values stay exact: f = 1 / 1.4 on a network volume
  // gives (40 + waitLv) / (100 - waitLv), f = 0.5 on a hard disk (100 + waitLv) /
  // (100 - waitLv), f = 1 on a solid-state volume waitLv / (100 - waitLv).
  int64_t factor = waitLv;
  if ((volFlags & VOL_NETWORK) != 0) {
    factor = 40 + waitLv;
  } else if ((volFlags & VOL_SOLID_STATE) == 0) {
    factor = 100 + waitLv;
  }
  uint64_t elapsed = std::min<uint64_t>(elapsedMs, 1u << 30);
  int64_t idle = factor * static_cast<int64_t>(elapsed) / (100 - waitLv);
  idle = std::min<int64_t>(idle, kSpeedSleepCap);
  return static_cast<int32_t>(std::min<int64_t>(idle + debt, kSpeedSleepCap));
}

int32_t WaitLevelForSpeed(int speedLevel) {
  static constexpr int32_t kLevels[9] = {95, 90, 80, 70, 55, 40, 30, 20, 10};
  if (speedLevel == 0) return kSpeedHeld;
  if (speedLevel >= 1 && speedLevel <= 9) return kLevels[speedLevel - 1];
  if (speedLevel == 10) return 1;
  return 0;
}

SpeedControl::SpeedControl(RunControl& runControl) : control(runControl) {}

void SpeedControl::SetBackgroundHooks(BackgroundFn begin, BackgroundFn end) {
  beginBackground = begin;
  endBackground = end;
}

void SpeedControl::BeginThread(uint32_t volFlags) {
  thisThreadSpeed = SpeedRecord();
  thisThreadSpeed.volFlags = volFlags;
}

void SpeedControl::EndThread() {
  SpeedRecord& rec = thisThreadSpeed;
  if (!rec.bgMode) return;
  if (endBackground != nullptr) endBackground();
  rec.bgMode = false;
}

SpeedRecord& SpeedControl::ThisThread() { return thisThreadSpeed; }

void SpeedControl::SyncBackgroundMode(SpeedRecord& rec) {
  bool wanted = control.WaitLevel() != 0 || control.LowIo();
  if (wanted == rec.bgMode) return;
  if (wanted) {
    if (beginBackground != nullptr) beginBackground();
  } else if (endBackground != nullptr) {
    endBackground();
  }
  rec.bgMode = wanted;
}

void SpeedControl::SpeedWait() {
  SpeedRecord& rec = thisThreadSpeed;
  SyncBackgroundMode(rec);
  // Time held at the suspend gate is not work.
  uint64_t held = control.PassSuspendGate();
  if (held != 0 && rec.lastTick != 0) rec.lastTick += held;

  int32_t level = control.WaitLevel();
  if (level <= 1 || control.IsAborted()) return;
  RunClock& clock = control.Clock();
  uint64_t now = clock.NowMs();

  if (level == kSpeedHeld) {
    // Held: no progress until the controller lowers the level or the run ends.
    while (control.WaitLevel() == kSpeedHeld && !control.IsAborted()) {
      clock.SleepMs(kLongStep);
      control.PassSuspendGate();
    }
    rec.lastTick = clock.NowMs();
    rec.debt = 0;
    return;
  }

  if (rec.lastTick == 0 || rec.lastTick == now) {
    rec.lastTick = now;
    return;
  }
  uint64_t elapsed = now > rec.lastTick ? std::min(now - rec.lastTick, kElapsedCap) : 0;
  rec.lastTick = now;

  int32_t sleep = SpeedSleepMs(level, rec.volFlags, elapsed, rec.debt);
  uint64_t tick = now;
  while (sleep > 0 && !control.IsAborted()) {
    clock.SleepMs(sleep > kLongStep ? kLongStep : 1);
    uint64_t after = clock.NowMs();
    int64_t slept = after > tick ? static_cast<int64_t>(after - tick) : 0;
    tick = after;
    sleep = static_cast<int32_t>(std::max<int64_t>(sleep - slept, INT32_MIN / 2));
    if (sleep < kDebtFloor) {
      sleep = 0;
      break;
    }
  }
  rec.lastTick = tick;
  rec.debt = sleep > 0 ? 0 : sleep;
}

void SpeedControl::AddWaitedTime(uint64_t ms) {
  if (control.WaitLevel() == 0) return;
  SpeedRecord& rec = thisThreadSpeed;
  if (rec.lastTick != 0) rec.lastTick += ms;
}

}  // namespace trx
