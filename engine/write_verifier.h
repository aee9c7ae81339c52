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
// Reads go through the writer's I/O queue: a large file with its chunks in flight one after
// the other, so that the disk reads it sequentially; small files (one chunk each) many at once,
// since one at a time each would cost a whole device round trip. The data lands in the calc
// records themselves, in the order the files were queued.
//
// With perfect verification (VF_VERIFY_BOTH) the expected digest comes from reading the source
// again; otherwise it is the source's digest taken while copying.
//
// Thread contract: used by the writer thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/digest_calc.h"
#include "engine/file_sys.h"
#include "engine/run_context.h"

namespace trx {

struct RunPlan;
class DstDigester;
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

  // Sets up the read queues and the source's digest object. False after the fatal error it
  // reported.
  [[nodiscard]] bool Init();

  // Queues item. Returns true when the batch is full and should be flushed now.
  bool Add(Item&& item);
  bool Pending() const { return !queue.empty(); }
  // Reads back everything queued; dstRoot is the destination root's handle. Stops early (the
  // rest dropped) when the run is aborted.
  void Flush(const DirHandle& dstRoot, FlushMode mode);

 private:
  // Per batch bounds: enough to keep the reads in one place, little enough to keep a failed
  // file's report close to its copy.
  static constexpr size_t kBatchFiles = 4096;
  static constexpr int64_t kBatchBytes = 1ll << 30;
  // Reads of small files in flight at once.
  static constexpr size_t kSmallReadsInFlight = 32;

  // A destination file being read back; shared by its reads in flight.
  struct ReadBackFile {
    FileHandle h;
    std::string shownPath;
    int64_t size = 0;
    bool failed = false;         // a read failed or the file ended early
    bool lastAllocated = false;  // its last record exists (a failure marks that one)
  };
  struct PendingRead {
    std::shared_ptr<ReadBackFile> file;
    CalcRecord* rec = nullptr;
    IoSlot slot;
    uint32_t expect = 0;  // bytes the chunk holds
    bool last = false;
  };

  void ReadBackItem(const DirHandle& dstRoot, const Item& item);
  // The expected digest from the source read again (VF_VERIFY_BOTH). False when unreadable.
  bool DigestSource(const Item& item, uint8_t* out);
  bool StartChunk(PendingRead& p);
  // Waits for the oldest read in flight and hands its record over. False when aborted.
  bool CompleteOldest();
  bool CompleteAll();
  void CancelAll();
  void FailFile(ReadBackFile& file, const char* what, uint32_t flags, SysErr err);
  // A record in the calc list, waiting for room (first for the writer's own reads in flight).
  // nullptr when aborted or after a fatal error.
  CalcRecord* AllocRecord(const CalcRecord& proto, const std::string& path, uint32_t dataCap);
  // A record with no data, handed over at once.
  bool PostNow(const CalcRecord& proto, const std::string& path, CalcState state);
  void HandOver(CalcRecord* rec, CalcState state);
  bool OpenParent(const DirHandle& root, const std::string& rel, std::string* leaf, SysErr* err);
  bool OpenSourceParent(const std::string& path, std::string* leaf, SysErr* err);
  void Count(Total which, int64_t n);

  RunContext ctx;
  FileSys* fs = nullptr;
  const RunPlan* plan = nullptr;
  DstDigester* digester = nullptr;
  int algorithm = 0;
  int64_t chunk = 0;         // bytes per read of a large file
  size_t bigInFlight = 1;    // its reads in flight at once
  std::unique_ptr<IoQueue> readQueue;
  std::unique_ptr<IoQueue> srcQueue;  // the source's reads (VF_VERIFY_BOTH)
  Digest srcDigest;
  std::deque<PendingRead> pending;
  bool rootHandedOver = false;
  // The directories of the last file read (kept for the next one in them), per side.
  std::string relDir;
  DirHandle dir;
  std::string srcDir;
  DirHandle srcHandle;
  std::vector<Item> queue;
  int64_t queuedBytes = 0;
};

}  // namespace trx
