/*
 * Keeps a first-in first-out queue of variable-size records in one reserved PageBuf, linked by
 * byte offsets from the buffer's base. Alloc picks a gap behind the newest record or wraps to the
 * base, commits pages as needed and links the new header in as the newest. RemoveOldest unlinks
 * only at the oldest end, and FreeSpace measures the same gaps Alloc would use.
 */
#include "engine/record_ring.h"

#include <algorithm>
#include <cstdint>

#include "engine/byte_units.h"

namespace trx {

struct RecordRing::Record {
  Header header;
};

// Header plus payload, rounded to 8 so the next header stays aligned: a 10-byte payload takes 24 +
// 10 = 34, rounded to 40.
size_t RecordRing::RecordSize(size_t payloadSize) {
  return RoundUpTo<size_t>(sizeof(Header) + payloadSize, 8);
}

bool RecordRing::Init(size_t commit, size_t limit) {
  Release();
  // The limit is at least one commit step; commit becomes a multiple of 4096 capped at the limit,
  // so Init(100, 10000) commits 4096 of 10000.
  limit = RoundUpTo<size_t>(std::max<size_t>(limit, kCommitStep), 8);
  commit = std::min(RoundUpTo(std::max<size_t>(commit, kCommitStep), kCommitStep), limit);
  return buf.Reserve(commit, limit);
}

void RecordRing::Release() {
  buf.Release();
  oldest = newest = kNone;
  count = 0;
}

RecordRing::Header* RecordRing::At(uint64_t offset) const {
  return reinterpret_cast<Header*>(buf.Base() + offset);
}

bool RecordRing::CommitUpTo(size_t end) {
  if (end <= buf.Committed()) return true;
  // Grows by whole steps but never past the limit; if the clipped growth still falls short of end,
  // the call fails. With 4096 committed and end 5000, it grows by 4096 to 8192.
  size_t more = RoundUpTo(end - buf.Committed(), kCommitStep);
  more = std::min(more, buf.Limit() - buf.Committed());
  return buf.Committed() + more >= end && buf.Commit(more);
}

void* RecordRing::Alloc(size_t payloadSize) {
  if (!IsReady()) return nullptr;
  size_t size = RecordSize(payloadSize);
  size_t limit = buf.Limit();
  // The header stores the size in 32 bits, so a larger record is refused.
  if (size > limit || size > UINT32_MAX) return nullptr;
  uint64_t at = 0;
  if (count == 0) {
    at = 0;
  } else {
    Header* last = At(newest);
    uint64_t end = newest + last->size;
    if (end > oldest) {
      // Not wrapped: behind the newest record, else from the base up to the oldest one.
      if (end + size <= limit) {
        at = end;
      } else if (size <= oldest) {
        // Wrapping to the base needs the record to end at or before the oldest record's offset.
        at = 0;
      } else {
        return nullptr;
      }
    } else if (end + size <= oldest) {
      at = end;  // wrapped: the gap up to the oldest record
    } else {
      return nullptr;
    }
  }
  if (!CommitUpTo(static_cast<size_t>(at + size))) return nullptr;
  Header* h = At(at);
  h->next = kNone;
  h->prev = newest;
  h->size = static_cast<uint32_t>(size);
  h->payloadSize = static_cast<uint32_t>(payloadSize);
  if (count == 0) {
    oldest = at;
  } else {
    At(newest)->next = at;
  }
  newest = at;
  ++count;
  return h + 1;
}

void RecordRing::RemoveOldest() {
  if (count == 0) return;
  Header* h = At(oldest);
  uint64_t next = h->next;
  --count;
  if (count == 0) {
    // Empty again: the next record starts at the base, so the whole buffer is one gap.
    oldest = newest = kNone;
    return;
  }
  oldest = next;
  At(oldest)->prev = kNone;
}

RecordRing::Record* RecordRing::Oldest() const {
  return count == 0 ? nullptr : reinterpret_cast<Record*>(At(oldest));
}

RecordRing::Record* RecordRing::Newest() const {
  return count == 0 ? nullptr : reinterpret_cast<Record*>(At(newest));
}

RecordRing::Record* RecordRing::Next(const Record* rec) const {
  if (rec == nullptr || rec->header.next == kNone) return nullptr;
  return reinterpret_cast<Record*>(At(rec->header.next));
}

void* RecordRing::Payload(Record* rec) { return &rec->header + 1; }

size_t RecordRing::PayloadSize(const Record* rec) { return rec->header.payloadSize; }

size_t RecordRing::OffsetOf(const Record* rec) const {
  return static_cast<size_t>(reinterpret_cast<const char*>(rec) - buf.Base());
}

size_t RecordRing::FreeSpace() const {
  if (!IsReady()) return 0;
  size_t limit = buf.Limit();
  size_t room = limit;
  if (count != 0) {
    uint64_t end = newest + At(newest)->size;
    if (end > oldest) {
      // When not wrapped there are two gaps, the tail up to the limit and the head up to the
      // oldest record; Alloc may use either.
      room = std::max<size_t>(limit - end, oldest);
    } else {
      room = oldest - end;
    }
  }
  return room > kFreeSpaceReserve ? room - kFreeSpaceReserve : 0;
}

}  // namespace trx
