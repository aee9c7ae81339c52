#include "foundation/tick.h"

#include <time.h>

namespace trx {

uint64_t Tick64() {
  timespec now{};
  // CLOCK_MONOTONIC cannot fail with a valid timespec on Linux.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t Tick32() { return static_cast<uint32_t>(Tick64()); }

}  // namespace trx
