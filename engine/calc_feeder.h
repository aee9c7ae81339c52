// Reads files for their verification digest into a calc list (digest_calc.h): the writer reads
// the destination back this way, the reader the source with perfect verification. The digest
// thread on the other side of the list hashes what arrives.
//
// Reads come from the device, not from memory: unbuffered where the file system allows, else
// (and when the run reads through the cache) after the file's dirty data was written out and
// its cached pages dropped. They go through the feeder's own I/O queue: a large file with its
// chunks in flight one after the other, so that the disk reads it sequentially; small files
// (one chunk each) many at once, since one at a time each would cost a whole device round trip.
// The data lands in the calc records themselves, in the order the files were fed.
//
// A file that cannot be opened, changed size, or fails a read is reported ("OpenFile(dst_digest)"
// and the like, by side) and ends in a kUnreadable record; its chunks read so far become kSkip.
//
// Thread contract: one thread feeds (the writer, or the reader); the list is shared with its
// digest thread under the list's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/digest_calc.h"
#include "engine/file_sys.h"

namespace trx {

class Tarvonix;
class RunControl;

class CalcFeeder {
 public:
  // The error texts of one side.
  struct Labels {
    const char* openFailed;   // "OpenFile(dst_digest)"
    const char* sizeChanged;  // "Size is changed(dst_digest)"
    const char* startFailed;  // "ReadFile(dst_digest)"
    const char* waitFailed;   // "ReadFile(dst_digest2)"
    const char* noRoom;       // "Can't alloc memory(wDCalcList)"
  };
  static const Labels kDstLabels;
  static const Labels kSrcLabels;

  // engine, control and ring must outlive the feeder (control may be null).
  CalcFeeder(Tarvonix* engine, RunControl* control, RecordRing* ring, const Labels& labels);
  ~CalcFeeder();
  CalcFeeder(const CalcFeeder&) = delete;
  CalcFeeder& operator=(const CalcFeeder&) = delete;

  // Bytes per read of a large file (rounded to pages, halved until two records fit the list)
  // and its reads in flight (at most maxOvlNum).
  void Init(int64_t chunkBytes, int32_t maxOvlNum);
  int64_t ChunkSize() const { return chunk; }
  // Work the feeding thread must not leave undone while it waits for room in the list (the
  // writer answers the reader's destination listings, or the reader, never served, would not
  // come to re-read the sources the digest thread waits for). Called without the list's lock.
  void SetWhileWaiting(std::function<void()> work) { whileWaiting = std::move(work); }
  // Files read whole are handed on still open, through kept (guarded by the list's lock; must
  // outlive the feeder).
  void KeepFilesOpen(KeptFiles* kept) { keptFiles = kept; }

  // Reads the file name in dir (dirOpen false: its directory could not be opened, dirErr why)
  // into records made from proto, each carrying recPath; errors name shownPath. A link, a
  // special file or size 0 gives one empty kLast record. False when the run was aborted.
  bool Feed(bool dirOpen, const DirHandle& dir, std::string_view name, SysErr dirErr,
            const CalcRecord& proto, const std::string& recPath, const std::string& shownPath);
  // A record with no data, handed over at once. False when aborted.
  bool PostNow(const CalcRecord& proto, const std::string& recPath, CalcState state);
  // Waits for every read in flight and hands its record over. False when aborted.
  bool CompleteAll();

 private:
  // A file being read; shared by its reads in flight.
  struct ReadFile {
    FileHandle h;
    EntryInfo info;  // as opened
    std::string shownPath;
    bool failed = false;         // a read failed or the file ended early
    bool lastAllocated = false;  // its last record exists (a failure marks that one)
  };
  struct PendingRead {
    std::shared_ptr<ReadFile> file;
    CalcRecord* rec = nullptr;
    IoSlot slot;
    uint32_t expect = 0;  // bytes the chunk holds
    bool last = false;
  };

  bool StartChunk(PendingRead& p);
  bool CompleteOldest();
  void CancelAll();
  void FailFile(ReadFile& file, const char* what, uint32_t flags, SysErr err);
  // A record in the list, waiting for room (first for the feeder's own reads in flight).
  // nullptr when aborted or after a fatal error.
  CalcRecord* AllocRecord(const CalcRecord& proto, const std::string& recPath, uint32_t dataCap);
  // Sets the record's final state; the digest thread is told at once or soon (Announce).
  // keep: the file whose last record this is, to be kept open (KeepFilesOpen).
  void HandOver(CalcRecord* rec, CalcState state, ReadFile* keep = nullptr);
  // Wakes the digest thread for the records handed over quietly (before the feeder sleeps).
  void Announce();
  void NotifyDigester() REQUIRES(ring->Cond());
  bool Aborted() const;

  // Reads of small files in flight at once.
  static constexpr size_t kSmallReadsInFlight = 32;
  // Records handed over without waking the digest thread, at most.
  static constexpr uint32_t kQuietRecordsMax = 16;
  static constexpr uint64_t kQuietBytesMax = 1 << 20;

  Tarvonix* engine;
  RunControl* control;
  FileSys* fs;
  RecordRing* ring;
  const Labels& labels;
  int64_t chunk = 1 << 20;
  size_t bigInFlight = 1;
  std::unique_ptr<IoQueue> queue;
  std::deque<PendingRead> pending;
  std::function<void()> whileWaiting;
  KeptFiles* keptFiles = nullptr;
  // Handed over since the digest thread was last woken (under the list's lock).
  uint32_t quietRecords = 0;
  uint64_t quietBytes = 0;
};

}  // namespace trx
