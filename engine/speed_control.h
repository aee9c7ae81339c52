// Speed control: slows the working threads to the level the controller sets, by sleeping a
// share of the time between units of work, and moves a thread into background priority while
// any level (or the low-I/O switch) is on.
//
// Levels (RunControl::WaitLevel):
//   0            full speed
//   1            no waiting, background priority only
//   2..100       percentage of time to idle, adjusted for the thread's volume
//   kSpeedHeld   the threads sleep in 200 ms steps until the level changes or the run ends
//
// Each thread keeps its own record (thread-local): the tick of its last speed wait, the sleep
// debt carried to the next wait, whether it is in background mode and the flags of the volume
// it works on (source for the reader, destination for the writer and deleter).
//
// Thread contract: SpeedWait, AddWaitedTime, BeginThread and EndThread act on the calling
// thread's record only. SetBackgroundHooks is called before any engine thread starts.
#pragma once

#include <cstdint>

#include "engine/run_control.h"

namespace trx {

// The calling thread's speed record.
struct SpeedRecord {
  uint64_t lastTick = 0;  // tick of the last speed wait; 0 = none yet
  int32_t debt = 0;       // sleep still owed (<= 0: overslept time carried forward)
  bool bgMode = false;    // the thread is in background priority
  uint32_t volFlags = 0;  // VOL_* flags of the volume the thread works on
};

// The longest sleep of one speed wait, in milliseconds.
inline constexpr int32_t kSpeedSleepCap = 700;

// The milliseconds to sleep after elapsedMs of work at level waitLv (2..100) on a volume with
// volFlags, plus the carried debt, capped at kSpeedSleepCap. The run fraction is
// (100 - waitLv) / 100, divided by 1.4 on a network volume, halved unless the volume is
// solid-state. Pure; for levels outside 2..100 returns 0.
int32_t SpeedSleepMs(int32_t waitLv, uint32_t volFlags, uint64_t elapsedMs, int32_t debt);

// The engine level for a controller speed setting: 11 full -> 0; 1..9 -> 95, 90, 80, 70, 55,
// 40, 30, 20, 10; 0 suspend -> kSpeedHeld (the controller also suspends the run); 10
// automatic -> 1 (there is no window or user activity to follow). Other values -> 0.
int32_t WaitLevelForSpeed(int speedLevel);

class SpeedControl {
 public:
  using BackgroundFn = bool (*)();

  // control must outlive this object.
  explicit SpeedControl(RunControl& control);
  SpeedControl(const SpeedControl&) = delete;
  SpeedControl& operator=(const SpeedControl&) = delete;

  // The calls that put the calling thread into background priority and take it out
  // (frontend/process_setup.h: BeginThreadBackground, EndThreadBackground). Null: the mode is
  // only recorded. REQUIRES: no engine thread running.
  void SetBackgroundHooks(BackgroundFn begin, BackgroundFn end);

  // Resets the calling thread's record for a new engine thread working on a volume with
  // volFlags. Called by the thread start-up of RunThreads.
  static void BeginThread(uint32_t volFlags);
  // Leaves background mode if the thread is in it. Called when an engine thread ends.
  void EndThread();
  // The calling thread's record.
  static SpeedRecord& ThisThread();

  // Called between units of work (a directory, a file, a request): switches background mode
  // to what the level asks, passes the suspend gate, then sleeps the share of the time the
  // level asks for. Returns at once when the run is aborted.
  // REQUIRES: the caller holds no engine lock.
  void SpeedWait();

  // Tells the speed control that the calling thread waited ms for another thread (queue
  // space, a hand-over, a listing), so that the time is not counted as work. Only while a
  // level is set.
  void AddWaitedTime(uint64_t ms);

 private:
  void SyncBackgroundMode(SpeedRecord& rec);

  RunControl& control;
  BackgroundFn beginBackground = nullptr;
  BackgroundFn endBackground = nullptr;
};

}  // namespace trx
