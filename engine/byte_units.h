// Byte counts the engine sizes its buffers, reads and writes in.
#pragma once

#include <cstdint>

namespace trx {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

// Linux moves at most 0x7ffff000 bytes per call: no request or I/O unit is larger than this
// (larger units would only mean more pieces).
inline constexpr int64_t kMaxIoUnit = 1024 * kMiB;

}  // namespace trx
