// The calc records: the data a verification read brings back, on its way from the thread that
// read it (the writer for the destination, the reader for the source) to the digest thread that
// hashes it. They travel in a RecordRing (the "calc list" of each side), in the order the files
// were queued for checking; a file's chunks follow each other in file order.
//
// A record is allocated in the kFilling state, filled by the I/O (its data area is aligned for
// unbuffered reads) and then handed over by setting its final state under the ring's lock. The
// digest thread takes records from the oldest end only once they left kFilling, so a record
// still being read holds back the ones behind it.
//
//   +-------------------------+--------+---------+------------------------------+
//   | CalcRecord (fixed part) | path   | padding | data (dataCap bytes, aligned) |
//   +-------------------------+--------+---------+------------------------------+
//
// Thread contract: the header fields are written before the record is handed over and read by
// the consumer after it took the ring's lock; the data area is the producer's until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "engine/digest.h"
#include "engine/file_sys.h"
#include "engine/record_ring.h"

namespace trx {

enum class CalcState : int32_t {
  kFilling = 0,     // being read (not ready)
  kChunk = 1,       // a chunk of the file's data; more follow
  kLast = 2,        // the file's last chunk (possibly empty)
  kCopyFailed = 3,  // no digest: the copy had failed
  kUnreadable = 4,  // no digest: the file could not be opened, read, or its size changed
  kSkip = 5,        // a chunk whose read failed (ignored; the file's kUnreadable follows)
  kEnd = 6,         // the end of the run
};

// What kind of entry a record stands for: only files are read; links are concluded without.
enum class CalcKind : uint8_t { kFile = 0, kHardLink = 1, kSymlink = 2 };

struct CalcRecord {
  uint64_t entrySeq = 0;
  int64_t size = 0;      // the file's size
  int64_t offset = 0;    // file offset of the data
  int64_t mtime = 0;     // the source's modification time
  uint32_t dataLen = 0;  // bytes of data (set when handed over)
  uint32_t dataCap = 0;  // room of the data area
  uint32_t dataAt = 0;   // offset of the data area from this header
  uint32_t pathLen = 0;
  CalcState state = CalcState::kFilling;
  CalcKind kind = CalcKind::kFile;
  uint8_t mtimeNs = 0;
  uint8_t errors = 0;  // kVerifySrcUnreadable when the source side could not be read
  uint8_t kept = 0;    // the file is still open: its handle waits in the list's KeptFiles
  uint8_t expected[kDigestMaxSize] = {};  // the source's digest, when known

  char* Data() { return reinterpret_cast<char*>(this) + dataAt; }
  std::string_view Path() const {
    return std::string_view(reinterpret_cast<const char*>(this + 1), pathLen);
  }
  bool Ready() const { return state != CalcState::kFilling; }
};

// A file read to its end and left open for the digest thread, which writes the file's verify
// information through it rather than opening the file again by name.
struct KeptFile {
  FileHandle h;
  uint32_t mode = 0;  // as the read's open saw them
  int64_t writeTime = 0;
  uint8_t writeTimeNs = 0;
};
// The kept files of a calc list, in the order of their last records (those marked kept).
// Guarded by the list's lock. Bounded, so that a slow digest thread holds few descriptors: a
// file beyond the bound is closed by the feeder, and its information written by name.
struct KeptFiles {
  static constexpr size_t kMax = 64;
  std::deque<KeptFile> files;
};

// Allocates a record in ring with room for path and dataCap bytes of data aligned to align
// (a power of two, at most 4096), its header filled from proto (dataLen 0, state kFilling).
// nullptr when the ring has no room now. REQUIRES: the ring's lock.
CalcRecord* AllocCalcRecord(RecordRing& ring, const CalcRecord& proto, std::string_view path,
                            uint32_t dataCap, uint32_t align);

// Bytes a record with this path and data room takes in the ring.
size_t CalcRecordSpace(size_t pathLen, uint32_t dataCap, uint32_t align);

}  // namespace trx
