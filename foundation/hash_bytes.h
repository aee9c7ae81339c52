// The library's two hash functions over byte strings. Deterministic: identical in every process
// and build of the program (they pick hash buckets and name objects shared between processes),
// independent of the host's byte order. Not cryptographic; values are never stored in files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trx {

// 32-bit hash of n bytes at data (data may be nullptr when n == 0). Never fails.
uint32_t HashBytes32(const void* data, size_t n);
// 64-bit hash of n bytes at data (data may be nullptr when n == 0). Never fails.
uint64_t HashBytes64(const void* data, size_t n);

}  // namespace trx
