#include "coordination/instance_coordinator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/tick.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// An entry whose owner has shown no sign of life for this long has its liveness lock checked.
constexpr uint32_t kStaleMs = 3000;
// A drive entry used this recently is never given to another disk.
constexpr uint32_t kDriveKeepMs = 3001;
// Drive entries appended before unused ones are looked for.
constexpr int kDriveEntriesBeforeCleanup = 19;
// Run numbers tried when the next ones are taken by entries or by live locks.
constexpr int kRunNumberAttempts = 64;
// A busy block is tried again this often (1 ms apart) where there is no later poll: a disk's
// bit, a run that starts at once, and the release of a slot.
constexpr int kPatientAttempts = 200;

bool ValidState(RunState state) {
  return state == RunState::kRunning || state == RunState::kWaiting;
}

uint64_t DriveBit(int index) { return uint64_t{1} << (kFirstDriveBit + index); }

}  // namespace

InstanceCoordinator::InstanceCoordinator() : clock(&Tick32), processors(QueryProcessors()) {}

InstanceCoordinator::~InstanceCoordinator() { ReleaseRunSlot(); }

bool InstanceCoordinator::Open(const std::string& dir, std::string* problem) {
  std::unique_ptr<CoordFiles> opened = OpenCoordFiles(dir, problem);
  if (!opened) return false;
  Use(std::move(opened));
  return true;
}

void InstanceCoordinator::Use(std::unique_ptr<CoordFiles> coordFiles) {
  MutexLock hold(guard);
  files = std::move(coordFiles);
}

void InstanceCoordinator::SetClock(Clock newClock) {
  MutexLock hold(guard);
  clock = newClock;
}

void InstanceCoordinator::SetProcessors(const ProcessorSet& set) {
  MutexLock hold(guard);
  processors = set;
}

bool InstanceCoordinator::Usable() const {
  MutexLock hold(guard);
  return files != nullptr;
}

int InstanceCoordinator::FirstCpu() const {
  MutexLock hold(guard);
  return cpus[0];
}

int InstanceCoordinator::SecondCpu() const {
  MutexLock hold(guard);
  return cpus[1];
}

RunState InstanceCoordinator::State() const {
  MutexLock hold(guard);
  return state;
}

uint16_t InstanceCoordinator::RunNumber() const {
  MutexLock hold(guard);
  return runNumber;
}

