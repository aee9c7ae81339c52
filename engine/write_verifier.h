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
// The reads themselves are the CalcFeeder's (large files chunk after chunk in flight, small
// files many at once).
//
// With perfect verification (VF_VERIFY_BOTH) every queued file is also queued for the reader to
// read its source again (SrcReReads); the expected digest then comes from there. Otherwise it is
// the source's digest taken while copying. On one disk the reader's re-reads of a batch come
// first, then the writer's, so the disk is never read in two places at once.
//
// Thread contract: used by the writer thread only.
#pragma once

#include <cstdint>
#include <memory>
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

  // Queues item (and, perfect verification, its source for the reader). Returns true when the
  // batch is full and should be flushed now.
  bool Add(Item&& item);
  bool Pending() const { return next < queue.size(); }
  // Whether a writer with nothing to write should read back now: not for a handful of files,
  // each batch costs a flush of the whole destination. A move reads back at once, since the
  // reader may be waiting for the results to delete sources.
  bool WorthReadingWhenIdle() const {
    if (ReadsBySlices()) return false;
    return ctx.moveList != nullptr || queue.size() - next >= kIdleBatchFiles ||
           queuedBytes >= kIdleBatchBytes;
  }
  // Whether the oldest queued file is on the disk already, so that ReadSlice can read it.
  bool SliceReady() const;
  // Reads back a few of the oldest files that are on the disk already: at least one, at most
  // kSliceFiles or kSliceBytes.
  void ReadSlice(const DirHandle& dstRoot);
  // Reads back everything queued; dstRoot is the destination root's handle. Stops early (the
  // rest dropped) when the run is aborted.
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

  // Idle reads go by slices: the writes are flushed early, and nothing (a move's deletions, the
  // reader's re-reads of the sources) waits on whole batches.
  bool ReadsBySlices() const {
    return writeback != nullptr && reReads == nullptr && ctx.moveList == nullptr;
  }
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
};

}  // namespace trx
