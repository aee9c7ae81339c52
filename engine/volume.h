// What the engine needs to know about a volume before any file is opened: its kind and
// capability flags, its sector size (the unbuffered alignment unit) and its cluster size.
//
// A volume is a mount. Its kind comes from the mount table's file-system type (statfs's magic
// when the mount cannot be found); the drive table adds the disk's kind (solid-state, card,
// web folder).
//
// Thread contract: the functions are re-entrant; FileSys and DriveTable are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drives/drive_table.h"
#include "engine/file_sys.h"

namespace trx {

// Volume flags. VOL_SOLID_STATE (0x20), VOL_WEB_FOLDER (0x40) and VOL_CARD (0x2000) come from
// the drive table (drives/drive_table.h).
inline constexpr uint32_t VOL_NTFS = 0x1;       // fine (<= 100 ns) timestamps: ext4, xfs, tmpfs...
inline constexpr uint32_t VOL_FAT = 0x2;        // vfat / msdos (2 s), exfat (10 ms)
inline constexpr uint32_t VOL_REFS = 0x4;       // never on Linux
inline constexpr uint32_t VOL_OTHER_FS = 0x8;   // every other file system
inline constexpr uint32_t VOL_NETWORK = 0x10;   // nfs, cifs, 9p, ceph, sshfs, davfs...
inline constexpr uint32_t VOL_LTFS = 0x80;      // never on Linux
inline constexpr uint32_t VOL_ACLS = 0x100;     // keeps POSIX ACLs
inline constexpr uint32_t VOL_STREAMS = 0x200;  // named streams: never on Linux
inline constexpr uint32_t VOL_REPARSE = 0x400;  // symlinks
inline constexpr uint32_t VOL_HARDLINKS = 0x800;
inline constexpr uint32_t VOL_USER_XATTRS = 0x10000;
inline constexpr uint32_t VOL_SPARSE = 0x20000;
inline constexpr uint32_t VOL_REFLINK = 0x40000;  // informational; never cloned
inline constexpr uint32_t VOL_CASE_INSENSITIVE = 0x80000;

// Sector size used when a volume has no block device (tmpfs, network, virtual).
inline constexpr uint32_t kDefaultSectorSize = 4096;
// Sector and cluster size when the volume cannot be queried.
inline constexpr uint32_t kFallbackVolumeUnit = 4096;

struct VolumeParams {
  uint32_t flags = 0;                          // VOL_* bits
  uint32_t sectorSize = kFallbackVolumeUnit;   // at least 512
  uint32_t clusterSize = kFallbackVolumeUnit;  // clamped to the run's bounds
  uint64_t mountId = 0;                        // 0 when unknown
  std::string root;                            // the mount point; "" when unknown
  std::string fsType;                          // "ext4", "tmpfs", "fuse.sshfs", ...
  int64_t timeGranularity = 1;                 // coarsest timestamp step, 100 ns units
};

// The kind and capability flags a file system type has by its nature (the probes of
// QueryVolumeParams add VOL_ACLS and VOL_USER_XATTRS). fsType is the mount table's type;
// when it is empty, the statfs magic decides.
uint32_t FsTypeFlags(std::string_view fsType, uint64_t magic);

// True for the statfs magic of a pseudo file system (proc, sysfs, debugfs, tracefs,
// securityfs, configfs, cgroup, ...): the sizes its files report say nothing of their content.
bool IsPseudoFsMagic(uint64_t magic);

// The coarsest timestamp step of a file system type in 100 ns units: 2 s for vfat and msdos,
// 10 ms for exfat, 1 otherwise.
int64_t FsTimeGranularity(std::string_view fsType);

// A volume's cluster size clamped to [minCluster, maxCluster].
uint32_t ClampClusterSize(uint64_t raw, uint32_t minCluster, uint32_t maxCluster);

// Queries the volume holding path (a path that does not exist yet is looked up through its
// nearest existing directory). Always fills *out: when the volume cannot be read the result
// holds only the drive table's bits and 4096 for both sizes, and false is returned with *err
// (the caller reports "GetVolumeInformation" unless the volume is a network one).
[[nodiscard]] bool QueryVolumeParams(FileSys* fs, DriveTable* drives, const std::string& path,
                                     uint32_t minCluster, uint32_t maxCluster, VolumeParams* out,
                                     SysErr* err);

}  // namespace trx
