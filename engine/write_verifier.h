// The check of every file the writer wrote: the file is read back from the destination's file
// system (not from memory: unbuffered where the file system allows, else after its data was
// written out and its cached pages dropped), under its final name, and its digest compared
// with the source's. With perfect verification (VF_VERIFY_BOTH) the source is read again for
// the expected digest instead of taking the digest made while copying.
//
// The writer queues each finished file (Add) and has the queue verified in batches (Flush):
// when it has nothing to write, when the batch is full, before the run ends, and after each
// file when a verified move deletes sources one by one. Verifying a batch at once keeps the
// destination's read head in one place for a while; on one disk the reader waits meanwhile,
// so re-reads take turns with writes.
//
// For each verified file: the per-file log line with its digest, the verify information
// (VF_VERIFY_INFO), the modification time put back from the placeholder (VF_VERIFY_STAMP) and,
// in Move, the source released for deletion. A failed file: "Verify Error src:... dst:... "
// (or the read error lines), counted as an error file, the failure action, and its source kept.
//
// Hard links and symlinks are not read back: a hard link shares the inode of a file verified
// on its own, and no verify information is written for one (it would replace the good record
// of that inode); a symlink has no data.
//
// Thread contract: used by the writer thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/file_sys.h"
#include "engine/run_context.h"

namespace trx {

struct RunPlan;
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

  explicit WriteVerifier(const RunContext& context);
  ~WriteVerifier();
  WriteVerifier(const WriteVerifier&) = delete;
  WriteVerifier& operator=(const WriteVerifier&) = delete;

  // Sets up the digest objects and the read queue. False after the fatal error
  // "Can't intialize hash".
  [[nodiscard]] bool Init();

  // Queues item. Returns true when the batch is full and should be flushed now.
  bool Add(Item&& item);
  bool Pending() const { return !queue.empty(); }
  // Verifies everything queued; dstRoot is the destination root's handle. Stops early (the
  // rest dropped) when the run is aborted.
  void Flush(const DirHandle& dstRoot);

 private:
  // Per batch bounds: enough to keep the reads in one place, little enough to keep a failed
  // file's report close to its copy.
  static constexpr size_t kBatchFiles = 4096;
  static constexpr int64_t kBatchBytes = 1ll << 30;
  // Small files are read back by this many readers at once (the writer thread among them):
  // one at a time, each would cost a whole device round trip. Large files are read one after
  // the other, with their chunks in flight, so that the disk reads each sequentially.
  static constexpr int kSmallReaders = 4;
  static constexpr int64_t kSmallFileMax = 1 << 20;

  // What one reader keeps: its digest objects, its read queue and the directories of the
  // last file it read (kept for the next one in them).
  struct ReadTools {
    Digest src;
    Digest dst;
    std::unique_ptr<IoQueue> queue;
    std::string relDir;
    DirHandle dir;
    std::string srcDir;
    DirHandle srcHandle;
  };
  // An error line found while reading, reported when the file is concluded.
  struct PendingError {
    std::string message;
    std::string path;
    uint32_t flags = 0;
    SysErr err;
  };
  // What the reading of one item found.
  struct Outcome {
    bool read = false;
    uint32_t unreadable = 0;  // kVerify*Unreadable bits
    uint8_t expected[kDigestMaxSize] = {};
    uint8_t actual[kDigestMaxSize] = {};
    std::vector<PendingError> errors;
  };

  bool InitTools(ReadTools* tools, uint32_t depth);
  // Reads the item back (and its source with VF_VERIFY_BOTH). Any thread; reports nothing.
  void ReadItem(ReadTools& tools, const DirHandle& dstRoot, const Item& item, Outcome* out);
  // Reports, acts and logs for one item, in queue order, on the writer thread.
  void Conclude(const DirHandle& dstRoot, const Item& item, const Outcome& outcome);
  // Reads a file back into digest; a failure goes into out->errors.
  bool ReadDigest(ReadTools& tools, const DirHandle& dir, const std::string& name,
                  const std::string& shownPath, int64_t size, bool source, Digest* digest,
                  Outcome* out);
  // Opens the directory holding rel below root (never through a link), cached in tools.
  bool OpenParent(ReadTools& tools, const DirHandle& root, const std::string& rel,
                  std::string* leaf, SysErr* err);
  bool OpenSourceParent(ReadTools& tools, const std::string& path, std::string* leaf, SysErr* err);
  void WriteInfo(const DirHandle& dir, const std::string& name, const Item& item, bool done,
                 const uint8_t* expected, const uint8_t* actual, const std::string& shownPath);
  void RestoreTime(const DirHandle& dir, const std::string& name, const Item& item,
                   const std::string& shownPath);
  void ReportMove(uint64_t entrySeq, bool done);
  void Count(Total which, int64_t n);

  RunContext ctx;
  FileSys* fs = nullptr;
  const RunPlan* plan = nullptr;
  int algorithm = 0;
  ReadTools own;                                    // the writer thread's
  std::vector<std::unique_ptr<ReadTools>> helpers;  // the other small-file readers'
  std::vector<Item> queue;
  std::vector<Outcome> outcomes;
  int64_t queuedBytes = 0;
  bool xattrNoteSaid = false;
};

}  // namespace trx
