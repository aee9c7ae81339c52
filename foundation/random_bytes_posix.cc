#include "foundation/random_bytes.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "foundation/mutex.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

// Seed of the fallback generator: /dev/urandom when it can be read, mixed with the clock, the
// process id and an address, so that two processes never share a sequence.
uint64_t FallbackSeed() {
  uint64_t seed = 0;
  UniqueFd fd;
  size_t got = 0;
  if (!OpenFile("/dev/urandom", kOpenRead, &fd).Failed()) {
    ReadSome(fd.Get(), &seed, sizeof(seed), &got);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  seed ^= static_cast<uint64_t>(now.tv_sec) * 1000000007ULL + static_cast<uint64_t>(now.tv_nsec);
  seed ^= static_cast<uint64_t>(getpid()) << 32;
  seed ^= reinterpret_cast<uintptr_t>(&seed);
  return seed;
}

void FallbackFill(unsigned char* out, size_t length) {
  static Mutex lock;
  MutexLock guard(lock);
  static std::mt19937_64 engine GUARDED_BY(lock) = std::mt19937_64(FallbackSeed());
  while (length > 0) {
    uint64_t value = engine();
    size_t n = length < sizeof(value) ? length : sizeof(value);
    memcpy(out, &value, n);
    out += n;
    length -= n;
  }
}

}  // namespace

void RandomBytes(void* buffer, size_t length) {
  auto out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = getrandom(out, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // ENOSYS or a sandbox refusing the call
    out += got;
    length -= static_cast<size_t>(got);
  }
  if (length > 0) FallbackFill(out, length);
}

uint64_t RandomU64() {
  uint64_t value;
  RandomBytes(&value, sizeof(value));
  return value;
}

}  // namespace trx
