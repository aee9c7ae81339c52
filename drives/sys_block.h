#pragma once

#include <string>
#include <vector>

#include "drives/dev_num.h"

namespace trx {

// A whole disk at the bottom of a block-device stack.
struct LeafDisk {
  std::string name;         // kernel name, e.g. "sda", "nvme0n1", "loop3"
  DevNum dev;               // from its "dev" file
  bool devKnown = false;    // false when the "dev" file could not be read
  bool solidState = false;  // queue/rotational is 0
  // A hypervisor's disk (virtio, Xen, or an emulated SCSI/ATA disk): its
  // rotational flag tells nothing of the medium behind it.
  bool virtualDisk = false;
  bool cardClass = false;  // an mmcblk disk or removable is 1
};

// A loop device with a backing file.  The disk it really uses is the disk of
// that file, which only the caller can find (through the file's mount).
struct LoopBacking {
  LeafDisk loop;            // the loop device itself, the answer of last resort
  std::string backingFile;  // as the kernel reports it
};

// What a block device rests on: whole disks and loop backing files.
struct BlockStack {
  std::vector<LeafDisk> disks;
  std::vector<LoopBacking> loops;
};

// Reads the block-device topology from a sysfs tree.  The tree's root is a
// parameter ("/sys" normally) so that tests can lay out a fake one.  Reads
// only; safe to use from several threads.
class SysBlockReader {
 public:
  explicit SysBlockReader(std::string sysRoot) : sysfsRoot(std::move(sysRoot)) {}

  // Walks the stack under dev down to its whole disks: a partition gives way
  // to its disk, a device-mapper or md device to its slaves, recursively, so
  // md over partitions of two disks yields both disks.  Loop devices with a
  // backing file end up in out->loops.  Returns false (and an empty *out)
  // when sysfs has no block device with this number.
  [[nodiscard]] bool ResolveStack(DevNum dev, BlockStack* out) const;

 private:
  void Walk(std::string dir, int depth, BlockStack* out) const;
  LeafDisk DescribeDisk(const std::string& dir) const;

  std::string sysfsRoot;
};

}  // namespace trx
