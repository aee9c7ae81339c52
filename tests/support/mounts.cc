// Test mounts: mount(2) for tmpfs and binds, losetup and mkfs.ext4 for loop devices.
#include "tests/support/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"

namespace trx::test {

namespace {

// Strips the trailing newline from command output so a device path can be compared and passed on
// as an argument.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Unmount(const std::string& path) {
  // A lazy detach cannot fail on a busy mount, which a failed test may leave behind.
  for (int i = 0; i < 50; ++i) {
    if (umount2(path.c_str(), 0) == 0) return true;
    // Only EBUSY is retried: up to 50 tries 20 ms apart, about one second, before falling back to
    // the lazy detach.
    if (errno != EBUSY) break;
    usleep(20000);
  }
  return umount2(path.c_str(), MNT_DETACH) == 0;
}

}  // namespace

bool CanMount() {
  // Computed once per process by a function-local static. The probe tmpfs goes on a throwaway
  // directory and is detached right away.
  static const bool can = [] {
    if (geteuid() != 0) return false;
    TempDir probe;
    if (probe.Path().empty()) return false;
    if (mount("trx-probe", probe.Path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    umount2(probe.Path().c_str(), MNT_DETACH);
    return true;
  }();
  return can;
}

bool CanMountLoop() {
  static const bool can = [] {
    if (!CanMount() || !HaveTool("losetup") || !HaveTool("mkfs.ext4")) return false;
    std::string out;
    if (RunCommand({"losetup", "--find"}, &out) != 0) return false;
    // losetup --find prints the first free loop device. rfind at position 0 is a prefix test, so
    // only output starting with /dev/loop passes.
    return Trim(out).rfind("/dev/loop", 0) == 0;
  }();
  return can;
}

std::unique_ptr<TestMount> TestMount::Tmpfs(const std::string& mountPoint, uint64_t sizeBytes,
                                            std::string* why) {
  // For example, sizeBytes 1048576 gives "size=1048576,mode=0755".
  std::string opts = "size=" + std::to_string(sizeBytes) + ",mode=0755";
  if (mount("trx-test", mountPoint.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    *why = std::string("mount tmpfs: ") + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TestMount> m(new TestMount());
  m->mountedAt = mountPoint;
  return m;
}

std::unique_ptr<TestMount> TestMount::LoopExt4(const std::string& imagePath,
                                               const std::string& mountPoint, uint64_t sizeBytes,
                                               unsigned sectorSize, std::string* why) {
  // The object is made first, so each path recorded below is undone by its destructor when a later
  // step returns null. mountedAt stays empty until the mount succeeds, so no unmount is tried for
  // a failed one.
  std::unique_ptr<TestMount> m(new TestMount());
  // O_EXCL refuses an existing file, so the destructor only unlinks an image this call created.
  // ftruncate extends the new file to sizeBytes without writing its blocks.
  int fd = open(imagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
    *why = std::string("image: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  close(fd);
  m->imageFile = imagePath;
  std::string out;
  if (RunCommand(
          {"losetup", "--find", "--show", "--sector-size", std::to_string(sectorSize), imagePath},
          &out) != 0) {
    *why = "losetup: " + out;
    return nullptr;
  }
  // --show prints the attached device. Trim drops the newline so the stored name works as an
  // argument to mkfs.ext4, mount and losetup --detach.
  m->loopDevice = Trim(out);
  out.clear();
  // No lazy init: the test should not race a kernel thread zeroing the inode tables.
  if (RunCommand(
          {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", m->loopDevice},
          &out) != 0) {
    *why = "mkfs.ext4: " + out;
    return nullptr;
  }
  if (mount(m->loopDevice.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
    *why = std::string("mount ext4: ") + strerror(errno);
    return nullptr;
  }
  m->mountedAt = mountPoint;
  return m;
}

std::unique_ptr<TestMount> TestMount::Bind(const std::string& source, const std::string& mountPoint,
                                           std::string* why) {
  // A bind mount takes no file system type or data; MS_BIND makes the kernel reuse the source's
  // tree.
  if (mount(source.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("bind mount: ") + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TestMount> m(new TestMount());
  m->mountedAt = mountPoint;
  return m;
}

TestMount::~TestMount() {
  // Teardown reverses setup: unmount first, then detach the loop device, then remove the image
  // file. Each step is skipped when its field is empty.
  if (!mountedAt.empty()) Unmount(mountedAt);
  if (!loopDevice.empty()) RunCommand({"losetup", "--detach", loopDevice});
  if (!imageFile.empty()) unlink(imageFile.c_str());
}

}  // namespace trx::test
