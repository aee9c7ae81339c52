#include "foundation/page_buf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "foundation/mutex.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

// One spare page beyond the usable maximum, so a reader that overruns by a little faults
// instead of touching a neighbour's memory.
constexpr size_t kSpareBytes = 4096;

size_t PageSize() {
  static const size_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

size_t RoundUp(size_t n, size_t page) { return (n + page - 1) / page * page; }

// Huge pages larger than this (64 KiB base pages give 512 MiB) would make every touched
// part of a buffer that large: those systems keep small pages.
constexpr size_t kHugePageMax = 4 * 1024 * 1024;

// The size of a transparent huge page, or 0 when the system has none to offer.
size_t HugePageSize() {
  static const size_t size = [] {
    std::string text;
    if (!ReadWholeFile("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", 4096, &text).Ok()) {
      return size_t{0};
    }
    size_t n = std::strtoull(text.c_str(), nullptr, 10);
    if (n <= PageSize() || n > kHugePageMax || (n & (n - 1)) != 0) return size_t{0};
    return n;
  }();
  return size;
}

// Maps length bytes of address space starting on an align boundary (align 0: anywhere), by
// mapping align more and giving back the parts before and after. nullptr on failure.
char* MapAligned(size_t length, size_t align) {
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (align == 0 || length > SIZE_MAX - align) {
    void* mem = mmap(nullptr, length, PROT_NONE, kFlags, -1, 0);
    return mem == MAP_FAILED ? nullptr : static_cast<char*>(mem);
  }
  void* mem = mmap(nullptr, length + align, PROT_NONE, kFlags, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto raw = reinterpret_cast<uintptr_t>(mem);
  uintptr_t start = (raw + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  size_t head = start - raw;
  if (head > 0) munmap(mem, head);
  if (align - head > 0) munmap(reinterpret_cast<char*>(start) + length, align - head);
  return reinterpret_cast<char*>(start);
}

struct DumpRegistry {
  Mutex lock;
  DumpRange ranges[kDumpRangeMax] GUARDED_BY(lock);
  int count GUARDED_BY(lock) = 0;
};

DumpRegistry& Registry() {
  static DumpRegistry registry;
  return registry;
}

}  // namespace

void RegisterDumpRange(const void* addr, size_t len) {
  if (addr == nullptr || len == 0) return;
  DumpRegistry& reg = Registry();
  MutexLock guard(reg.lock);
  if (reg.count >= kDumpRangeMax) return;
  reg.ranges[reg.count++] = DumpRange{addr, len};
}

void UnregisterDumpRange(const void* addr) {
  if (addr == nullptr) return;
  DumpRegistry& reg = Registry();
  MutexLock guard(reg.lock);
  for (int i = 0; i < reg.count; ++i) {
    if (reg.ranges[i].addr != addr) continue;
    for (int j = i + 1; j < reg.count; ++j) reg.ranges[j - 1] = reg.ranges[j];
    reg.ranges[--reg.count] = DumpRange{};
    return;
  }
}

int GetDumpRanges(DumpRange* out, int max) {
  DumpRegistry& reg = Registry();
  MutexLock guard(reg.lock);
  int n = 0;
  for (; n < reg.count && n < max; ++n) out[n] = reg.ranges[n];
  return n;
}

PageBuf::~PageBuf() { Release(); }

PageBuf::PageBuf(PageBuf&& other) noexcept { *this = std::move(other); }

PageBuf& PageBuf::operator=(PageBuf&& other) noexcept {
  if (this == &other) return *this;
  Release();
  // The registry holds the address, which does not move, so it needs no update.
  base = std::exchange(other.base, nullptr);
  reserved = std::exchange(other.reserved, 0);
  committed = std::exchange(other.committed, 0);
  used = std::exchange(other.used, 0);
  limit = std::exchange(other.limit, 0);
  inDump = std::exchange(other.inDump, 0);
  hugePages = std::exchange(other.hugePages, false);
  return *this;
}

bool PageBuf::Reserve(size_t commit, size_t newLimit) {
  Release();
  if (newLimit == 0) newLimit = commit;
  if (commit > newLimit || newLimit > SIZE_MAX - 2 * PageSize() - kSpareBytes) return false;

  size_t length = RoundUp(newLimit + kSpareBytes, PageSize());
  const size_t huge = hugePages ? HugePageSize() : 0;
  // PROT_NONE + MAP_NORESERVE takes address space only; memory is charged per commit step
  // when mprotect makes it writable.
  char* mem = MapAligned(length, huge);
  if (mem == nullptr) return false;
  // Advice only: where it is refused the range keeps small pages.
  if (huge != 0) madvise(mem, length, MADV_HUGEPAGE);
  base = mem;
  reserved = length;
  limit = newLimit;
  if (inDump) RegisterDumpRange(base, reserved);
  if (!Commit(commit)) {
    Release();
    return false;
  }
  return true;
}

bool PageBuf::Commit(size_t n) {
  if (base == nullptr || n > limit - committed) return false;
  if (n == 0) return true;
  // Pages up to RoundUp(committed) are already writable; only the pages past them change.
  // Never beyond the mapping: RoundUp(limit) <= reserved.
  size_t page = PageSize();
  size_t from = RoundUp(committed, page);
  size_t to = RoundUp(committed + n, page);
  if (to > from && mprotect(base + from, to - from, PROT_READ | PROT_WRITE) != 0) return false;
  committed += n;
  return true;
}

void PageBuf::Release() {
  if (base != nullptr) {
    UnregisterDumpRange(base);
    munmap(base, reserved);
  }
  base = nullptr;
  reserved = committed = used = limit = 0;
}

void PageBuf::SetUsed(size_t n) {
  assert(n <= committed && "PageBuf used beyond committed");
  used = n;
}

void PageBuf::AddUsed(size_t n) {
  assert(n <= committed - used && "PageBuf used beyond committed");
  used += n;
}

}  // namespace trx
