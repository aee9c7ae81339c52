// Cryptographic random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trx {

// Fills buffer with length bytes from the kernel's random source (getrandom). Should that fail,
// a process-wide mt19937_64 seeded once from /dev/urandom (and the clock) fills it under a lock.
// Thread-safe; never fails.
void RandomBytes(void* buffer, size_t length);

// A random 64-bit value from RandomBytes.
uint64_t RandomU64();

}  // namespace trx
