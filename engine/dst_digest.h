// The destination-digest thread of a verified run: it hashes what the writer reads back of each
// written file, compares it with the source's digest and concludes the file, while the writer
// goes on reading the next one (reading and hashing overlap).
//
// The writer hands the read-back data over in the destination calc list (wDCalcList), a
// RecordRing of calc records in the order the files were checked. For each file this thread:
//   - hashes its chunks in order and compares the result with the expected digest;
//   - verified: writes the verify information (VF_VERIFY_INFO), puts the source's modification
//     time back (VF_VERIFY_STAMP), logs the file with its digest, counts it, and in Move
//     releases the source for deletion;
//   - failed (different digests, or a side that could not be read): reports
//     "Verify Error src:... dst:... " (or the read error lines), applies the failure action,
//     counts an error file, logs it with the alert marker and keeps the Move's source.
// Hard links and symlinks carry no data: a hard link shares the inode of a file verified on its
// own and gets no verify information (it would replace that inode's good record).
//
// The writer ends the run with an end record (after the last file) and waits until the list
// is empty, so every written file is concluded before the writer ends.
//
// Thread contract: Run is the body of the one destination-digest thread; Post*, SetRoot and
// WaitEmpty are called by the writer. Everything shared is guarded by the ring's lock.
#pragma once

#include <cstdint>
#include <string>

#include "engine/digest.h"
#include "engine/digest_calc.h"
#include "engine/file_sys.h"
#include "engine/record_ring.h"
#include "engine/run_context.h"

namespace trx {

enum class Total : int;

class DstDigester {
 public:
  explicit DstDigester(const RunContext& context);
  ~DstDigester();
  DstDigester(const DstDigester&) = delete;
  DstDigester& operator=(const DstDigester&) = delete;

  // Sets the run's algorithm and reserves the calc list (limit bytes). readChunk is the bytes
  // per read-back read, fixed here: the reader rewrites the plan's sizes with each source.
  // False after the fatal error it reported.
  [[nodiscard]] bool Init(int algorithm, size_t limit, int64_t readChunk);
  int64_t ReadChunk() const { return chunk; }
  // The calc list's limit: room for the reads in flight of maxOvlNum chunks of readSize bytes
  // and one more, each with its record's overhead.
  static size_t CalcListLimit(int32_t maxOvlNum, int64_t readSize);
  // Concludes records until the end record or an abort.
  void Run();

  // The writer's side.
  RecordRing& CalcList() { return calcList; }
  // Where the writer's reads leave files open for this thread (guarded by the ring's lock).
  KeptFiles* Kept() { return &kept; }
  // The ring's lock, named so that the analysis sees it is the one SetRoot needs.
  WaitCond& CalcLock() RETURN_CAPABILITY(calcList.Cond()) { return calcList.Cond(); }
  // The destination root, opened for this thread (the writer's own handle stays the writer's).
  // REQUIRES: the ring's lock; before the first record.
  void SetRoot(DirHandle root) REQUIRES(calcList.Cond());
  bool HasRoot() REQUIRES(calcList.Cond()) { return rootSet; }
  // Waits until every record was concluded; false when the run was aborted meanwhile.
  bool WaitEmpty();

 private:
  // Takes the oldest record once it is ready; nullptr when the run was aborted.
  CalcRecord* NextReady();
  // Hashes the record's data into the running digest of its file.
  void Hash(CalcRecord& rec);
  // kept: the file, still open, when its record says so.
  void Conclude(CalcRecord& rec, const KeptFile* kept);
  void ConcludeLink(const CalcRecord& rec, const std::string& shownPath);
  // Opens the directory holding rel below the root (never through a link), cached.
  bool OpenParent(const std::string& rel, std::string* leaf, SysErr* err);
  void WriteInfo(const std::string& name, const KeptFile* kept, const CalcRecord& rec, bool done,
                 const uint8_t* actual, const std::string& shownPath);
  void RestoreTime(const std::string& name, const CalcRecord& rec, const std::string& shownPath);
  void ReportMove(uint64_t entrySeq, bool done);
  void Count(Total which, int64_t n);

  RunContext ctx;
  int algorithm = 0;
  int64_t chunk = 0;
  RecordRing calcList;
  bool rootSet GUARDED_BY(calcList.Cond()) = false;
  KeptFiles kept;  // guarded by the ring's lock
  DirHandle root;  // set once under the lock, then this thread's

  Digest digest;
  uint64_t hashingSeq = 0;  // entrySeq of the file whose chunks are being hashed
  bool hashing = false;
  uint8_t actual[kDigestMaxSize] = {};
  std::string relDir;
  DirHandle dir;
  bool xattrNoteSaid = false;
};

}  // namespace trx
