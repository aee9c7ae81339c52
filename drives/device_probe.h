#pragma once

#include <cstdint>
#include <string>

#include "drives/dev_num.h"

namespace trx {

// Where a path lives: its file system's device number and, when the kernel
// reports it, the id of its mount (the first field of mountinfo).
struct PathDevice {
  DevNum dev;
  uint64_t mountId = 0;
  bool hasMountId = false;
};

enum class ProbeResult {
  kOk,
  kMissing,  // the path (or a directory on the way) does not exist
  kFailed,   // any other failure (permission, I/O, ...)
};

// The two questions drive identification asks the file system.  Abstract so
// tests can describe a fake machine; Default() asks the real kernel.  All
// methods are safe to call from several threads.
class DeviceProbe {
 public:
  virtual ~DeviceProbe() = default;

  // The build's kernel implementation (statx with the mount id, stat as the
  // fallback); never deleted.
  static const DeviceProbe* Default();

  // Device and mount of path, following symlinks.  kMissing when the path
  // does not exist, kFailed on any other error; *out is set only on kOk.
  virtual ProbeResult StatPath(const std::string& path, PathDevice* out) const = 0;

  // The device number a block-device node stands for (its st_rdev).  Returns
  // false when node is not a block device or cannot be examined.
  virtual bool BlockNodeDevice(const std::string& node, DevNum* out) const = 0;
};

}  // namespace trx
