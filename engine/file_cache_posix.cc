// Whether a file's data is in the page cache, asked of the kernel with cachestat(2) (Linux 6.5
// and later). Older kernels, and files the call refuses, answer "not cached": they are then
// read past the cache as before.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "engine/file_sys_posix.h"
#include "engine/file_sys_posix_detail.h"

namespace trx {
namespace {

// The C library has no wrapper yet, nor do older kernel headers have the call's number (the
// same on every architecture).
#ifndef SYS_cachestat
constexpr long kSysCachestat = 451;
#else
constexpr long kSysCachestat = SYS_cachestat;
#endif

struct CachestatRange {
  uint64_t off;
  uint64_t len;
};

struct Cachestat {
  uint64_t nrCache;
  uint64_t nrDirty;
  uint64_t nrWriteback;
  uint64_t nrEvicted;
  uint64_t nrRecentlyEvicted;
};

// Cleared once the kernel says it has no such call, so that it is not asked per file.
std::atomic<bool> cachestatKnown{true};

}  // namespace

bool PosixFileSys::IsCached(const FileHandle& h, int64_t offset, int64_t length) {
  if (length <= 0) return true;
  if (offset < 0 || !cachestatKnown.load(std::memory_order_relaxed)) return false;
  int fd = posix_detail::HandleFd(h, nullptr);
  if (fd < 0) return false;
  static const int64_t page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  CachestatRange range{static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
  Cachestat stat{};
  long r;
  do {
    r = syscall(kSysCachestat, fd, &range, &stat, 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == ENOSYS) cachestatKnown.store(false, std::memory_order_relaxed);
    return false;
  }
  // Every page the range touches.
  int64_t pages = (offset + length + page - 1) / page - offset / page;
  return static_cast<int64_t>(stat.nrCache) >= pages;
}

}  // namespace trx
