#include "engine/make_digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/byte_units.h"

namespace trx {
namespace {

constexpr int kWaitStepMs = 250;
constexpr int64_t kPage = 4096;
constexpr int32_t kMostInFlight = 64;

bool IsAborted(const DigestReadOpts& opts) {
  return opts.aborted != nullptr && opts.aborted->load(std::memory_order_relaxed) != 0;
}

// Makes the next buffered reads of h come from the device: what is still dirty is written
// out, then the cached pages are dropped. Also when the run reads through the cache on purpose:
// a digest of cached pages would prove nothing about the copy. Best effort: a file that
// refuses leaves the cache.
void ReadFromDevice(FileSys* fs, const FileHandle& h) {
  (void)fs->SyncData(h, nullptr);
  (void)fs->DropCache(h, nullptr);
}

// Why one pass over the file stopped.
enum class Pass { kDone, kFailed, kRetryBuffered };

class FileDigester {
 public:
  FileDigester(FileSys* fileSys, IoQueue* ioQueue, FileHandle* file, int64_t fileSize,
               const DigestReadOpts& readOpts, Digest* fileDigest, DigestReadResult* readResult)
      : fs(fileSys),
        queue(ioQueue),
        h(*file),
        size(fileSize),
        opts(readOpts),
        digest(fileDigest),
        result(readResult) {}

  // Reads and digests the whole file once. Leaves no read in flight.
  Pass Run() {
    int64_t unit = std::max<int64_t>(h.OffsetAlign(), kPage);
    chunk = RoundUpTo(std::clamp<int64_t>(opts.chunkSize, kPage, 1 << 30), unit);
    int64_t chunks = (size + chunk - 1) / chunk;
    slots.assign(static_cast<size_t>(
                     std::min<int64_t>(std::clamp(opts.maxInFlight, 1, kMostInFlight), chunks)),
                 IoSlot());
    if (!PrepareBuffer()) return Pass::kFailed;
    if (!digest->Reset()) return Pass::kFailed;
    result->bytes = 0;
    nextOffset = 0;
    oldest = 0;
    started = 0;
    Pass pass = Loop();
    if (pass != Pass::kDone) queue->CancelIo(h);
    return pass;
  }

 private:
  bool PrepareBuffer() {
    size_t need = slots.size() * static_cast<size_t>(chunk);
    PageBuf& buf = digest->ReadBuf();
    if (buf.Committed() >= need) return true;
    // Unbuffered reads: physically contiguous pages keep a large read one device request.
    buf.hugePages = true;
    if (buf.Reserve(need)) return true;
    result->err = SysErrFromCode(ENOMEM);
    return false;
  }

  char* SliceOf(size_t slot) {
    return digest->ReadBuf().Base() + slot * static_cast<size_t>(chunk);
  }

  // Starts the next chunk in the slot that turns follows the oldest; false on failure.
  Pass StartNext() {
    size_t index = static_cast<size_t>(started % slots.size());
    IoSlot& slot = slots[index];
    slot = IoSlot();
    slot.buf = SliceOf(index);
    slot.size = static_cast<uint32_t>(chunk);
    slot.offset = nextOffset;
    SysErr err;
    if (!queue->StartRead(h, &slot, &err)) {
      if (err.cls == ErrClass::kInvalidParam && h.IsDirect()) return Pass::kRetryBuffered;
      result->err = err;
      return Pass::kFailed;
    }
    nextOffset += chunk;
    ++started;
    return Pass::kDone;
  }

  Pass Loop() {
    while (true) {
      while (started - oldest < static_cast<int64_t>(slots.size()) && nextOffset < size) {
        if (Pass p = StartNext(); p != Pass::kDone) return p;
      }
      if (oldest == started) break;
      IoSlot& slot = slots[static_cast<size_t>(oldest % slots.size())];
      while (queue->WaitIo(&slot, kWaitStepMs) == IoWait::kTimeout) {
        if (IsAborted(opts)) return Pass::kFailed;
      }
      if (slot.err.Failed()) {
        if (slot.err.cls == ErrClass::kInvalidParam && h.IsDirect()) return Pass::kRetryBuffered;
        result->err = slot.err;
        result->waitFailed = true;
        return Pass::kFailed;
      }
      int64_t expect = std::min(chunk, size - slot.offset);
      result->bytes += std::min<int64_t>(slot.done, expect);
      if (static_cast<int64_t>(slot.done) < expect) {
        result->sizeChanged = true;  // the file ended early
        return Pass::kFailed;
      }
      if (!digest->Update(slot.buf, static_cast<size_t>(expect))) return Pass::kFailed;
      ++oldest;
      if (IsAborted(opts)) return Pass::kFailed;
    }
    return Pass::kDone;
  }

  FileSys* fs;
  IoQueue* queue;
  FileHandle& h;
  int64_t size;
  const DigestReadOpts& opts;
  Digest* digest;
  DigestReadResult* result;
  int64_t chunk = 0;
  std::vector<IoSlot> slots;
  int64_t nextOffset = 0;
  int64_t oldest = 0;   // chunks digested
  int64_t started = 0;  // chunks started
};

}  // namespace

bool MakeDigest(FileSys* fs, IoQueue* queue, const DirHandle& dir, std::string_view name,
                int64_t size, bool isLink, const DigestReadOpts& opts, Digest* digest,
                DigestReadResult* result) {
  *result = DigestReadResult();
  uint8_t* out = digest->Output();
  std::memset(out, 0, kDigestMaxSize);
  if (size == 0 || (isLink && !opts.followLinks)) return digest->SetEmpty(out);

  EntryInfo info;
  OpenOpts open;
  open.direct = !opts.osBuffered;
  open.sequential = true;
  open.followLinks = opts.followLinks;
  open.info = &info;
  FileHandle h;
  if (!fs->OpenFile(dir, name, open, &h, &result->err)) {
    result->openFailed = true;
    return false;
  }
  if (info.size != size) {
    result->sizeChanged = true;
    return false;
  }
  // The read buffer is page-aligned; a file that wants more goes through the cache.
  if (h.IsDirect() && h.MemAlign() > kPage && !fs->SwitchToBuffered(&h, &result->err)) {
    return false;
  }
  if (!h.IsDirect()) ReadFromDevice(fs, h);

  FileDigester digester(fs, queue, &h, size, opts, digest, result);
  Pass pass = digester.Run();
  if (pass == Pass::kRetryBuffered) {
    // The unbuffered rules refused a read: read the whole file again through the cache.
    if (!fs->SwitchToBuffered(&h, &result->err)) return false;
    ReadFromDevice(fs, h);
    pass = digester.Run();
  }
  if (pass != Pass::kDone || !digest->Final(out)) {
    std::memset(out, 0, kDigestMaxSize);
    return false;
  }
  return true;
}

}  // namespace trx
