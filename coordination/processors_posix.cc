/*
 * Reads the machine's configured processor count, capped at kMaxProcessors, and marks those in
 * this process's affinity mask as allowed; if either query fails, count is 0 and nothing is
 * allowed.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "coordination/processors.h"

namespace trx {

ProcessorSet QueryProcessors() {
  ProcessorSet set;
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured <= 0) return set;
  set.count = static_cast<int>(std::min<long>(configured, kMaxProcessors));
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
    set.count = 0;
    return set;
  }
  for (int cpu = 0; cpu < set.count; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) set.allowed.set(static_cast<size_t>(cpu));
  }
  return set;
}

}  // namespace trx
