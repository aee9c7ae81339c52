// The writer's part in checking every file it wrote: the file is read back from the
// destination's file system (not from memory: unbuffered where the file system allows, else
// after its data was written out and its cached pages dropped), under its final name, and the
// data handed to the destination-digest thread (DstDigester) in the destination calc list.
// That thread hashes it, compares it with the source's digest and concludes the file (log
// line, verify information, time, failure action, Move), while the writer reads the next one.
//
// The writer queues each finished file (Add) and has the queue read back in batches (Flush):
// when it has nothing to write, when the batch is full, before the run ends, and after each
// file when a verified move deletes sources one by one. Reading a batch at once keeps the
// destination's read head in one place for a while; on one disk the reader waits meanwhile,
// so re-reads take turns with writes.
//
// While the copy's cached writes are flushed early (WritebackFlush), a writer with nothing to
// write instead reads back a short slice of the files already on the disk (ReadSlice): no
// flush of its own is needed for them, and the next request waits for a few reads only, so
// the checks run beside the copy rather than after it.
//
// Where reads and writes need not take turns (two disks, or one that serves both at once) and
// nothing waits on whole batches, the reads go to a thread of their own instead (the read-back
// thread): the writer only queues each file and goes on writing, and the file written before
// is read back beside the next one's copy. The writer waits for that thread only when its
// queue is full and at the end of the run.
//
// The reads themselves are the CalcFeeder's (large files chunk after chunk in flight, small
// files many at once).
//
// With perfect verification (VF_VERIFY_BOTH) every queued file is also queued for the reader to
// read its source again (SrcReReads); the expected digest then comes from there. Otherwise it is
// the source's digest taken while copying. On one disk the reader's re-reads of a batch come
// first, then the writer's, so the disk is never read in two places at once.
//
// Thread contract: called by the writer thread only. Once the read-back thread runs, the
// reading state (queue, feeder, directory handles) is that thread's until Flush ends it; the
// two share only the incoming list, under threadLock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/calc_feeder.h"
#include "engine/digest.h"
#include "engine/digest_calc.h"
#include "engine/file_sys.h"
#include "engine/run_context.h"

namespace trx {

struct RunPlan;
class DstDigester;
class RunThreads;
class SrcReReads;
class WritebackFlush;
enum class Total : int;

class WriteVerifier {
 public:
  // One written file waiting for its check.
  struct Item {
    uint64_t entrySeq = 0;
    int64_t size = 0;
    int64_t mtime = 0;  // the source's modification time (the record's and the log's)
    uint8_t mtimeNs = 0;
    enum Kind : uint8_t { kFile, kHardLink, kSymlink } kind = kFile;
    uint8_t expected[kDigestMaxSize] = {};  // the source's digest taken while copying
    std::string dstRel;                     // path below the destination root
    std::string srcPath;                    // the source (re-read with VF_VERIFY_BOTH)
    bool cached = false;                    // written through the cache
    int64_t flushMark = 0;                  // early flushes begun when it was queued
  };

  // How long Flush waits for the destination-digest thread.
  enum class FlushMode {
    kPlain,  // only reads back
    kWait,   // and waits until every file read back was concluded
    kFinal,  // and ends the digest thread's work: the last flush of the run
  };

  explicit WriteVerifier(const RunContext& context);
  ~WriteVerifier();
  WriteVerifier(const WriteVerifier&) = delete;
  WriteVerifier& operator=(const WriteVerifier&) = delete;

  // Sets up the reads. False after the fatal error it reported.
  [[nodiscard]] bool Init();
  // The early flushes of the writer's cached writes (may be null; must outlive this).
  void SetWriteback(const WritebackFlush* flusher) { writeback = flusher; }

