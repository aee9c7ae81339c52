// The file systems the platform tests run on: whatever the temporary directory is, a tmpfs, an
// ext4 on a loop device, and an ext4 on a loop device with 4096-byte logical sectors. Each
// volume gives a fresh empty directory and cleans everything up when it goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/mounts.h"
#include "tests/support/temp_dir.h"

namespace trx::test {

enum class VolumeKind { kTemp, kTmpfs, kExt4, kExt4Sector4k };

const char* VolumeKindName(VolumeKind kind);

class TestVolume {
 public:
  // Sets up a volume of the kind (64 MiB for the mounted ones). Null with *skipWhy when the
  // kind cannot be made here (not root, no loop devices): the caller skips the test.
  static std::unique_ptr<TestVolume> Make(VolumeKind kind, std::string* skipWhy);
  ~TestVolume();

  VolumeKind Kind() const { return volumeKind; }
  // An empty directory on the volume (below the mount root for mounted kinds, so that ext4's
  // lost+found stays out of listings).
  const std::string& Path() const { return workDir; }
  // True for the kinds whose free space is small and known (tmpfs, ext4).
  bool IsMounted() const { return volumeMount != nullptr; }

 private:
  TestVolume() = default;

  VolumeKind volumeKind = VolumeKind::kTemp;
  std::unique_ptr<TempDir> holdingDir;  // the temp dir, or the directory holding mount and image
  std::unique_ptr<TestMount> volumeMount;
  std::string workDir;
};

}  // namespace trx::test
