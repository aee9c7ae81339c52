// Drive identification on the running system: real mounts, a real loop
// device.  Needs root, losetup and mkfs.ext4; skipped cleanly without them.
// Every mount and loop device a test makes is undone by the test mounts,
// also when the test fails halfway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "drives/drive_table.h"
#include "tests/support/mounts.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

bool MountIdOf(const std::string& path, uint64_t* id) {
  struct statx stx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0) return false;
  if (!(stx.stx_mask & STATX_MNT_ID)) return false;
  *id = stx.stx_mnt_id;
  return true;
}

constexpr uint64_t kMiB = 1024 * 1024;

// An empty directory made below dir, the mount point of a test mount.
std::string MountPoint(const test::TempDir& dir, const std::string& name) {
  std::string path = dir.Sub(name);
  return mkdir(path.c_str(), 0755) == 0 ? path : std::string();
}

// A directory on the root file system to hold the loop image, or "".
std::string DirOnRootMount() {
  uint64_t rootId;
  if (!MountIdOf("/", &rootId)) return "";
  for (const char* dir : {"/var/tmp", "/tmp", "/root", "/"}) {
    uint64_t id;
    if (MountIdOf(dir, &id) && id == rootId && access(dir, W_OK) == 0) return dir;
  }
  return "";
}

class DriveSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanMountLoop()) GTEST_SKIP() << "needs root, losetup, mkfs.ext4 and loop devices";
  }
};

TEST_F(DriveSystemTest, LoopFileSystemOnRootDiskIsTheRootDisk) {
  std::string parent = DirOnRootMount();
  if (parent.empty()) GTEST_SKIP() << "no writable directory on the root mount";
  test::TempDir dir(parent);
  ASSERT_FALSE(dir.Path().empty());
  std::string why;
  auto ext4 =
      test::TestMount::LoopExt4(dir.Sub("disk.img"), MountPoint(dir, "mnt"), 16 * kMiB, 512, &why);
  ASSERT_NE(ext4, nullptr) << why;

  DriveTable table(DiskSources{}, nullptr);
  table.Reset(0);
  DriveInfo root;
  DriveInfo looped;
  ASSERT_TRUE(table.Lookup("/", &root));
  ASSERT_TRUE(table.Lookup(ext4->Path(), &looped));
  EXPECT_EQ(looped.mountPoint, ext4->Path());
  EXPECT_EQ(looped.ids, root.ids);
  EXPECT_TRUE(table.IsSameDisk(ext4->Path(), "/", DiskMode::kAuto));
  EXPECT_TRUE(table.IsSameDisk(ext4->Path() + "/not/yet/made", parent, DiskMode::kAuto));
}

TEST_F(DriveSystemTest, TmpfsAndExt4AreDifferentDisks) {
  test::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string why;
  auto tmpfs = test::TestMount::Tmpfs(MountPoint(dir, "tmpfs"), 1 * kMiB, &why);
  ASSERT_NE(tmpfs, nullptr) << why;
  // The image sits beside the tmpfs, not in it: an ext4 on a file inside
  // the tmpfs would rightly count as the tmpfs's own disk.
  auto ext4 =
      test::TestMount::LoopExt4(dir.Sub("disk.img"), MountPoint(dir, "ext4"), 16 * kMiB, 512, &why);
  ASSERT_NE(ext4, nullptr) << why;
  std::filesystem::create_directories(tmpfs->Path() + "/a/b");

  DriveTable table(DiskSources{}, nullptr);
  table.Reset(0);
  EXPECT_FALSE(table.IsSameDisk(tmpfs->Path() + "/a", ext4->Path(), DiskMode::kAuto));
  EXPECT_FALSE(table.IsSameDisk(ext4->Path(), tmpfs->Path() + "/a", DiskMode::kAuto));
  EXPECT_TRUE(table.IsSameDisk(tmpfs->Path() + "/a/b", tmpfs->Path(), DiskMode::kAuto));
  DriveInfo info;
  ASSERT_TRUE(table.Lookup(tmpfs->Path(), &info));
  ASSERT_EQ(info.ids.size(), 1u);
  EXPECT_TRUE(info.ids[0].starts_with("dev:")) << info.ids[0];
}

}  // namespace
}  // namespace trx
