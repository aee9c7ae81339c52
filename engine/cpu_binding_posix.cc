/*
 * Pins the calling thread to one processor through a one-bit affinity set.
 */
#include <pthread.h>
#include <sched.h>

#include "engine/cpu_binding.h"

namespace trx {

bool BindThisThreadToCpu(int cpu) {
  // A number past CPU_SETSIZE cannot be placed in the set.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace trx
