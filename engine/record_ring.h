// RecordRing: a first-in first-out ring of variable-size records in one PageBuf whose limit is
// fixed when the ring is made. It carries the move list (sources waiting for their copy's
// result) and the digest lists (work between the copying and the digest threads).
//
// Layout: each record is a Header followed by its payload, the whole rounded up to 8 bytes.
// New records go behind the newest one; when the end of the buffer is reached the next record
// starts at the base again, provided it then ends before the oldest record. A record that fits
// nowhere makes Alloc fail. Records leave from the oldest end only, so the live records always
// lie in allocation order from the oldest to the newest (with at most one wrap between them).
// The committed part of the buffer grows in 4 KiB steps as records reach it.
//
//   +--------------------+------------------------------+---------+
//   | Header (24 bytes)  | payload (payloadSize bytes)  | padding |   size = multiple of 8
//   +--------------------+------------------------------+---------+
//   Header: next, prev  offsets of the neighbouring records (kNone at the ends)
//           size        bytes of the whole record
//           payloadSize bytes the caller asked for
//
// Thread contract: every method except Init/Release/Cond requires the ring's lock (the lock of
// Cond()), held by the caller; Init and Release are called while no other thread uses the ring.
// Payload pointers stay valid until their record is removed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/page_buf.h"
#include "foundation/wait_cond.h"

namespace trx {

class RecordRing {
 public:
  // Free space at or below this is "short": its users then make room before adding more.
  static constexpr size_t kLowWater = 0x12000;
  // Room that FreeSpace keeps back (a header and a little payload).
  static constexpr size_t kFreeSpaceReserve = 48;
  static constexpr size_t kCommitStep = 4096;

  // One record, as the callers see it. Opaque except for its payload.
  struct Record;

  RecordRing() = default;
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  // Reserves limit bytes and commits the first commit bytes (rounded up to 4 KiB, at most
  // limit). Forgets every record. false when the memory cannot be had.
  [[nodiscard]] bool Init(size_t commit, size_t limit);
  // Frees the buffer; the ring is then empty and Alloc fails until the next Init.
  void Release();
  bool IsReady() const { return buf.Base() != nullptr; }

  // The ring's lock and condition (the waits of its producers and consumers).
  WaitCond& Cond() RETURN_CAPABILITY(cond) { return cond; }

  // Adds a record with payloadSize bytes of payload (not cleared) behind the newest one.
  // Returns its payload, 8-byte aligned; nullptr when it does not fit, or when the committed
  // part cannot grow to hold it.
  void* Alloc(size_t payloadSize);
  // Removes the oldest record. Nothing when the ring is empty.
  void RemoveOldest();

  // The records from the oldest to the newest. Null at the ends.
  Record* Oldest() const;
  Record* Newest() const;
  Record* Next(const Record* rec) const;
  static void* Payload(Record* rec);
  static size_t PayloadSize(const Record* rec);

  // Number of records.
  size_t Count() const { return count; }
  // Bytes the next record may take at most: the larger gap in which it could go (behind the
  // newest record up to the oldest or the end of the buffer, or from the base up to the
  // oldest), less kFreeSpaceReserve; never negative.
  size_t FreeSpace() const;
  // FreeSpace() <= kLowWater.
  bool IsShort() const { return FreeSpace() <= kLowWater; }

  // For tests: where a record lies (its offset from the buffer's base) and what is committed.
  size_t OffsetOf(const Record* rec) const;
  size_t Committed() const { return buf.Committed(); }
  size_t Limit() const { return buf.Limit(); }

  // Bytes a record with payloadSize bytes of payload takes in the ring.
  static size_t RecordSize(size_t payloadSize);

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  struct Header {
    uint64_t next;
    uint64_t prev;
    uint32_t size;
    uint32_t payloadSize;
  };
  static_assert(sizeof(Header) == 24, "the header is three words");

  Header* At(uint64_t offset) const;
  // Commits memory so that the first end bytes are usable.
  bool CommitUpTo(size_t end);

  WaitCond cond;
  PageBuf buf;
  uint64_t oldest = kNone;  // offset of the oldest record
  uint64_t newest = kNone;  // offset of the newest record
  size_t count = 0;
};

}  // namespace trx