  // Queues item (and, perfect verification, its source for the reader); dstRoot is the
  // destination root's handle. Returns true when the batch is full and should be flushed now.
  bool Add(Item&& item, const DirHandle& dstRoot);
  // Files queued for the writer to read back (none once the read-back thread reads them).
  bool Pending() const { return !threadOn && next < queue.size(); }
  // Whether a writer with nothing to write should read back now: not for a handful of files,
  // each batch costs a flush of the whole destination. A move reads back at once, since the
  // reader may be waiting for the results to delete sources.
  bool WorthReadingWhenIdle() const {
    if (threadOn || ReadsBySlices()) return false;
    return ctx.moveList != nullptr || queue.size() - next >= kIdleBatchFiles ||
           queuedBytes >= kIdleBatchBytes;
  }
  // Whether the oldest queued file is on the disk already, so that ReadSlice can read it.
  bool SliceReady() const;
  // Reads back a few of the oldest files that are on the disk already: at least one, at most
  // kSliceFiles or kSliceBytes.
  void ReadSlice(const DirHandle& dstRoot);
  // Reads back everything queued (with the read-back thread: waits until it has; the last
  // flush ends that thread); dstRoot is the destination root's handle. Stops early (the rest
  // dropped) when the run is aborted.
  void Flush(const DirHandle& dstRoot, FlushMode mode);

 private:
  // Per batch bounds: enough to keep the reads in one place, little enough to keep a failed
  // file's report close to its copy.
  static constexpr size_t kBatchFiles = 4096;
  static constexpr int64_t kBatchBytes = 1ll << 30;
  static constexpr size_t kIdleBatchFiles = 512;
  static constexpr int64_t kIdleBatchBytes = 64ll << 20;
  static constexpr size_t kSliceFiles = 64;
  static constexpr int64_t kSliceBytes = 8ll << 20;

  // How often the read-back thread looks again at a file whose cached data is not yet on the
  // disk (the early flushes end without telling it).
  static constexpr int kFlushPollMs = 5;
  static constexpr int kThreadWaitMs = 250;

  // Idle reads go by slices: the writes are flushed early, and nothing (a move's deletions, the
  // reader's re-reads of the sources) waits on whole batches.
  bool ReadsBySlices() const {
    return writeback != nullptr && reReads == nullptr && ctx.moveList == nullptr;
  }
  // Whether an item is on the disk already (its cached data flushed).
  bool OnDisk(const Item& item) const;
  // Starts the read-back thread where reads may go beside the writes; false: the writer reads.
  bool StartThread(const DirHandle& dstRoot);
  // Waits until the read-back thread has read back everything queued (or the run is aborted).
  void WaitThreadDrained();
  // Ends the read-back thread and joins it; its reading state is the writer's again.
  void StopThread();
  void ThreadLoop();
  // Moves up to a slice of the incoming files that are on the disk (all of them while the
  // writer waits) into the queue; *writeOut: some of them are not on the disk yet. False when
  // none is ready. REQUIRES: threadLock held.
  bool TakeSlice(bool* writeOut);
  void HandRootOver(const DirHandle& dstRoot);
  // Reads back queue[next, end), then forgets the directory handle.
  void ReadQueued(const DirHandle& dstRoot, size_t end);

  void ReadBackItem(const DirHandle& dstRoot, const Item& item);
  bool OpenParent(const DirHandle& root, const std::string& rel, std::string* leaf, SysErr* err);

  RunContext ctx;
  FileSys* fs = nullptr;
  const RunPlan* plan = nullptr;
  DstDigester* digester = nullptr;
  SrcReReads* reReads = nullptr;  // perfect verification: the source read again by the reader
  std::unique_ptr<CalcFeeder> feeder;
  bool rootHandedOver = false;
  // The directory of the last file read (kept for the next one in it).
  std::string relDir;
  DirHandle dir;
  const WritebackFlush* writeback = nullptr;
  std::vector<Item> queue;
  size_t next = 0;  // queue[0, next) has been read back (by slices)
  int64_t queuedBytes = 0;

  // The read-back thread.
  RunThreads* threads = nullptr;
  bool threadTried = false;  // the writer's own: the choice is made at the first file
  bool threadOn = false;     // the writer's own: the thread runs (until StopThread)
  DirHandle threadRoot;      // the thread's own handle of the destination root
  std::mutex threadLock;
  std::condition_variable threadWake;     // files came in, or stop
  std::condition_variable threadDrained;  // the thread has nothing left to read
  std::deque<Item> incoming;              // guarded by threadLock
  int64_t incomingBytes = 0;              // guarded by threadLock
  bool threadBusy = false;                // guarded by threadLock: reading a slice
  bool threadStop = false;                // guarded by threadLock
  bool threadDrainAll = false;            // guarded by threadLock: the writer waits for all
};

}  // namespace trx
