// Byte counts the engine sizes its buffers, reads and writes in.
#pragma once

#include <cstdint>

namespace trx {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

// Linux moves at most 0x7ffff000 bytes per call: no request or I/O unit is larger than this
// (larger units would only mean more pieces).
inline constexpr int64_t kMaxIoUnit = 1024 * kMiB;

// value rounded up to a multiple of unit; value itself when unit is 0 or 1.
template <typename T>
constexpr T RoundUpTo(T value, T unit) {
  return unit <= 1 ? value : (value + unit - 1) / unit * unit;
}

}  // namespace trx
