// The move list ("moveList"): the sources of a Move run waiting for the result of their copy.
// A move is always a copy followed by the deletion of the source, also on one volume; a source
// goes only once its copy has been written (and its destination flushed to stable storage),
// and records are deleted in the order they were added, so a directory (added after everything
// below it) is removed only after its contents.
//
// Who does what:
//   - the reader adds a record per source it copied or found already copied (MoveListAdd) and
//     deletes the decided sources (MoveListFlush, which calls DeleteMoveSource);
//   - the writer reports each file and each directory it was sent as done or failed
//     (MoveListReport). A report may arrive before its record: one such pending report is
//     kept; a second one waits (100 ms steps) until its record appears.
//
// Record states: MovePending (waiting for the writer), MoveDone (delete the source),
// MoveReadFailed (reading failed after data was sent: the writer's report can only be a
// failure), MoveFailed (the source stays) and MoveKept (a directory the writer was sent but
// that must stay, because something below it was filtered out or kept: the writer's report
// is taken and ignored; until it has come the record stays, as MoveKeptUnreported).
//
// Record payload (MoveRecord, then the path bytes and a NUL):
//   entrySeq u64, size i64, mtime i64, moveState i32, attr u32, id (dev, ino) 2 x u64,
//   kind u8, pad, baseLen u32 (bytes of the path up to the walked source directory, ending in
//   "/"), pathLen u32, decidedAt i64 (when it became MoveDone), path.
//
// Durability: before a round deletes a source whose copy was finished after the destination's
// file system was last flushed, the round flushes it (once per round; what was finished after
// that flush began waits for the next round). A flush costs a device round trip whatever it
// covers, so the serial rounds that follow the reader's entries gather finished copies for one
// flush (up to kSyncBatchCopies copies or kSyncBatchBytes bytes, or kSyncBatchMs after the first
// one waited); their sources wait on the list meanwhile. The rounds called while the reader is
// inside a long file flush at once. A source is never deleted while its copy could
// still be lost, and never through a link planted in its path since the walk, and never when
// the entry there is no longer the one copied (another kind or identity, or a file with another
// size or modification time).
//
// Thread contract: MoveListAdd and MoveListFlush on the reader thread only (the directory
// handles it caches are the reader's); MoveListReport on the writer thread and, for verified
// files, the destination-digest thread. Everything shared
// is guarded by the ring's lock (moveList.Cond()); the lock is never held across a deletion or
// while waiting for the request lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_sys.h"
#include "engine/record_ring.h"
#include "engine/run_context.h"

namespace trx {

struct FileEntry;
enum class Total : int;

class MoveList {
 public:
  enum MoveState : int32_t {
    MovePending = 1,
    MoveDone = 2,
    MoveReadFailed = 3,
    MoveFailed = 4,
    MoveKept = 5,
    MoveKeptUnreported = 6,  // MoveKept still waiting for the writer's report (the list's own)
  };

  // The limit of the list when the run gives none.
  static constexpr int64_t kDefaultLimit = 128ll << 20;
  static constexpr uint32_t kReportWaitMs = 100;
  static constexpr uint32_t kFlushWaitMs = 50;
  // Bounds of the finished copies that one flush of the destination covers in serial rounds.
  static constexpr int64_t kSyncBatchCopies = 256;
  static constexpr int64_t kSyncBatchBytes = 256ll << 20;
  static constexpr uint32_t kSyncBatchMs = 2000;

  explicit MoveList(const RunContext& context);
  MoveList(const MoveList&) = delete;
  MoveList& operator=(const MoveList&) = delete;

  // Reserves the list (limit maxMoveSize, first commit min(maxMoveSize, 1 MiB)). false after
  // the fatal error "Can't alloc memory(moveList)".
  [[nodiscard]] bool Init(int64_t maxMoveSize);

  // Adds the source at path (its first baseLen bytes are the walked source directory) for the
  // entry e with state. A pending report for e's entrySeq decides its state instead. Then
  // deletes what is decided, if the list runs short of room (MoveListFlush, not forced).
  // Returns false when the run is stopping (aborted, or the fatal error above).
  bool MoveListAdd(std::string_view path, size_t baseLen, const FileEntry& e, int32_t state);

