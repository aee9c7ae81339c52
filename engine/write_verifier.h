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

  void VerifyOne(const DirHandle& dstRoot, const Item& item);
  // Reads a file back into digest; reports the failure (labels "src_digest"/"dst_digest").
  bool ReadDigest(const DirHandle& dir, const std::string& name, const std::string& shownPath,
                  int64_t size, bool source, Digest* digest);
  // Opens the directory holding rel below root (never through a link); caches the last one.
  bool OpenParent(const DirHandle& root, const std::string& rel, std::string* leaf, SysErr* err);
  bool OpenSourceParent(const std::string& path, std::string* leaf, SysErr* err);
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
  Digest srcDigest;
  Digest dstDigest;
  std::unique_ptr<IoQueue> ioQueue;
  std::vector<Item> queue;
  int64_t queuedBytes = 0;
  // The directory of the last file verified, kept for the next one in it.
  std::string cachedRelDir;
  DirHandle cachedDir;
  std::string cachedSrcDir;
  DirHandle cachedSrc;
  bool xattrNoteSaid = false;
};

}  // namespace trx
