// The deleter: everything that removes entries of a tree. It runs the Delete mode's own
// thread (Run), serves the delete workers that remove files in parallel while a directory is
// still being listed, and offers the two deletion primitives the Sync paths call from the
// reader (its own deletions on one disk) and from the writer (REQ_DELETE).
//
// Every step works relative to an open directory handle plus a name and never follows a link:
// a symlink is removed as a link (also one to a directory), and a mount point met inside a
// tree is only removed as an empty directory (the system then refuses it with "busy"), never
// entered, so a deletion never crosses into another file system. The displayed paths passed
// along are for error lines, "-" listing lines and the filters only.
//
// The delete workers (up to kMaxDeleteWorkers) take file deletions from a fixed pool of
// maxOpenFiles records: a free list and a pending list under the delete lock, with its wait
// condition. A thread that hands files to the workers waits (in 250 ms steps that give up on
// abort) until every file it queued for a directory is done before it removes the directory
// or lets the directory handle go. With wiping the workers are not used: each file is wiped
// and removed in turn by the deleting thread.
//
// Thread contract: Init, StartWorkers and Release are called by the engine (controller
// thread) with no deleter or worker running. Run is the deleter thread's body (Delete only).
// WorkerLoop is the body of each delete worker. DeleteDir and DeleteFileEntry may be called by
// the deleter, the reader and the writer, also at the same time: each call keeps its own walk
// state and waits only for the records it queued itself. The counters are the engine's live
// counters (atomic), so workers and callers update them without a further lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/delete_limits.h"
#include "engine/file_sys.h"
#include "engine/filters.h"
#include "engine/run_context.h"
#include "engine/thread_control.h"
#include "foundation/recycle_list.h"
#include "foundation/wait_cond.h"

namespace trx {

class Tarvonix;
class LiveTotals;
class Wiper;
struct FileEntry;
struct RunPlan;
enum class Total : int;

// One entry to delete, as the listing saw it.
struct DelEntry {
  std::string_view name;    // the entry's name in its directory
  uint32_t attr = 0;        // kAttr* bits
  uint32_t reparseTag = 0;  // kReparseTag* when attr has kAttrReparse
  int64_t size = 0;         // bytes (files)
  int64_t mtime = 0;        // modification time, 100 ns since 1601 UTC
  FileId id;                // identity the listing saw; a wipe only writes to this very file
  uint64_t linkCount = 0;   // hard links of the file
  uint32_t mode = 0;        // system type and permission bits
  EntryKind kind = EntryKind::kUnknown;

  bool IsDir() const { return (attr & kAttrDirectory) != 0; }
  bool IsReparse() const { return (attr & kAttrReparse) != 0; }

  // The entry of a listing (name points into info). A reparse tag without the name-surrogate
  // bit is taken as an ordinary file or directory, as everywhere in the engine.
  static DelEntry Of(const EntryInfo& info);
  // The entry of a file entry record (name points into the record).
  static DelEntry Of(const FileEntry& entry);
};

// One queued file deletion (a delete record): what DeleteFileEntry needs, kept until a
// worker has deleted it.
struct DelDat {
  std::string path;                  // displayed path: directory part, then the name
  int32_t dirLen = 0;                // bytes of the directory part (ending in "/")
  const DirHandle* dir = nullptr;    // directory holding the entry; open until the record is done
  struct DelBatch* batch = nullptr;  // the queuing call's count of records still out
  uint32_t attr = 0;
  uint32_t reparseTag = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  FileId id;
  uint64_t linkCount = 0;
  EntryKind kind = EntryKind::kUnknown;
};

// The records one directory's deletion queued that the workers have not finished yet. Its counts
// change only under the deleter's delete lock (Deleter::delCond, which a plain struct cannot
// name for the analysis); the queuing walk reads errors once WaitBatch has seen none outstanding.
struct DelBatch {
  int outstanding = 0;  // records queued or being deleted
  int errors = 0;       // of them, deletions that failed
};

class Deleter : public WorkerQueue {
 public:
  static constexpr int kMaxDeleteWorkers = 10;
  static constexpr uint32_t kWaitStepMs = 250;
  // The least room (bytes) the stack of directories still to delete may take; maxDirSize
  // raises it.
  static constexpr size_t kDelStatStep = 256 * 1024;

  // The engine's run state, filters and counters are reached through context.engine.
  explicit Deleter(const RunContext& context);
  ~Deleter() override;
  Deleter(const Deleter&) = delete;
  Deleter& operator=(const Deleter&) = delete;

  // Sets the deleter up for the run: the delete records (maxOpenFiles of them), the
  // directory-removal flags (wait-for-empty on), and in a Delete run with wiping in the real
  // pass the wipe patterns. Returns false after a fatal error line ("Can't alloc memory(...)").
  [[nodiscard]] bool Init();
  // Frees the records and the wipe patterns. REQUIRES: no worker or deleter running.
  void Release();

  // Starts count delete workers (at most kMaxDeleteWorkers) on the run's threads. Returns
  // false with *err when a thread could not be started; those started stay and serve.
  [[nodiscard]] bool StartWorkers(int count, uint32_t volFlags, SysErr* err);

  // The deleter thread's body (Delete): every deletion root in turn, then CloseWorkThreads,
  // the end tick and EndNotify.
  void Run();

