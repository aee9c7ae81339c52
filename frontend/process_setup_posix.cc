// Start-up set-up of the process and the priority classes.
#include "frontend/process_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "foundation/mutex.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

// I/O priority encoding of ioprio_set(2): class in the bits above 13, level below.
constexpr int kIoprioWhoProcess = 1;  // "who" is a thread id
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioDefault = 0;  // class none: best effort, level derived from nice
constexpr int kIoprioIdle = kIoprioClassIdle << kIoprioClassShift;
constexpr int kIoprioHigh = kIoprioClassBestEffort << kIoprioClassShift;  // level 0

constexpr int kNiceIdle = 19;
constexpr int kNiceNormal = 0;
constexpr int kNiceHigh = -5;

struct ThreadPriority {
  int nice;
  int ioprio;
};

Mutex gPriorityLock;
PriorityClass gClass GUARDED_BY(gPriorityLock) = PriorityClass::kNormal;
bool gLowIo GUARDED_BY(gPriorityLock) = false;
std::set<pid_t> gBackgroundThreads GUARDED_BY(gPriorityLock);

// The calling thread's background mark. A thread that ends in background mode
// leaves the set, so a later thread given the same id is not skipped.
struct BackgroundMark {
  pid_t tid = 0;  // 0 = not in background mode
  ~BackgroundMark() {
    if (tid == 0) return;
    MutexLock lock(gPriorityLock);
    gBackgroundThreads.erase(tid);
  }
};
thread_local BackgroundMark tBackground;

ThreadPriority ClassPriority(PriorityClass cls, bool lowIo) {
  switch (cls) {
    case PriorityClass::kIdle: return {kNiceIdle, kIoprioIdle};
    case PriorityClass::kHigh: return {kNiceHigh, lowIo ? kIoprioIdle : kIoprioHigh};
    case PriorityClass::kNormal: break;
  }
  return {kNiceNormal, lowIo ? kIoprioIdle : kIoprioDefault};
}

// Nice values are per thread on Linux. Changes the system refuses (a raise
// without privilege, a thread that just ended) are left as they are.
void ApplyToThread(pid_t tid, ThreadPriority priority) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority.nice);
  syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid), priority.ioprio);
}

// Every thread listed in /proc/self/task except those in background mode.
void ApplyToAllThreads(ThreadPriority priority) REQUIRES(gPriorityLock) {
  UniqueFd dirFd;
  OpenFile("/proc/self/task", kOpenRead | kOpenDirectory, &dirFd);
  DIR* dir = dirFd.Valid() ? fdopendir(dirFd.Get()) : nullptr;
  if (dir != nullptr) dirFd.Release();  // the stream owns it now
  if (dir == nullptr) {
    // Without /proc only the calling thread can be reached.
    if (tBackground.tid == 0) ApplyToThread(gettid(), priority);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    pid_t tid = 0;
    const char* end = name + std::strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, tid);
    if (ec != std::errc() || ptr != end || tid <= 0) continue;
    if (gBackgroundThreads.count(tid) != 0) continue;
    ApplyToThread(tid, priority);
  }
  closedir(dir);
}

}  // namespace

bool FillStandardDescriptors() {
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these are the standard descriptors children inherit.
    int nullFd = -1;
    do {
      nullFd = open("/dev/null", O_RDWR);
    } while (nullFd < 0 && errno == EINTR);
    if (nullFd < 0) {
      ok = false;
      continue;
    }
    // open returns the lowest free descriptor, which is fd unless a lower one was
    // also closed and could not be filled.
    if (nullFd != fd) {
      if (dup2(nullFd, fd) < 0) ok = false;
      close(nullFd);
    }
  }
  return ok;
}

void IgnoreWriteSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto asResult = [](rlim_t value) -> uint64_t {
    return value == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : value;
  };
  if (limit.rlim_cur == limit.rlim_max) return asResult(limit.rlim_cur);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return asResult(raised.rlim_cur);
  // An unlimited hard limit cannot be the soft one: the kernel caps descriptors at
  // fs.nr_open, which is then the highest soft limit there is.
  if (limit.rlim_max != RLIM_INFINITY) return asResult(limit.rlim_cur);
  std::string text;
  uint64_t nrOpen = 0;
  if (!ReadWholeFile("/proc/sys/fs/nr_open", 32, &text).Ok() || text.empty() ||
      std::from_chars(text.data(), text.data() + text.size(), nrOpen).ec != std::errc()) {
    return asResult(limit.rlim_cur);
  }
  raised.rlim_cur = nrOpen;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return nrOpen;
  return asResult(limit.rlim_cur);
}

void LimitMallocArenas() {
  // The C library gives each new thread an arena of its own, each reserving 64 MiB of address
  // space: with the open and delete workers that alone came to about 1 GiB, more than the ring.
  // The engine's threads allocate little; two arenas serve them.
  (void)mallopt(M_ARENA_MAX, 2);
}

bool PrepareProcess() {
  const bool ok = FillStandardDescriptors();
  IgnoreWriteSignals();
  RaiseOpenFileLimit();
  LimitMallocArenas();
  return ok;
}

PriorityClass PriorityClassFromSetting(int settingPriority) {
  switch (settingPriority) {
    case 1: return PriorityClass::kIdle;
    case 3: return PriorityClass::kHigh;
    default: return PriorityClass::kNormal;
  }
}

PriorityClass SetPriorityClass(int settingPriority, bool lowIo) {
  const PriorityClass newClass = PriorityClassFromSetting(settingPriority);
  PriorityClass oldClass;
  bool oldLowIo;
  {
    MutexLock lock(gPriorityLock);
    oldClass = gClass;
    oldLowIo = gLowIo;
  }
  if (oldClass == PriorityClass::kIdle || oldLowIo) EndThreadBackground();
  {
    MutexLock lock(gPriorityLock);
    gClass = newClass;
    gLowIo = lowIo;
    ApplyToAllThreads(ClassPriority(newClass, lowIo));
  }
  if (newClass == PriorityClass::kIdle || lowIo) BeginThreadBackground();
  return newClass;
}

PriorityClass CurrentPriorityClass() {
  MutexLock lock(gPriorityLock);
  return gClass;
}

bool CurrentLowIo() {
  MutexLock lock(gPriorityLock);
  return gLowIo;
}

bool BeginThreadBackground() {
  if (tBackground.tid != 0) return false;
  MutexLock lock(gPriorityLock);
  tBackground.tid = gettid();
  gBackgroundThreads.insert(tBackground.tid);
  ApplyToThread(tBackground.tid, {kNiceIdle, kIoprioIdle});
  return true;
}

bool EndThreadBackground() {
  if (tBackground.tid == 0) return false;
  MutexLock lock(gPriorityLock);
  gBackgroundThreads.erase(tBackground.tid);
  ApplyToThread(tBackground.tid, ClassPriority(gClass, gLowIo));
  tBackground.tid = 0;
  return true;
}

bool IsAdmin() { return geteuid() == 0; }

const char* PlatformTag() {
#if defined(__x86_64__)
  return "(x64)";
#elif defined(__aarch64__)
  return "(arm64)";
#else
  return "(unknown)";
#endif
}

}  // namespace trx
