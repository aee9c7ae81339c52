// The digest of a whole file, read synchronously by the calling thread: the comparison of two
// trees, the check of a file against its verify information, and a destination digest asked of
// the writer. Reads go to the device, not to the system cache: unbuffered where the file system
// allows it, else (and when the run reads through the cache) after the file's dirty data was
// written out and its cached pages dropped. Up to maxInFlight chunks are read at once through
// the caller's IoQueue and digested in file order.
//
// Thread contract: one call per thread at a time; the Digest and the IoQueue are the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "engine/digest.h"
#include "engine/file_sys.h"

namespace trx {

struct DigestReadOpts {
  // Bytes per read (rounded up to the file's unbuffered unit): the run's I/O unit for the file.
  int64_t chunkSize = 1 << 20;
  int32_t maxInFlight = 8;   // reads in flight at once (1: one at a time)
  bool osBuffered = false;   // read through the system cache (the run's choice), dropped first
  bool followLinks = false;  // a link is digested as the file it points to
  // Set by another thread to stop; the result is then false.
  const std::atomic<int32_t>* aborted = nullptr;
};

// What happened besides the digest.
struct DigestReadResult {
  int64_t bytes = 0;         // bytes read from the file (the run counts them)
  SysErr err;                // the failure's system error, if any
  bool waitFailed = false;   // a started read ended with err (report "MakeDigest(WaitOvl)")
  bool sizeChanged = false;  // the file's size is not the expected one
  bool openFailed = false;   // the file could not be opened (err says why)
};

// Digests the file name in dir, which the caller knows as size bytes (a link when isLink), into
// digest->Output() with digest's algorithm. Size 0, or a link that is not followed: the empty
// digest, without opening anything. True only when all size bytes were digested; on failure
// the output is zeroed and *result says why.
[[nodiscard]] bool MakeDigest(FileSys* fs, IoQueue* queue, const DirHandle& dir,
                              std::string_view name, int64_t size, bool isLink,
                              const DigestReadOpts& opts, Digest* digest, DigestReadResult* result);

}  // namespace trx
