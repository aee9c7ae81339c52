// The shared table through which running copies agree on bit numbers for disks.
#pragma once

#include <cstdint>

namespace trx {

// Implemented by instance coordination; tests use a fake.
class DriveKeyRegistry {
 public:
  virtual ~DriveKeyRegistry() = default;
  // Returns the drive-set bit (26-63) for key, -1 when the table is full, or
  // 0 when the shared block is missing or busy.  Safe from any thread.
  virtual int RegisterDriveKey(uint64_t key) = 0;
};

}  // namespace trx
