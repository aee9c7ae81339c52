// How the running copies of the program agree through their shared block: at most a limit of
// runs copy at once, runs on one physical disk take turns in order of arrival, their reader and
// writer threads spread over the processors, and every disk gets one drive-set bit common to
// all processes.
//
// The block's lock is only ever tried, never waited for: when it is busy an operation does not
// happen this time (the controller asks again on its next poll).
//
// Thread contract: every method may be called from any thread (a process-local lock
// serialises them); RegisterDriveKey is called by the drive table under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coordination/coord_files.h"
#include "coordination/processors.h"
#include "coordination/shared_block.h"
#include "drives/drive_key_registry.h"
#include "foundation/mutex.h"

namespace trx {

// How a run asks for its slot: wait for the limit and for shared disks; start at once; or
// wait for the limit only.
enum class StartMode { kWait = 0, kAtOnce = 1, kLimitOnly = 2 };

// The other runs as one scan of the run table sees them.
struct RunScan {
  int running = 0;
  int waiting = 0;
  int runningSharing = 0;     // running runs that share a disk with this one
  int waitingSharing = 0;     // waiting runs that share a disk with this one
  int firstWaiting = -1;      // table index of the first waiting run to be served before this one
  int ownIndex = -1;          // this run's index in the table
  uint64_t runningDisks = 0;  // union of the drive sets of running runs
};

class InstanceCoordinator : public DriveKeyRegistry {
 public:
  using Clock = uint32_t (*)();

  // Nothing is open yet: every operation fails softly until Open.
  InstanceCoordinator();
  // Gives a held slot back.
  ~InstanceCoordinator() override;
  InstanceCoordinator(const InstanceCoordinator&) = delete;
  InstanceCoordinator& operator=(const InstanceCoordinator&) = delete;

  // Opens the shared block in dir (CoordDirPath() for the program). false with *problem (one
  // line) when the block cannot be used: the run then goes on without coordination.
  bool Open(const std::string& dir, std::string* problem);
  // Uses files (tests: several coordinators in one process, a chosen clock and processors).
  void Use(std::unique_ptr<CoordFiles> files);
  void SetClock(Clock clock);
  void SetProcessors(const ProcessorSet& processors);

  bool Usable() const;

  // Registers this run (once) and decides whether it may start now; *scan (when not null)
  // receives what the decision saw. false when the run must wait, when the block is busy (a run
  // that starts at once waits up to 0.2 s for it) or missing, or when this run is already
  // running. A run granted its slot gets cpusWanted (0-2)
  // processors (FirstCpu, SecondCpu). runLimit below 1 counts as 1.
  bool TryAcquireRunSlot(uint64_t driveSet, int cpusWanted, int runLimit, StartMode mode,
                         RunScan* scan = nullptr);
  // Gives the run's entry, its processors and its liveness lock back. true when an entry was
  // removed. Waits a little for a busy block, then lets the lock go regardless (the entry is
  // then removed by the next process that finds its owner gone).
  bool ReleaseRunSlot();

  // The drive-set bit (26-63) for key, -1 when the drive table is full, 0 when the block is
  // missing or busy.
  int RegisterDriveKey(uint64_t key) override;

  // Whether other runs (running or waiting) are registered; when the block is busy, the answer
  // of the last call.
  bool OtherRunsActive();

  // The processors assigned to the reader (first) and the writer (second); -1 for none.
  int FirstCpu() const;
  int SecondCpu() const;
  RunState State() const;
  uint16_t RunNumber() const;

 private:
  // Takes the block's lock (tries up to attempts times, 1 ms apart) and makes its header valid.
  bool LockBlock(int attempts) REQUIRES(guard);
  void UnlockBlock() REQUIRES(guard);
  void ScanRuns(uint32_t now, uint64_t driveSet, RunScan* scan, bool refresh) REQUIRES(guard);
  bool TakeRunNumber() REQUIRES(guard);
  void AssignProcessors(int wanted) REQUIRES(guard);
  // ReleaseRunSlot with the block's lock held (blockLocked) or not.
  bool ReleaseLocked(bool blockLocked) REQUIRES(guard);

  mutable Mutex guard;
  std::unique_ptr<CoordFiles> files GUARDED_BY(guard);
  Clock clock GUARDED_BY(guard);
  ProcessorSet processors GUARDED_BY(guard);
  uint16_t runNumber GUARDED_BY(guard) = 0;
  RunState state GUARDED_BY(guard) = RunState::kNone;
  int cpus[2] GUARDED_BY(guard) = {-1, -1};
  bool lastOthersActive GUARDED_BY(guard) = false;
};

}  // namespace trx
