#include "engine/run_reserve.h"

#include <algorithm>

#include "engine/byte_units.h"
#include "engine/engine.h"

namespace trx {
namespace {

// What is left of the budget beside the ring.
constexpr size_t kBeyondRing = 256 * kMiB;
// No buffer gets less, however small the buffer setting (unless its own setting is smaller).
constexpr size_t kFloor = 4 * kMiB;
constexpr size_t kWriterExtMax = 1024 * kMiB;

size_t Share(size_t rest, size_t parts, int64_t configured) {
  size_t limit = std::max(rest / parts / kMiB * kMiB, kFloor);
  if (configured > 0) limit = std::min(limit, static_cast<size_t>(configured));
  return limit;
}

}  // namespace

ReserveLimits RunReserveLimits(const RunRequest& r) {
  // Each share below is a fraction of the rest; together they take 9/16 of it, leaving the
  // remainder for thread stacks, the open queue, the list and error buffers and the heap.
  size_t ring = r.bufSize > 0 ? static_cast<size_t>(r.bufSize) : 0;
  size_t rest = std::min(ring, SIZE_MAX / 4) + kBeyondRing;
  ReserveLimits l;
  l.fileStat = Share(rest, 8, r.maxAttrSize);
  l.dirStat = Share(rest, 8, r.maxDirSize);
  l.delStat = Share(rest, 16, r.maxDirSize);
  l.writerExt = Share(rest, 16, static_cast<int64_t>(kWriterExtMax));
  l.moveList = Share(rest, 16, r.maxMoveSize);
  return l;
}

}  // namespace trx
