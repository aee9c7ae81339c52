// The copy engine as the front end sees it: prepare, start, watch and end one run at a time.
// The engine's threads, pipeline and run state stay behind this object; what it hands out is
// the plain data of engine/engine.h.
//
// Calling order: PrepareRun -> StartRun -> (GetStats, speed changes, AbortRun, answers to
// notifications) -> EndNotify -> GetStats -> EndRun. A new run may follow on the same object.
//
// Thread contract: every method is called by the controller's thread; SetSpeed may also be
// called while the run's threads read the speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace trx {

class DriveKeyRegistry;
class DriveTable;
class FileSys;
class Tarvonix;

class CopyEngine {
 public:
  // Entering and leaving background priority for one thread; false when it could not be done.
  using BackgroundFn = bool (*)();

  // fileSys reaches the file systems (not owned; must outlive the engine). The engine finds
  // the machine's disks itself; driveKeys (not owned, may be null) gives them the drive-set
  // bits every running copy agrees on.
  explicit CopyEngine(FileSys* fileSys, DriveKeyRegistry* driveKeys = nullptr);
  ~CopyEngine();
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // How a thread enters and leaves background priority (speed levels, low I/O). Called once
  // before the first run.
  void SetBackgroundHooks(BackgroundFn begin, BackgroundFn end);

  // Checks and prepares a run; touches nothing on disk. false after a fatal error line has
  // been recorded (nothing may then be started). Writes dupMode back into *req.
  [[nodiscard]] bool PrepareRun(RunRequest* req, const std::vector<std::string>& srcList,
                                const std::vector<std::string>& dstList,
                                const std::vector<std::string>& includeList,
                                const std::vector<std::string>& excludeList);
  // What the prepared run touches: the drive-set bits of its disks (0 when none are known), and
  // how many processors its reader and writer want (0 none, 1 one for both, 2 one each).
  uint64_t DiskMask() const;
  int32_t CpuAffinity() const;
  // The processors the next run's reader (first) and writer (second) bind themselves to; -1
  // for none.
  void SetThreadProcessors(int first, int second);

  // Starts the run's threads and fills *initial. false after a fatal error line.
  [[nodiscard]] bool StartRun(RunStats* initial);
  // Holds the run's working threads after their current I/O; false when no run or already held.
  bool SuspendRun();
  // Lets them go on; the held time does not count as run time. false when not held.
  bool ResumeRun();
  // Asks every thread to stop; the run then ends with EndNotify.
  void AbortRun(bool automatic);
  // Frees the run's state once EndNotify has arrived.
  void EndRun();

  // The speed words the run's threads read: kSpeedHeld, 0 (full speed) or a wait level, and
  // the low-I/O switch.
  void SetSpeed(int32_t waitLevel, bool lowIo);

  // A snapshot for progress and the summary. withPath also fills curDstPath.
  void GetStats(RunStats* stats, bool withPath) const;
  // The run's error lines: their size so far, and the bytes from offset from on (into *out,
  // replacing it). Returns the size at that moment.
  size_t ErrorTextSize() const;
  size_t CopyErrorText(size_t from, std::string* out) const;
  // The same lines taken apart, all of them so far (into *out, replacing it). true when later
  // lines were dropped (the text reached its limit).
  bool CopyErrorParts(std::vector<ErrorLineParts>* out) const;
  // The run's listing and per-file log lines waiting to be taken (0 when the run has none),
  // and taking them: appended to *out; returns the bytes moved.
  size_t ListBytesWaiting() const;
  size_t DrainList(std::string* out);

 private:
  std::unique_ptr<DriveTable> driveTable;
  std::unique_ptr<Tarvonix> engine;  // declared last: it refers to the drive table
};

}  // namespace trx