  // The writer's result for entrySeq: MoveDone or MoveFailed. Waits only while its record has
  // not been added and another early report is held (100 ms steps, given up when aborted).
  void MoveListReport(uint64_t entrySeq, int32_t state);

  // Deletes the sources whose copies are done, oldest first, stopping at the first record
  // still waiting for its result. force: until the list is empty (waiting for the writer);
  // otherwise only when the list is short of room (until it is not), or one round without
  // waiting under CF_SERIAL_MOVE (which leaves copies not yet flushed for a later round until
  // a flush is due). Returns false when the run was aborted.
  bool MoveListFlush(bool force);

  // Records on the list (for tests).
  size_t Count();

 private:
  struct MoveRecord;

  // MoveListFlush; afterAdd: called for the entry just added (a serial round may gather).
  bool Flush(bool force, bool afterAdd);
  // MoveListReport under the list's lock; false for a report that contradicts its record.
  bool TakeReport(uint64_t entrySeq, int32_t state);
  // Deletes (or, outside the real pass, only logs) the source of rec. unsynced: its copy may
  // not be on stable storage (the flush failed), so the source stays with an error line.
  void DeleteMoveSource(const MoveRecord& rec, bool unsynced) EXCLUDES(moveList.Cond());
  // One pass over the oldest records. Returns the number removed. gather: a source whose copy
  // still needs a flush of the destination waits until enough such copies are due (SyncDue).
  size_t FlushRound(bool gather);
  // Whether the copies finished since the last flush are worth a flush now; starts the clock of
  // the first one that waits.
  bool SyncDue() REQUIRES(moveList.Cond());
  // Flushes the destination's file system (before a round deletes a source whose copy was
  // finished since the last flush). false with syncErr when that failed.
  bool SyncDestination();
  // Opens the directory holding the source of rec, relative to its walked source directory and
  // never through a symlink. false with *err when it cannot be reached.
  bool OpenParent(const MoveRecord& rec, const DirHandle** parent, std::string_view* name,
                  SysErr* err);
  // Between rounds: the writer must see everything sent before the reader waits for it.
  void LetWriterCatchUp();
  bool Aborted() const;
  // Neither listing nor estimating: sources are really deleted.
  bool RealPass() const;
  void Count(Total which, int64_t n);
  void InternalError();
  static MoveRecord* RecordOf(RecordRing::Record* rec);

  RunContext ctx;
  RecordRing moveList;
  // The report that arrived before its record.
  uint64_t pendingSeq GUARDED_BY(moveList.Cond()) = 0;
  int32_t pendingState GUARDED_BY(moveList.Cond()) = 0;
  // Where the last report matched (cleared when it leaves).
  RecordRing::Record* cursor GUARDED_BY(moveList.Cond()) = nullptr;
  // Records that became MoveDone so far, and the sum of their sizes.
  int64_t decidedDone GUARDED_BY(moveList.Cond()) = 0;
  int64_t decidedBytes GUARDED_BY(moveList.Cond()) = 0;

  // Reader thread only.
  uint32_t dirRemoveFlags = 0;  // escalation added to every removal (wait-empty at first)
  // decidedDone when the last good flush of the destination began.
  int64_t syncedDone GUARDED_BY(moveList.Cond()) = -1;
  int64_t syncedBytes GUARDED_BY(moveList.Cond()) = 0;  // decidedBytes then
  // When the first copy not yet flushed was held back by a gathering round (0: none waits).
  uint64_t gatherSinceMs GUARDED_BY(moveList.Cond()) = 0;
  SysErr syncErr;     // why the last flush failed
  DirHandle dstRoot;  // the destination, for flushing its file system
  // The directories of the last source deleted: the walked source directory (opened as the
  // user named it) and one handle per component below it, opened without following links.
  std::string cachedBase;
  DirHandle baseDir;
  std::vector<std::string> cachedNames;
  std::vector<DirHandle> cachedDirs;
};

}  // namespace trx
