/*
 * Lays out calc records in a RecordRing: the fixed header, the path right behind it, then a data
 * area moved up to the requested alignment. CalcRecordSpace and AllocCalcRecord size the payload
 * through the same helper, so a caller can check the room a record needs before allocating it.
 */
#include "engine/digest_calc.h"

#include <cstring>
#include <new>

namespace trx {
namespace {

size_t CalcPayloadSize(size_t pathLen, uint32_t dataCap, uint32_t align) {
  // The ring aligns payloads to 8 bytes only: room for moving the data up to align.
  size_t slack = dataCap > 0 && align > 8 ? align - 8 : 0;
  return sizeof(CalcRecord) + pathLen + slack + dataCap;
}

}  // namespace

size_t CalcRecordSpace(size_t pathLen, uint32_t dataCap, uint32_t align) {
  return RecordRing::RecordSize(CalcPayloadSize(pathLen, dataCap, align));
}

CalcRecord* AllocCalcRecord(RecordRing& ring, const CalcRecord& proto, std::string_view path,
                            uint32_t dataCap, uint32_t align) {
  void* payload = ring.Alloc(CalcPayloadSize(path.size(), dataCap, align));
  if (payload == nullptr) return nullptr;
  auto* rec = new (payload) CalcRecord(proto);
  rec->pathLen = static_cast<uint32_t>(path.size());
  std::memcpy(rec + 1, path.data(), path.size());
  uintptr_t base = reinterpret_cast<uintptr_t>(rec);
  uintptr_t data = base + sizeof(CalcRecord) + path.size();
  // Rounds up with a mask, which needs align to be a power of two: 0x1005 with align 16 becomes
  // 0x1010.
  if (align > 1) data = (data + align - 1) & ~static_cast<uintptr_t>(align - 1);
  rec->dataAt = static_cast<uint32_t>(data - base);
  rec->dataCap = dataCap;
  rec->dataLen = 0;
  rec->state = CalcState::kFilling;
  return rec;
}

}  // namespace trx
