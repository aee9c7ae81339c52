// Drive identification on the running system: real mounts, a real loop
// device.  Needs root, losetup and mkfs.ext4; skipped cleanly without them.
// Every mount and loop device a test makes is undone by a guard, also when
// the test fails halfway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "drives/drive_table.h"

namespace trx {
namespace {

bool HaveTool(const std::string& tool) {
  std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command (its arguments are made by the test, never by
// outside input) and returns its first output line; false on failure.
bool RunForLine(const std::string& cmd, std::string* line) {
  FILE* pipe = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!pipe) return false;
  char buf[4096];
  std::string out;
  if (fgets(buf, sizeof buf, pipe)) out = buf;
  int status = pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  *line = out;
  return status == 0;
}

bool MountIdOf(const std::string& path, uint64_t* id) {
  struct statx stx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0) return false;
  if (!(stx.stx_mask & STATX_MNT_ID)) return false;
  *id = stx.stx_mnt_id;
  return true;
}

class TempDir {
 public:
  explicit TempDir(const std::string& parent) {
    std::string pattern = parent + "/trx-drives-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    if (!RunForLine("losetup -f --show '" + file + "'", &device_)) device_.clear();
  }
  ~LoopDevice() {
    if (device_.empty()) return;
    std::string cmd = "losetup -d '" + device_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not detach " << device_;
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* fsType,
        const char* options) {
    std::filesystem::create_directories(target);
    if (mount(source.c_str(), target.c_str(), fsType, 0, options) == 0) target_ = target;
  }
  ~Mount() {
    if (!target_.empty() && umount2(target_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "could not unmount " << target_;
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return !target_.empty(); }
  const std::string& path() const { return target_; }

 private:
  std::string target_;
};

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
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  }
};

TEST_F(DriveSystemTest, LoopFileSystemOnRootDiskIsTheRootDisk) {
  if (!HaveTool("losetup") || !HaveTool("mkfs.ext4")) {
    GTEST_SKIP() << "losetup or mkfs.ext4 missing";
  }
  std::string parent = DirOnRootMount();
  if (parent.empty()) GTEST_SKIP() << "no writable directory on the root mount";
  TempDir dir(parent);
  ASSERT_TRUE(dir.ok());
  std::string image = dir.path() + "/disk.img";
  std::string mkfs =
      "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(mkfs.c_str()), 0);
  LoopDevice loop(image);
  if (!loop.ok()) GTEST_SKIP() << "no loop device available";
  Mount ext4(loop.device(), dir.path() + "/mnt", "ext4", nullptr);
  if (!ext4.ok()) GTEST_SKIP() << "mounting is not permitted here";

  DriveTable table(DiskSources{}, nullptr);
  table.Reset(0);
  DriveInfo root;
  DriveInfo looped;
  ASSERT_TRUE(table.Lookup("/", &root));
  ASSERT_TRUE(table.Lookup(ext4.path(), &looped));
  EXPECT_EQ(looped.mountPoint, ext4.path());
  EXPECT_EQ(looped.ids, root.ids);
  EXPECT_TRUE(table.IsSameDisk(ext4.path(), "/", DiskMode::kAuto));
  EXPECT_TRUE(table.IsSameDisk(ext4.path() + "/not/yet/made", parent, DiskMode::kAuto));
}

TEST_F(DriveSystemTest, TmpfsAndExt4AreDifferentDisks) {
  if (!HaveTool("losetup") || !HaveTool("mkfs.ext4")) {
    GTEST_SKIP() << "losetup or mkfs.ext4 missing";
  }
  TempDir dir(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.ok());
  Mount tmpfs("tmpfs", dir.path() + "/tmpfs", "tmpfs", "size=1m");
  if (!tmpfs.ok()) GTEST_SKIP() << "mounting is not permitted here";
  // The image sits beside the tmpfs, not in it: an ext4 on a file inside
  // the tmpfs would rightly count as the tmpfs's own disk.
  std::string image = dir.path() + "/disk.img";
  std::string mkfs =
      "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(mkfs.c_str()), 0);
  LoopDevice loop(image);
  if (!loop.ok()) GTEST_SKIP() << "no loop device available";
  Mount ext4(loop.device(), dir.path() + "/ext4", "ext4", nullptr);
  ASSERT_TRUE(ext4.ok());
  std::filesystem::create_directories(tmpfs.path() + "/a/b");

  DriveTable table(DiskSources{}, nullptr);
  table.Reset(0);
  EXPECT_FALSE(table.IsSameDisk(tmpfs.path() + "/a", ext4.path(), DiskMode::kAuto));
  EXPECT_FALSE(table.IsSameDisk(ext4.path(), tmpfs.path() + "/a", DiskMode::kAuto));
  EXPECT_TRUE(table.IsSameDisk(tmpfs.path() + "/a/b", tmpfs.path(), DiskMode::kAuto));
  DriveInfo info;
  ASSERT_TRUE(table.Lookup(tmpfs.path(), &info));
  ASSERT_EQ(info.ids.size(), 1u);
  EXPECT_TRUE(info.ids[0].starts_with("dev:")) << info.ids[0];
}

}  // namespace
}  // namespace trx
