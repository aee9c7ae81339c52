// PageBuf: a buffer that reserves its largest size of address space once and commits memory
// in steps, so large I/O and output buffers grow in place without reallocation or copying.
//
// Not thread-safe: the owner provides any locking. The base is page-aligned (suits O_DIRECT).
// Committed memory is readable, writable and zero-filled when first committed.
// Invariant: Used() <= Committed() <= Limit().
#pragma once

#include <cstddef>
#include <cstdint>

namespace trx {

class PageBuf {
 public:
  PageBuf() = default;
  ~PageBuf();  // Releases the range.
  PageBuf(PageBuf&& other) noexcept;
  PageBuf& operator=(PageBuf&& other) noexcept;
  PageBuf(const PageBuf&) = delete;
  PageBuf& operator=(const PageBuf&) = delete;

  // Releases any previous range, then reserves limit + 4096 bytes of address space (one spare
  // page beyond the usable maximum) and commits the first `commit` bytes. limit 0 means
  // limit = commit. Registers the range for crash dumps when inDump is set.
  // Returns true on success; false (every field zeroed, nothing reserved) when the address
  // space cannot be reserved, commit > limit, or the commit fails.
  [[nodiscard]] bool Reserve(size_t commit, size_t limit = 0);

  // Commits n more bytes after the committed prefix. n == 0 succeeds.
  // Returns false, leaving Committed() unchanged, when Committed() + n would exceed Limit()
  // (also when nothing is reserved) or the system refuses the memory.
  [[nodiscard]] bool Commit(size_t n);

  // Releases the whole range, unregisters it and zeroes every field. Safe when empty.
  void Release();

  char* Base() const { return base; }  // nullptr when nothing is reserved
  size_t Committed() const { return committed; }
  size_t Used() const { return used; }
  size_t Limit() const { return limit; }
  char* UsedEnd() const { return base + used; }  // first byte after the used part
  // The user maintains Used(); it must stay <= Committed() (checked by assert).
  void SetUsed(size_t n);
  void AddUsed(size_t n);

  // Set before Reserve to register the reserved range in the crash-dump registry.
  uint32_t inDump = 0;
  // Set before Reserve for I/O buffers: the range starts on a huge-page boundary and asks for
  // transparent huge pages where the system offers them. A direct transfer from physically
  // contiguous memory is one segment for the device instead of one per 4 KiB page, so a
  // large request is neither split nor fills a device queue alone. Without huge pages (switched
  // off, or none free) the buffer works as before.
  bool hugePages = false;

 private:
  char* base = nullptr;
  size_t reserved = 0;  // bytes mapped (limit + 4096, rounded to pages)
  size_t committed = 0;
  size_t used = 0;
  size_t limit = 0;
};

// Crash-dump registry: a process-wide table of at most kDumpRangeMax (address, length) pairs
// that a crash reporter would include in its dump. PageBufs with inDump set add their
// reservation here and remove it on release. Thread-safe. (No crash reporter reads it yet.)
inline constexpr int kDumpRangeMax = 30;
struct DumpRange {
  const void* addr = nullptr;
  size_t len = 0;
};
// Adds a range; silently skipped when the table is full or addr or len is zero.
void RegisterDumpRange(const void* addr, size_t len);
// Removes the first entry with this address (later entries move down one place); no-op if absent.
void UnregisterDumpRange(const void* addr);
// Copies up to max entries into out; returns the number of entries copied.
int GetDumpRanges(DumpRange* out, int max);

}  // namespace trx
