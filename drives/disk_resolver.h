#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drives/device_probe.h"
#include "drives/mount_info.h"
#include "drives/sys_block.h"

namespace trx {

// Kind bits of a disk; the engine turns them into volume flags.
enum DriveKindFlag : uint32_t {
  DRV_SOLID_STATE = 0x1,  // every disk under the volume has rotational 0
  DRV_WEB_FOLDER = 0x2,   // a WebDAV share
  DRV_CARD = 0x4,         // an mmcblk disk or a removable one
  // Every disk under the volume serves reads and writes at once: solid-state,
  // or a hypervisor's virtual disk (the host's device and cache decide, not
  // the rotational flag the guest is shown).
  DRV_CONCURRENT_IO = 0x8,
};

// How network volumes are told apart (the netdrv_mode setting).
enum NetDrvMode : int {
  NETDRV_BY_SHARE = 0,   // server and share (or export)
  NETDRV_BY_SERVER = 1,  // every share of one server is one disk
  NETDRV_COMMON = 2,     // all network volumes are one disk
};

// Where the resolver looks.  The defaults are the running system's; tests
// point them at a fake tree.
struct DiskSources {
  std::string mountInfoPath = "/proc/self/mountinfo";
  std::string sysRoot = "/sys";
  const DeviceProbe* probe = nullptr;  // nullptr: DeviceProbe::Default()
};

// The physical disks one mounted volume rests on, as identity texts:
//   "blk:MAJ:MIN"  a whole disk (a volume on dm or md has one per leaf disk;
//                  a loop device gives the disks of its backing file)
//   "net:TEXT"     a network volume: its mount source upper-cased, cut to the
//                  server or replaced by "#COMMON#" as netdrv_mode says
//   "dev:MAJ:MIN"  a volume without a block device (tmpfs, proc, overlay,
//                  FUSE): a disk of its own
// Two volumes share a disk exactly when their id lists meet.
struct VolumeDisks {
  uint64_t mountId = 0;
  std::string mountPoint;
  std::vector<std::string> ids;  // sorted, without duplicates, never empty
  uint32_t kindFlags = 0;        // DriveKindFlag bits
  bool network = false;
};

// Turns paths into mounts and mounts into disks, reading mountinfo and sysfs
// from the places DiskSources names.  Not thread-safe: one owner (the drive
// table) calls it under its own lock.
class DiskResolver {
 public:
  explicit DiskResolver(DiskSources sources);

  // Stores the network grouping; values other than 0-2 act as 0.
  void SetNetDrvMode(int mode);
  int netDrvMode() const { return netGrouping; }

  // Forgets the mount table so that the next query reads it afresh.
  void ForgetMounts();

  // Finds the mount that holds path.  With walkUp a path that does not exist
  // yet (a destination to be created) is looked up by its nearest existing
  // parent.  Returns false when the path cannot be examined (or, without
  // walkUp, does not exist) or its mount is missing from mountinfo.
  [[nodiscard]] bool FindMount(const std::string& path, bool walkUp, MountEntry* out);

  // The disks of one mount.  Always yields at least one id: what cannot be
  // resolved further counts as a disk of its own.
  VolumeDisks DisksOf(const MountEntry& mount);

 private:
  [[nodiscard]] bool MountOfDevice(const PathDevice& where, MountEntry* out);
  VolumeDisks Resolve(const MountEntry& mount, int depth);
  std::string NetworkId(const MountEntry& mount) const;

  DiskSources diskSources;
  const DeviceProbe* deviceProbe;
  SysBlockReader sysBlock;
  int netGrouping = NETDRV_BY_SHARE;  // a NetDrvMode
  std::vector<MountEntry> mountTable;
  bool mountTableRead = false;
};

// True for file-system types that live on another machine (nfs, cifs, 9p,
// ceph, sshfs, davfs, ...).
bool IsNetworkFsType(const std::string& fsType);

// The server part of a network mount source: "srv" for "srv:/export",
// "//srv/share", "https://user@srv/dav" and "user@srv:/home".
std::string NetworkServerOf(const std::string& source);

}  // namespace trx
