// The source side of perfect verification (VF_VERIFY_BOTH): after a file was written, its
// source is read again by the reader, the thread that reads the source disk, and digested by
// the source-digest thread; the destination-digest thread takes that digest as the expected one.
//
// Three record rings carry the work, each in the order the writer finished the files:
//   - the re-read list (rDObjList): the writer queues every file it queues for its own
//     read-back (QueueFile), and the final marker at the end of the run (QueueEnd);
//   - the source calc list (rDCalcList): the reader reads each queued source into it (Serve,
//     while it waits on the request ring, when the writer asked it to (AskReader));
//   - the result list (rDResList): the source-digest thread (RunDigest) hashes the calc records
//     and leaves one result per file, which the destination-digest thread takes (TakeResult).
// Both lists of the writer get the same files in the same order, so the oldest result always
// belongs to the oldest file the destination-digest thread has not concluded.
//
// On one disk the writer waits until the reader served the list before it reads the
// destination back (AskReader), so the two are never read at once.
//
// Thread contract: QueueFile, QueueEnd and AskReader on the writer thread; ServeDigestWork on
// the reader thread (with the request lock held once); RunDigest is the body of the
// source-digest thread; TakeResult on the destination-digest thread. Each ring is guarded by
// its own lock; the writer's requests to serve are counted under the request lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/calc_feeder.h"
#include "engine/digest.h"
#include "engine/digest_calc.h"
#include "engine/file_sys.h"
#include "engine/record_ring.h"
#include "engine/req_pipeline.h"
#include "engine/run_context.h"

namespace trx {

class SrcReReads : public PipelineHooks {
 public:
  explicit SrcReReads(const RunContext& context);
  ~SrcReReads() override;
  SrcReReads(const SrcReReads&) = delete;
  SrcReReads& operator=(const SrcReReads&) = delete;

  // Sets the algorithm and reserves the rings (the re-read and result lists listLimit bytes,
  // the calc list calcLimit). False after the fatal error it reported.
  [[nodiscard]] bool Init(int algorithm, size_t listLimit, size_t calcLimit, int64_t chunk);

  // Writer: queues the source srcPath of the file entrySeq (size bytes; kind as the calc
  // records say). False when the run was aborted.
  bool QueueFile(uint64_t entrySeq, int64_t size, CalcKind kind, const std::string& srcPath);
  bool QueueEnd();
  // Writer: asks the reader to serve the list; with wait, on one disk (or evenOnTwoDisks), until
  // it has.
  void AskReader(bool wait, bool evenOnTwoDisks = false);

  // Reader: re-reads the queued sources when asked. True when it did. Called by the pipeline
  // with its request lock held (which the analysis cannot name through the hook), dropped
  // while the sources are read.
  bool ServeDigestWork() override;

  // Source-digest thread: hashes until the end record or an abort.
  void RunDigest();

  // Destination-digest thread: the oldest result, which must be entrySeq's. False when aborted
  // (or after the fatal error of a result out of order); *failed when the source could not be
  // digested, else digest holds its digest.
  bool TakeResult(uint64_t entrySeq, uint8_t* digest, bool* failed);

 private:
  // The fixed part of a re-read list record; the source path follows.
  struct ObjRecord {
    uint64_t entrySeq;
    int64_t size;
    uint32_t pathLen;
    CalcKind kind;
    bool end;  // the final marker
  };
  struct ResRecord {
    uint64_t entrySeq;
    uint8_t failed;
    uint8_t digest[kDigestMaxSize];
  };

  bool AddObj(const ObjRecord& head, const std::string& path);
  void ServeList();
  bool OpenSourceDir(const std::string& path, std::string* leaf, SysErr* err);
  bool PostResult(uint64_t entrySeq, bool failed);

  RunContext ctx;
  int algorithm = 0;
  RecordRing objList;   // rDObjList
  RecordRing calcList;  // rDCalcList
  RecordRing resList;   // rDResList
  // The writer's requests to serve and the last one the reader served, changed under the
  // request lock: a request made while the reader serves is answered by its next round.
  std::atomic<uint64_t> askedSeq{0};
  std::atomic<uint64_t> servedSeq{0};

  // The reader's.
  std::unique_ptr<CalcFeeder> feeder;
  std::string srcDir;
  DirHandle srcHandle;

  // The source-digest thread's.
  Digest digest;
  uint64_t hashingSeq = 0;
  bool hashing = false;
};

}  // namespace trx
