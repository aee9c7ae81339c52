/*
 * Answers the DeviceProbe questions from the running kernel. StatPath asks statx for the device
 * and mount id, retrying on EINTR, and falls back to plain stat, which gives the device only, when
 * statx is absent or refused. BlockNodeDevice reads a block node's st_rdev. Default hands out a
 * single function-local static instance.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "drives/device_probe.h"

namespace trx {
namespace {

// ENOTDIR counts as missing too, so FindMount's walk up to a parent goes on when a path component
// is a file.
ProbeResult ClassifyErrno(int err) {
  return err == ENOENT || err == ENOTDIR ? ProbeResult::kMissing : ProbeResult::kFailed;
}

class KernelDeviceProbe final : public DeviceProbe {
 public:
  ProbeResult StatPath(const std::string& path, PathDevice* out) const override {
    struct statx stx;
    int rc;
    do {
      rc = statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &stx);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      out->dev = DevNum{stx.stx_dev_major, stx.stx_dev_minor};
      // The kernel may leave the mount id unfilled; then callers fall back to matching by device
      // number.
      out->hasMountId = (stx.stx_mask & STATX_MNT_ID) != 0;
      out->mountId = out->hasMountId ? stx.stx_mnt_id : 0;
      return ProbeResult::kOk;
    }
    // Kernels or sandboxes without statx: the device number alone still
    // finds the mount in most cases.
    if (errno != ENOSYS && errno != EPERM) return ClassifyErrno(errno);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ClassifyErrno(errno);
    out->dev = DevNum{major(st.st_dev), minor(st.st_dev)};
    out->hasMountId = false;
    out->mountId = 0;
    return ProbeResult::kOk;
  }

  bool BlockNodeDevice(const std::string& node, DevNum* out) const override {
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *out = DevNum{major(st.st_rdev), minor(st.st_rdev)};
    return true;
  }
};

}  // namespace

const DeviceProbe* DeviceProbe::Default() {
  static const KernelDeviceProbe probe;
  return &probe;
}

}  // namespace trx