bool InstanceCoordinator::LockBlock(int attempts) {
  if (!files) return false;
  for (int i = 0; !files->TryLockBlock(); ++i) {
    if (i + 1 >= attempts) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SharedBlockView view(files->Block());
  // Anything but this layout (a new file, another version, a damaged header) starts afresh.
  if (!view.HeaderValid()) {
    Trace("coordination block initialised\n");
    view.Initialise();
  }
  return true;
}

void InstanceCoordinator::UnlockBlock() { files->UnlockBlock(); }

void InstanceCoordinator::ScanRuns(uint32_t now, uint64_t driveSet, RunScan* scan, bool refresh) {
  SharedBlockView view(files->Block());
  *scan = RunScan();
  uint64_t busy = 0;
  int count = view.RunCount();
  for (int i = 0; i < count;) {
    RunEntry entry = view.Run(i);
    const bool own = runNumber != 0 && entry.number == runNumber;
    if (!own) {
      // No run registers number 0 or another state: such an entry was written by something else.
      bool gone = entry.number == 0 || !ValidState(entry.state);
      if (!gone && now - entry.tick > kStaleMs) {
        gone = !files->RunAlive(entry.number);
        if (!gone) {
          entry.tick = now;
          view.SetRun(i, entry);
        }
      }
      if (gone) {
        Trace("run %x removed\n", static_cast<unsigned>(entry.number));
        view.RemoveRun(i);
        count = view.RunCount();
        continue;
      }
      if (entry.state == RunState::kRunning) busy |= entry.driveSet;
    }
    ++i;
  }
  for (int i = 0; i < count; ++i) {
    RunEntry entry = view.Run(i);
    if (runNumber != 0 && entry.number == runNumber) {
      if (scan->ownIndex < 0) scan->ownIndex = i;
      if (!refresh) continue;
      entry.tick = now;
      view.SetRun(i, entry);
    }
    const bool sharing = driveSet != 0 && (driveSet & entry.driveSet) != 0;
    if (entry.state == RunState::kRunning) {
      ++scan->running;
      if (sharing) ++scan->runningSharing;
      scan->runningDisks |= entry.driveSet;
    } else if (entry.state == RunState::kWaiting) {
      ++scan->waiting;
      if (!sharing) continue;
      ++scan->waitingSharing;
      // A waiting run that could start is served first; one that is blocked itself goes first
      // only when this run is blocked too.
      const bool entryBlocked = (entry.driveSet & busy) != 0;
      const bool selfBlocked = (driveSet & busy) != 0;
      if (scan->firstWaiting < 0 && (!entryBlocked || selfBlocked)) scan->firstWaiting = i;
    }
  }
}

bool InstanceCoordinator::TakeRunNumber() {
  SharedBlockView view(files->Block());
  const int count = view.RunCount();
  uint16_t number = view.LastRunNumber();
  for (int attempt = 0; attempt < kRunNumberAttempts; ++attempt) {
    ++number;
    // 0 means "no run": the counter skips it when it wraps.
    if (number == 0) ++number;
    view.SetLastRunNumber(number);
    bool inTable = false;
    for (int i = 0; i < count && !inTable; ++i) inTable = view.Run(i).number == number;
    if (inTable || !files->TakeRunLock(number)) continue;
    runNumber = number;
    return true;
  }
  return false;
}

bool InstanceCoordinator::TryAcquireRunSlot(uint64_t driveSet, int cpusWanted, int runLimit,
                                            StartMode mode, RunScan* scanOut) {
  MutexLock hold(guard);
  // A run that starts at once asks only this time: it waits a little for a busy block, so that
  // the others see it.
  const int attempts = mode == StartMode::kAtOnce ? kPatientAttempts : 1;
  if (state == RunState::kRunning || !LockBlock(attempts)) return false;
  SharedBlockView view(files->Block());
  const uint32_t now = clock();
  RunScan scan;
  ScanRuns(now, driveSet, &scan, false);
  // The block was started afresh (or the entry removed) under this run: register again.
  if ((scan.ownIndex < 0) != (runNumber == 0)) {
    ReleaseLocked(true);
    scan.ownIndex = -1;
  }
  if (runNumber == 0 && !TakeRunNumber()) {
    UnlockBlock();
    return false;
  }
  if (scan.ownIndex < 0) {
    const int count = view.RunCount();
    if (count >= kMaxRunEntries) {
      UnlockBlock();
      return false;
    }
    scan.ownIndex = count;
    view.SetRunCount(count + 1);
  }
  RunState decided = RunState::kRunning;
  if (mode == StartMode::kAtOnce) {
    decided = RunState::kRunning;
  } else if (scan.running >= std::max(runLimit, 1)) {
    decided = RunState::kWaiting;
  } else if (mode == StartMode::kLimitOnly) {
    decided = RunState::kRunning;
  } else if (scan.runningSharing > 0) {
    decided = RunState::kWaiting;
  } else if (scan.firstWaiting >= 0 && scan.ownIndex >= scan.firstWaiting) {
    decided = RunState::kWaiting;
  }
  RunEntry entry;
  entry.number = runNumber;
  entry.state = decided;
  entry.tick = now;
  entry.driveSet = driveSet;
  view.SetRun(scan.ownIndex, entry);
  state = decided;
  if (state == RunState::kRunning && cpus[0] < 0) AssignProcessors(std::clamp(cpusWanted, 0, 2));
  UnlockBlock();
  if (scanOut != nullptr) *scanOut = scan;
  return state == RunState::kRunning;
}

void InstanceCoordinator::AssignProcessors(int wanted) {
  SharedBlockView view(files->Block());
  const int count = std::min(processors.count, kCpuCounterCount);
  if (count <= 0) return;
  int slot = 0;
  int level = 0;
  while (level < 255 && wanted > 0) {
    int next = 255;
    for (int k = 0; k < count && wanted > 0; ++k) {
      // Even-numbered processors first, then odd ones: the two threads of a run avoid sharing
      // one core's siblings.
      const int cpu = (2 * k + 2 * k / count) % count;
      if (!processors.allowed.test(static_cast<size_t>(cpu))) continue;
      const int used = view.CpuCounter(cpu);
      if (used > level) {
        next = std::min(next, used);
        continue;
      }
      view.SetCpuCounter(cpu, static_cast<uint8_t>(used + 1));
      cpus[slot++] = cpu;
      --wanted;
      Trace("cpu(%d) set(%d)\n", cpu, used + 1);
    }
    level = next;
  }
}

bool InstanceCoordinator::ReleaseRunSlot() {
  MutexLock hold(guard);
  if (!files || (runNumber == 0 && cpus[0] < 0 && cpus[1] < 0)) return false;
  const bool locked = LockBlock(kPatientAttempts);
  const bool removed = ReleaseLocked(locked);
  if (locked) UnlockBlock();
  return removed;
}

bool InstanceCoordinator::ReleaseLocked(bool blockLocked) {
  bool removed = false;
  if (blockLocked) {
    SharedBlockView view(files->Block());
    for (int& cpu : cpus) {
      if (cpu < 0) continue;
      const uint8_t used = view.CpuCounter(cpu);
      if (used > 0) {
        view.SetCpuCounter(cpu, static_cast<uint8_t>(used - 1));
        Trace("cpu(%d) unset(%d)\n", cpu, used - 1);
      }
    }
    if (runNumber != 0) {
      const int count = view.RunCount();
      for (int i = 0; i < count && !removed; ++i) {
        if (view.Run(i).number != runNumber) continue;
        view.RemoveRun(i);
        removed = true;
      }
    }
  }
  cpus[0] = cpus[1] = -1;
  files->DropRunLock(blockLocked);
  runNumber = 0;
  state = RunState::kNone;
  return removed;
}

int InstanceCoordinator::RegisterDriveKey(uint64_t key) {
  MutexLock hold(guard);
  if (key == 0 || !LockBlock(kPatientAttempts)) return 0;
  SharedBlockView view(files->Block());
  const uint32_t now = clock();
  int count = view.DriveCount();
  int chosen = -1;
  int firstFree = -1;
  for (int i = 0; i < count; ++i) {
    DriveEntry entry = view.Drive(i);
    if (entry.key == key) {
      entry.tick = now;
      view.SetDrive(i, entry);
      UnlockBlock();
      return kFirstDriveBit + i;
    }
    if (entry.key == 0 && firstFree < 0) firstFree = i;
  }
  if (firstFree >= 0) {
    chosen = firstFree;
  } else if (count < kDriveEntriesBeforeCleanup) {
    chosen = count++;
    view.SetDriveCount(count);
  } else {
    // Entries of disks nobody has used lately and no running run holds are given up.
    RunScan scan;
    ScanRuns(now, 0, &scan, true);
    int lastKept = -1;
    for (int i = 0; i < count; ++i) {
      DriveEntry entry = view.Drive(i);
      if (entry.key != 0) {
        const bool held = (scan.runningDisks & DriveBit(i)) != 0;
        if (held || now - entry.tick < kDriveKeepMs) {
          if (held) {
            entry.tick = now;
            view.SetDrive(i, entry);
          }
          lastKept = i;
          continue;
        }
        view.SetDrive(i, DriveEntry());
      }
      if (chosen < 0) chosen = i;
    }
    count = lastKept + 1;
    if (chosen >= count) count = chosen + 1;
    if (chosen < 0 && count < kMaxDriveEntries) chosen = count++;
    view.SetDriveCount(count);
  }
  if (chosen < 0) {
    UnlockBlock();
    return -1;
  }
  DriveEntry entry;
  entry.key = key;
  entry.tick = now;
  view.SetDrive(chosen, entry);
  UnlockBlock();
  return kFirstDriveBit + chosen;
}

bool InstanceCoordinator::OtherRunsActive() {
  MutexLock hold(guard);
  if (!LockBlock(1)) return lastOthersActive;
  RunScan scan;
  ScanRuns(clock(), 0, &scan, false);
  UnlockBlock();
  lastOthersActive = scan.running + scan.waiting > 0;
  return lastOthersActive;
}

}  // namespace trx
