#include "foundation/trace.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/mutex.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

constexpr int kTraceLineBytes = 4096;
constexpr int kTraceOff = -1;

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Taken when the library is loaded, so every stamp counts from process start.
const int64_t traceBaseMs = MonotonicMs();

std::atomic<int> traceFd{kTraceOff};
std::once_flag traceEnvOnce;
// Serialises the choice of target; writers read traceFd without it.
Mutex traceTargetLock;

int OpenTraceTarget(const char* target) {
  if (target == nullptr || *target == 0) return kTraceOff;
  if (strcmp(target, "stderr") == 0) return 2;
  UniqueFd fd;
  const unsigned flags = kOpenWrite | kOpenCreate | kOpenAppend;
  if (OpenFile(target, flags, &fd, 0600).Failed()) return kTraceOff;
  return fd.Release();  // stays open for the life of the process
}

void ReplaceTraceFd(int fd) REQUIRES(traceTargetLock) {
  int old = traceFd.exchange(fd);
  // A file descriptor of an earlier target is left open: another thread may be writing to it.
  (void)old;
}

int CurrentTraceFd() {
  std::call_once(traceEnvOnce, [] {
    MutexLock guard(traceTargetLock);
    if (traceFd.load() == kTraceOff) ReplaceTraceFd(OpenTraceTarget(getenv("TRX_TRACE")));
  });
  return traceFd.load(std::memory_order_relaxed);
}

// A cut line ends at a character boundary: a lead byte among the last three whose sequence
// would run past the cut is dropped with its continuation bytes.
int CutToCharBoundary(const char* text, int len) {
  for (int back = 1; back <= 3 && back <= len; ++back) {
    unsigned char byte = static_cast<unsigned char>(text[len - back]);
    if ((byte & 0xC0) == 0x80) continue;
    int need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return need > back ? len - back : len;
  }
  return len;
}

void VTrace(const char* format, va_list args) {
  int fd = CurrentTraceFd();
  if (fd == kTraceOff) return;
  thread_local char line[kTraceLineBytes];
  int savedErrno = errno;  // tracing never disturbs the caller's error
  int len = FormatTraceLine(line, sizeof(line), format, args);
  WriteAll(fd, std::string_view(line, static_cast<size_t>(len)));
  errno = savedErrno;
}

}  // namespace

int FormatTraceLine(char* buf, int size, const char* format, va_list args) {
  int64_t elapsed = MonotonicMs() - traceBaseMs;
  long tid = CurrentThreadId();
  int len = snprintf(buf, static_cast<size_t>(size),
                     "%04d.%02d: [%4lx]: ", static_cast<int>(elapsed / 1000),
                     static_cast<int>(elapsed % 1000 / 10), static_cast<unsigned long>(tid));
  if (len < 0) return 0;
  if (len >= size) return CutToCharBoundary(buf, size - 1);
  int body = vsnprintf(buf + len, static_cast<size_t>(size - len), format, args);
  if (body < 0) return len;
  if (len + body < size) return len + body;
  return CutToCharBoundary(buf, size - 1);
}

void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTrace(format, args);
  va_end(args);
}

void TraceU8(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTrace(format, args);
  va_end(args);
}

bool TraceEnabled() { return CurrentTraceFd() != kTraceOff; }

bool SetTraceTarget(const char* target) {
  CurrentTraceFd();  // the environment's choice is made first, then replaced
  MutexLock guard(traceTargetLock);
  int fd = OpenTraceTarget(target);
  ReplaceTraceFd(fd);
  return fd != kTraceOff || target == nullptr || *target == 0;
}

}  // namespace trx
