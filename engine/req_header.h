// The request record that carries everything from the reader to the writer through the ring
// buffer mainBuf, and the request commands.
//
// One request occupies one region of the ring:
//
//   region start (aligned to the memory alignment when the request carries data)
//   +--------------------------------+
//   | data area: bufSize bytes       |  a multiple of the larger cluster size; absent (0 bytes)
//   |                                |  when no data is wanted
//   +--------------------------------+  data + bufSize
//   | ReqHeader                      |  sizeof(ReqHeader), a multiple of 8
//   +--------------------------------+
//   | payload: payloadSize bytes     |  usually a copy of the file entry (copySize bytes)
//   +--------------------------------+  header + regionSize: header and payload rounded up to 8
//
// checkWord: a freshly allocated header carries kReqFreshMark; SendRequest requires it and
// replaces it with seq ^ kReqSeqXor, which every consumer checks before using the request.
//
// Thread contract: the producer owns a request from AllocReqBuf to SendRequest; then the
// stage holding it (the digest stage, then the writer) owns it until it is released.
// next and prev belong to the pipeline and change only under the request lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace trx {

struct FileEntry;

// Request commands.
inline constexpr int32_t REQ_ROOTDIR = 1;       // before the first source (not in Exist)
inline constexpr int32_t REQ_NEWSRC = 2;        // before each source; payload NewSrcPayload
inline constexpr int32_t REQ_FILE = 3;          // first (or only) request of a plain file
inline constexpr int32_t REQ_FILE_EXT = 4;      // first request of a file with extra data
inline constexpr int32_t REQ_DATA = 5;          // each further data request of the file
inline constexpr int32_t REQ_DATA_ERR = 6;      // reading failed after data was sent
inline constexpr int32_t REQ_ACL = 7;           // security block of the preceding file
inline constexpr int32_t REQ_EA = 8;            // EA block of the preceding file
inline constexpr int32_t REQ_STREAM = 9;        // first request of an alternate stream
inline constexpr int32_t REQ_FILE_END = 10;     // a REQ_FILE_EXT file is complete
inline constexpr int32_t REQ_RECOPY = 11;       // destination unchanged, only queued to verify
inline constexpr int32_t REQ_CASE_RENAME = 12;  // destination identical but named in other case
inline constexpr int32_t REQ_HARDLINK = 13;     // another link of an already copied file
inline constexpr int32_t REQ_MKDIR = 14;        // a directory must be created
inline constexpr int32_t REQ_INTODIR = 15;      // the directory exists; descend into it
inline constexpr int32_t REQ_DELETE = 16;       // Sync: an extra destination entry must go
inline constexpr int32_t REQ_DIR_END = 17;      // leaving a directory whose contents were sent
inline constexpr int32_t REQ_EOF = 18;          // the walk has ended
inline constexpr int32_t kReqCmdFirst = REQ_ROOTDIR;
inline constexpr int32_t kReqCmdLast = REQ_EOF;

// Bits of ReqHeader::reqFlags.
inline constexpr uint32_t REQF_HOLE = 0x1;  // a hole of a sparse source: holeSize bytes of
                                            // zeros at offset, with no data area

// The two check-word constants (fixed for every build).
inline constexpr uint64_t kReqFreshMark = 0x5452585F52455155ull;  // "TRX_REQU"
inline constexpr uint64_t kReqSeqXor = 0xA5C3E1F00F1E3C5Aull;

struct alignas(8) ReqHeader {
  ReqHeader* next = nullptr;  // queue links (pipeline only)
  ReqHeader* prev = nullptr;
  uint64_t seq = 0;          // run-wide sequence number, set when sent (1, 2, 3, ...)
  int32_t cmd = 0;           // REQ_*
  int32_t bufSize = 0;       // capacity of the data area
  int32_t readSize = 0;      // bytes of data actually in the data area
  int32_t regionSize = 0;    // bytes from the header to the end of the region
  char* data = nullptr;      // start of the data area (the region's start)
  uint64_t checkWord = 0;    // kReqFreshMark until sent, then seq ^ kReqSeqXor
  int64_t offset = 0;        // file offset of data[0] (set by the producer)
  uint32_t reqFlags = 0;     // REQF_* bits
  uint32_t payloadSize = 0;  // bytes asked for the payload
  uint64_t allocFrom = 0;    // pipeline only: usedOffset before this region was allocated
  uint32_t listId = 0;       // pipeline only: the list the request is on
  uint32_t reserved = 0;
  int64_t holeSize = 0;  // REQF_HOLE: bytes of zeros the request stands for

  // The payload behind the header (8-aligned).
  void* Payload() { return this + 1; }
  const void* Payload() const { return this + 1; }
  // The payload as a file entry copy.
  FileEntry* Entry() { return static_cast<FileEntry*>(Payload()); }
  const FileEntry* Entry() const { return static_cast<const FileEntry*>(Payload()); }
  // First byte after the region.
  const char* RegionEnd() const { return reinterpret_cast<const char*>(this) + regionSize; }
  // Bytes of the file the request stands for: its data, or the length of its hole.
  int64_t FileBytes() const { return (reqFlags & REQF_HOLE) != 0 ? holeSize : readSize; }
  // True when the request was sent and is intact.
  bool IsSentIntact() const { return seq != 0 && checkWord == (seq ^ kReqSeqXor); }
};
static_assert(sizeof(ReqHeader) % 8 == 0, "the payload follows the header 8-aligned");

// Zeros for the consumers that must see a hole's bytes (digests); a copy never needs them.
inline constexpr size_t kZeroBlockSize = 64 * 1024;
inline constexpr char kZeroBlock[kZeroBlockSize] = {};

// Hands the file bytes of req to feed(const char* bytes, size_t n) in order: its data, or for
// a hole its zeros, at most kZeroBlockSize at a time.
template <typename Feed>
void FeedReqBytes(const ReqHeader& req, Feed&& feed) {
  if ((req.reqFlags & REQF_HOLE) == 0) {
    if (req.readSize > 0)
      feed(static_cast<const char*>(req.data), static_cast<size_t>(req.readSize));
    return;
  }
  for (int64_t left = req.holeSize; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kZeroBlockSize));
    feed(kZeroBlock, n);
    left -= static_cast<int64_t>(n);
  }
}

// Payload of REQ_NEWSRC.
struct NewSrcPayload {
  int32_t srcIndex = 0;
  int32_t sameDisk = 0;  // 1 when reads and writes take turns on one disk
};

}  // namespace trx
