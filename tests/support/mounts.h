// Mounts for tests that need a particular file system: a tmpfs of a given size, an ext4 on a
// loop device (optionally with 4096-byte logical sectors), and bind mounts. Each object unmounts
// and detaches what it set up in its destructor, also when the test failed, so declare it after
// the TempDir that holds its mount point. All need root; check CanMount() and GTEST_SKIP
// otherwise.
#pragma once

#include <memory>
#include <string>

namespace trx::test {

// True when this process may mount (root, and a probe tmpfs mount worked). Cached.
bool CanMount();
// True when loop-backed ext4 can be made (CanMount, losetup and mkfs.ext4 present, a probe
// loop device attaches). Cached.
bool CanMountLoop();

class TestMount {
 public:
  // A tmpfs of sizeBytes on the existing directory mountPoint. Null (with *why) on failure.
  static std::unique_ptr<TestMount> Tmpfs(const std::string& mountPoint, uint64_t sizeBytes,
                                          std::string* why);
  // An ext4 file system in a sparse image file of sizeBytes at imagePath, on a loop device with
  // the given logical sector size (512 or 4096), mounted on mountPoint. The image is removed
  // again with the mount.
  static std::unique_ptr<TestMount> LoopExt4(const std::string& imagePath,
                                             const std::string& mountPoint, uint64_t sizeBytes,
                                             unsigned sectorSize, std::string* why);
  // Binds the directory source onto the existing directory mountPoint.
  static std::unique_ptr<TestMount> Bind(const std::string& source, const std::string& mountPoint,
                                         std::string* why);

  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  const std::string& Path() const { return mountedAt; }
  // The loop device ("/dev/loopN"), empty for tmpfs and bind mounts.
  const std::string& Device() const { return loopDevice; }

 private:
  TestMount() = default;

  std::string mountedAt;   // mounted when not empty
  std::string loopDevice;  // attached loop device
  std::string imageFile;   // image file to remove
};

}  // namespace trx::test
