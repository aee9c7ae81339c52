#pragma once

#include <cstdint>
#include <string>

namespace trx {

// A device number split into its major and minor parts, as the kernel shows it
// in mountinfo ("8:1") and under /sys/dev/block.  Kept free of dev_t so that
// headers stay portable.
struct DevNum {
  uint32_t majorNum = 0;
  uint32_t minorNum = 0;

  friend bool operator==(const DevNum&, const DevNum&) = default;

  // "MAJ:MIN" in decimal, the form sysfs and mountinfo use.
  std::string Text() const { return std::to_string(majorNum) + ":" + std::to_string(minorNum); }
  // Major 0 is the kernel's range of anonymous devices: file systems without
  // a block device of their own (tmpfs, proc, overlay, FUSE, NFS, btrfs).
  bool IsAnonymous() const { return majorNum == 0; }
};

}  // namespace trx