  // Deletes the directory e in parent with everything below it that the filters let go,
  // then the directory itself when nothing below was kept or failed (and the filter rules
  // allow it). parentPath is the displayed path of parent, ending in "/"; filter decides the
  // entries below it (its base length counts in parentPath); state is the directory's own
  // filter state (the Sync paths pass FilterResult::kIncluded). A symlink or a mount point is
  // never entered: it is removed as a link or as an empty directory. Errors are reported and
  // counted here; "-" lines are written with list output. Returns true when the directory
  // is gone (in listing mode: would be); false when it stays (an error or a filter kept
  // something below it) or the run was aborted.
  // REQUIRES: parent stays open for the call; no engine lock held.
  bool DeleteDir(const DirHandle& parent, std::string_view parentPath, const DelEntry& e,
                 FilterResult state, const FilterSide& filter);

  // Counts into *tally what DeleteDir would delete, by the same filter and removal rules,
  // changing, counting and reporting nothing: every entry seen below the directory, and the
  // entries that would go (the directory itself among them). A directory that cannot be
  // listed counts as going. REQUIRES: parent stays open for the call.
  void CountDir(const DirHandle& parent, std::string_view parentPath, const DelEntry& e,
                FilterResult state, const FilterSide& filter, DeleteTally* tally);

  // Deletes the non-directory e (a file, a symlink, a special file) in parent, wiping it first
  // in a Delete run with wiping. Counts, reports and lists as DeleteDir. Returns true when it
  // is gone (in listing mode: would be). REQUIRES: no engine lock held.
  bool DeleteFileEntry(const DirHandle& parent, std::string_view parentPath, const DelEntry& e);

  // The body of each delete worker: deletes queued records until told to stop or aborted.
  void WorkerLoop();

  // WorkerQueue: waits (250 ms steps) until no record is queued or being deleted, or the run
  // is aborted.
  void WaitIdle() override;
  // Clears the workers' run switch and wakes them.
  void StopWorkers() override;
  // Wakes every thread waiting on the delete condition (after the abort flag is set).
  void WakeAll();

  // The escalation flags every directory removal adds (kForceWaitEmpty until the first
  // removal with it fails with "not empty").
  uint32_t DirRemoveFlags() const { return dirRemoveFlags.load(std::memory_order_relaxed); }

  // For tests: records free and queued.
  int FreeCount();
  int PendingCount();

 private:
  class Walk;  // one caller's walk state (deleter_walk.cc)
  friend class Walk;

  // Deletes deletion root index as prepared (Delete); with tally, only counts what would go.
  void DeleteRoot(int index, DeleteTally* tally = nullptr);
  // Delete with a limit: counts every root first. False after the error line that refuses
  // the run (or when it was aborted meanwhile).
  bool WithinDeleteLimits();

  // Deletes one file: wipe, remove, count, list. dirPath/name form the displayed path.
  bool DeleteOne(const DirHandle& dir, std::string_view dirPath, std::string_view name,
                 const DelDat& item);
  // Queues a file for the workers; waits (250 ms steps) for a free record. false: aborted or
  // the workers stopped (the caller then deletes it itself).
  bool QueueFile(const DirHandle& dir, std::string_view dirPath, const DelEntry& e,
                 DelBatch* batch);
  // Waits until the batch has no record out (or the run is aborted and no worker holds one).
  void WaitBatch(DelBatch* batch);

  bool Aborted() const;
  bool WorkersOn() const;
  LiveTotals& Totals() const;
  void Count(Total which, int64_t n);
  // Reports through the engine; false when the run must stop.
  bool Report(std::string_view message, std::string_view path, SysErr err);
  // Clears kForceWaitEmpty for the rest of the run after a "not empty" failure with it.
  void DropWaitEmpty();
  // The wipe's random rename of name in dir; *target is the name to remove afterwards (the
  // new one, or name itself when the rename failed).
  void HideName(const DirHandle& dir, std::string_view name, std::string* target);
  // After a failed removal: gives a hidden entry its old name back, so that what is kept
  // stays where the user knows it (the error line names it).
  void UnhideName(const DirHandle& dir, std::string_view name, const std::string& target);

  RunContext ctx;
  Tarvonix* engine;
  FileSys* fs;
  const RunPlan& plan;

  // Run switches, set by Init.
  bool realPass = false;
  bool listOn = false;
  bool deleteMode = false;
  bool wipe = false;
  uint32_t aclReset = 0;
  std::atomic<uint32_t> dirRemoveFlags{0};

  // The delete lock (the lock of delCond) also guards every DelBatch.
  WaitCond delCond;
  // Free list: kFreeList; queued: kUsedList; taken: none.
  TRecycleListEx<DelDat> pool GUARDED_BY(delCond);
  int taken GUARDED_BY(delCond) = 0;  // records a worker is deleting now
  std::atomic<bool> workersRun{false};
  std::atomic<int> workerCount{0};

  // The limit of each walk's stack of directories still to delete (bytes).
  size_t delStatLimit = 0;

  // Wiping (Delete with CF_WIPE_DEL / CF_WIPE_NSA, real pass only; serial, so no lock).
  std::unique_ptr<Wiper> wiper;
  std::mt19937_64 nameRandom;  // random names of RenameRandom; seeded once per Deleter
};

}  // namespace trx
