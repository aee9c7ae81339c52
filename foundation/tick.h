// Millisecond tick counters from the monotonic clock (the same clock in every process).
#pragma once

#include <cstdint>

namespace trx {

// Milliseconds of the monotonic clock (since boot, suspend not counted). Never goes backwards.
uint64_t Tick64();
// The low 32 bits of Tick64. Wraps after ~49.7 days: compare two ticks by unsigned
// subtraction (Tick32() - start >= timeout), never by <.
uint32_t Tick32();

}  // namespace trx
