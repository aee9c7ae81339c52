/*
 * Reads and writes the shared block's fields at fixed byte offsets, one byte at a time as
 * little-endian integers, so the layout does not depend on the host's byte order or alignment.
 * Counts are clamped both when read and when written, while the entry and counter accessors leave
 * their index range to the caller.
 */
#include "coordination/shared_block.h"

#include <algorithm>
#include <cstring>

namespace trx {
namespace {

// Header: 32-bit size at 0, 32-bit version at 4, 16-bit run and drive counts at 8 and 10, 16-bit
// last run number at 12; each table entry takes 16 bytes.
constexpr size_t kSizeOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kRunCountOffset = 8;
constexpr size_t kDriveCountOffset = 10;
constexpr size_t kLastRunOffset = 12;
constexpr size_t kDriveTableOffset = 64;
constexpr size_t kRunTableOffset = 672;
constexpr size_t kCpuCounterOffset = 7936;
constexpr size_t kEntrySize = 16;

// 38 drive entries end at 64 + 608 = 672, where the run table starts; 454 run entries end at 672 +
// 7264 = 7936, and the 256 one-byte processor counters fill the block to exactly 8192.
static_assert(kDriveTableOffset + kMaxDriveEntries * kEntrySize <= kRunTableOffset);
static_assert(kRunTableOffset + kMaxRunEntries * kEntrySize <= kCpuCounterOffset);
static_assert(kCpuCounterOffset + kCpuCounterCount == kSharedBlockSize);

// Builds the value from the highest byte down, so p[0] is least significant: bytes 0x34, 0x12 load
// as 0x1234.
uint64_t Load(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Writes the low byte first; bits beyond the given width are dropped, so Store(p, 2, 0x12345)
// keeps 0x2345.
void Store(uint8_t* p, int bytes, uint64_t value) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

// Only size and version are checked, so counts and entries can still hold anything.
bool SharedBlockView::HeaderValid() const {
  return Load(base + kSizeOffset, 4) == kSharedBlockSize &&
         Load(base + kVersionOffset, 4) == kSharedBlockVersion;
}

void SharedBlockView::Initialise() {
  std::memset(base, 0, kSharedBlockSize);
  Store(base + kSizeOffset, 4, kSharedBlockSize);
  Store(base + kVersionOffset, 4, kSharedBlockVersion);
}

int SharedBlockView::RunCount() const {
  // A stored count of 600 reads as 454.
  return std::min<int>(static_cast<int>(Load(base + kRunCountOffset, 2)), kMaxRunEntries);
}

int SharedBlockView::DriveCount() const {
  return std::min<int>(static_cast<int>(Load(base + kDriveCountOffset, 2)), kMaxDriveEntries);
}

void SharedBlockView::SetRunCount(int count) {
  Store(base + kRunCountOffset, 2, static_cast<uint64_t>(std::clamp(count, 0, kMaxRunEntries)));
}

void SharedBlockView::SetDriveCount(int count) {
  Store(base + kDriveCountOffset, 2, static_cast<uint64_t>(std::clamp(count, 0, kMaxDriveEntries)));
}

uint16_t SharedBlockView::LastRunNumber() const {
  return static_cast<uint16_t>(Load(base + kLastRunOffset, 2));
}

void SharedBlockView::SetLastRunNumber(uint16_t number) { Store(base + kLastRunOffset, 2, number); }

// state is cast from the stored 16-bit value unchecked, so it may be none of the RunState values.
RunEntry SharedBlockView::Run(int index) const {
  const uint8_t* p = base + kRunTableOffset + static_cast<size_t>(index) * kEntrySize;
  RunEntry entry;
  entry.number = static_cast<uint16_t>(Load(p, 2));
  entry.state = static_cast<RunState>(Load(p + 2, 2));
  entry.tick = static_cast<uint32_t>(Load(p + 4, 4));
  entry.driveSet = Load(p + 8, 8);
  return entry;
}

void SharedBlockView::SetRun(int index, const RunEntry& entry) {
  uint8_t* p = base + kRunTableOffset + static_cast<size_t>(index) * kEntrySize;
  Store(p, 2, entry.number);
  Store(p + 2, 2, static_cast<uint16_t>(entry.state));
  Store(p + 4, 4, entry.tick);
  Store(p + 8, 8, entry.driveSet);
}

// An index outside the clamped count does nothing. With count 3 and index 0, entries 1 and 2 move
// to 0 and 1, slot 2 is zeroed and the count becomes 2.
void SharedBlockView::RemoveRun(int index) {
  const int count = RunCount();
  if (index < 0 || index >= count) return;
  uint8_t* table = base + kRunTableOffset;
  std::memmove(table + static_cast<size_t>(index) * kEntrySize,
               table + static_cast<size_t>(index + 1) * kEntrySize,
               static_cast<size_t>(count - index - 1) * kEntrySize);
  std::memset(table + static_cast<size_t>(count - 1) * kEntrySize, 0, kEntrySize);
  SetRunCount(count - 1);
}

DriveEntry SharedBlockView::Drive(int index) const {
  const uint8_t* p = base + kDriveTableOffset + static_cast<size_t>(index) * kEntrySize;
  DriveEntry entry;
  entry.key = Load(p, 8);
  entry.tick = static_cast<uint32_t>(Load(p + 8, 4));
  return entry;
}

void SharedBlockView::SetDrive(int index, const DriveEntry& entry) {
  uint8_t* p = base + kDriveTableOffset + static_cast<size_t>(index) * kEntrySize;
  Store(p, 8, entry.key);
  Store(p + 8, 4, entry.tick);
  // The four bytes after tick are zeroed so every byte of the 16-byte slot is set.
  Store(p + 12, 4, 0);
}

// No bounds check: cpu must stay below kCpuCounterCount.
uint8_t SharedBlockView::CpuCounter(int cpu) const { return base[kCpuCounterOffset + cpu]; }

void SharedBlockView::SetCpuCounter(int cpu, uint8_t value) {
  base[kCpuCounterOffset + cpu] = value;
}

}  // namespace trx
