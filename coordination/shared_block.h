// The block of memory every running copy of the program shares: its layout (8192 bytes,
// little-endian) and checked access to it. Another process of the same user can write anything
// into the block, so every count is clamped before it bounds a loop and every index is checked
// before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trx {

inline constexpr size_t kSharedBlockSize = 8192;
inline constexpr uint32_t kSharedBlockVersion = 1;
inline constexpr int kMaxRunEntries = 454;
inline constexpr int kMaxDriveEntries = 38;
inline constexpr int kCpuCounterCount = 256;
// Drive entry i stands for drive-set bit kFirstDriveBit + i.
inline constexpr int kFirstDriveBit = 26;

enum class RunState : uint16_t { kNone = 0, kRunning = 1, kWaiting = 2 };

struct RunEntry {
  uint16_t number = 0;
  RunState state = RunState::kNone;
  uint32_t tick = 0;      // last sign of life (32-bit monotonic milliseconds)
  uint64_t driveSet = 0;  // drive-set bits of the disks the run reads or writes
};

struct DriveEntry {
  uint64_t key = 0;  // 0 = free
  uint32_t tick = 0;
};

// A view of the block at base (kSharedBlockSize bytes, not owned).
class SharedBlockView {
 public:
  explicit SharedBlockView(uint8_t* blockBase) : base(blockBase) {}

  // Whether the header says size 8192 and version 1.
  bool HeaderValid() const;
  // Zeroes the block and writes size and version.
  void Initialise();

  // The counts, clamped to the table sizes.
  int RunCount() const;
  int DriveCount() const;
  void SetRunCount(int count);
  void SetDriveCount(int count);
  uint16_t LastRunNumber() const;
  void SetLastRunNumber(uint16_t number);

  // index must lie in 0 .. kMaxRunEntries - 1.
  RunEntry Run(int index) const;
  void SetRun(int index, const RunEntry& entry);
  // Removes run index: the entries behind it move up one place and the count drops by one.
  void RemoveRun(int index);

  // index must lie in 0 .. kMaxDriveEntries - 1.
  DriveEntry Drive(int index) const;
  void SetDrive(int index, const DriveEntry& entry);

  // cpu must lie in 0 .. kCpuCounterCount - 1.
  uint8_t CpuCounter(int cpu) const;
  void SetCpuCounter(int cpu, uint8_t value);

 private:
  uint8_t* base;
};

}  // namespace trx
