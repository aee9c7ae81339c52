/*
 * Works out what the engine needs to know about the volume holding a path. QueryVolumeParams
 * starts from the drive table's bits, opens the nearest existing directory, queries the volume and
 * looks up its mount. The file-system type comes from the mount entry, or from the statfs magic
 * through kMagics when no mount is found. FsTypeFlags and FsTimeGranularity turn that type into
 * flags and a time step. Attribute probes and the sector and cluster sizes complete the result.
 */
#include "engine/volume.h"

#include <algorithm>
#include <array>

#include "drives/disk_resolver.h"
#include "engine/path_identity.h"

namespace trx {
namespace {

// File systems whose timestamps are fine enough (100 ns or better) for the strict rules.
constexpr std::array<std::string_view, 12> kFineTimeTypes = {
    "ext2",  "ext3", "ext4",     "xfs",   "btrfs",   "f2fs",
    "tmpfs", "zfs",  "bcachefs", "ntfs3", "fuseblk", "ntfs"};
// These types get only VOL_FAT and VOL_CASE_INSENSITIVE. FsTypeFlags returns before adding the
// symlink, hard-link and sparse bits.
constexpr std::array<std::string_view, 3> kFatTypes = {"vfat", "msdos", "exfat"};

// statfs magics, for when the mount table does not name the type.
struct MagicName {
  uint64_t magic;
  std::string_view name;
};
// A magic not listed gives an empty type, which FsTypeFlags treats as VOL_OTHER_FS.
constexpr std::array<MagicName, 16> kMagics = {{
    {0xEF53, "ext4"},
    {0x58465342, "xfs"},
    {0x9123683E, "btrfs"},
    {0xF2F52010, "f2fs"},
    {0x01021994, "tmpfs"},
    {0x2FC12FC1, "zfs"},
    {0xCA451A4E, "bcachefs"},
    {0x7366746E, "ntfs3"},
    {0x4D44, "vfat"},
    {0x2011BAB0, "exfat"},
    {0x6969, "nfs"},
    {0xFF534D42, "cifs"},
    {0xFE534D42, "smb3"},
    {0x01021997, "9p"},
    {0x00C36400, "ceph"},
    {0x794C7630, "overlay"},
}};

bool IsOneOf(std::string_view type, const auto& list) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

std::string_view TypeOfMagic(uint64_t magic) {
  for (const MagicName& m : kMagics) {
    if (m.magic == magic) return m.name;
  }
  return {};
}

// True when the probe's answer shows the attribute namespace works: the attribute exists, or
// the file system says it has no such attribute (rather than "not supported").
bool ProbeXattr(FileSys* fs, const DirHandle& dir, const std::string& name) {
  std::string value;
  SysErr err;
  // The value read is thrown away. Only whether the read worked, or why it failed, is used.
  if (fs->ReadXattr(dir, name, 65536, &value, &err)) return true;
  return err.cls == ErrClass::kNotFound;
}

}  // namespace

uint32_t FsTypeFlags(std::string_view fsType, uint64_t magic) {
  // For example, an empty fsType with magic 0x4D44 gives "vfat", so the result is VOL_FAT |
  // VOL_CASE_INSENSITIVE.
  std::string_view type = fsType.empty() ? TypeOfMagic(magic) : fsType;
  if (IsOneOf(type, kFatTypes)) return VOL_FAT | VOL_CASE_INSENSITIVE;
  uint32_t flags = VOL_REPARSE | VOL_HARDLINKS | VOL_SPARSE;
  if (IsOneOf(type, kFineTimeTypes)) {
    flags |= VOL_NTFS;
  } else {
    flags |= VOL_OTHER_FS;
  }
  if (IsNetworkFsType(std::string(type))) flags |= VOL_NETWORK;
  if (type == "davfs") flags |= VOL_WEB_FOLDER;
  if (type == "cifs" || type == "smb3") flags |= VOL_CASE_INSENSITIVE;
  if (type == "btrfs") flags |= VOL_REFLINK;
  return flags;
}

bool IsPseudoFsMagic(uint64_t magic) {
  constexpr std::array<uint64_t, 14> kPseudo = {
      0x9FA0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x62656570,  // configfs
      0x0027E0EB,  // cgroup
      0x63677270,  // cgroup2
      0x6165676C,  // pstore
      0xF97CFF8C,  // selinuxfs
      0x43415D53,  // smackfs
      0x42494E4D,  // binfmt_misc
      0x65735543,  // fusectl
      0x19800202,  // mqueue
  };
  return std::find(kPseudo.begin(), kPseudo.end(), magic) != kPseudo.end();
}

int64_t FsTimeGranularity(std::string_view fsType) {
  // Units are 100 ns, so 20000000 is 2 s and 100000 is 10 ms.
  if (fsType == "vfat" || fsType == "msdos") return 20000000;
  if (fsType == "exfat") return 100000;
  return 1;
}

uint32_t ClampClusterSize(uint64_t raw, uint32_t minCluster, uint32_t maxCluster) {
  // std::clamp needs lo <= hi, so an inverted pair lets the maximum win. With min 8192, max 4096
  // and raw 65536, the result is 4096.
  if (minCluster > maxCluster) minCluster = maxCluster;
  return static_cast<uint32_t>(std::clamp<uint64_t>(raw, minCluster, maxCluster));
}

bool QueryVolumeParams(FileSys* fs, DriveTable* drives, const std::string& path,
                       uint32_t minCluster, uint32_t maxCluster, VolumeParams* out, SysErr* err) {
  *out = VolumeParams();
  DriveInfo drive;
  if (drives != nullptr && drives->Lookup(path, &drive)) {
    out->root = drive.mountPoint;
    if (drive.network) out->flags |= VOL_NETWORK;
  }
  if (drives != nullptr) out->flags |= drives->VolumeFlagsOf(path);

  DirHandle dir;
  size_t openedLen = 0;
  if (!OpenNearestDir(fs, path, &dir, &openedLen, err)) return false;
  VolumeInfo info;
  if (!fs->QueryVolume(dir, &info, err)) return false;
  MountEntry mount;
  SysErr mountErr;
  if (fs->FindMount(dir, &mount, &mountErr)) {
    out->fsType = mount.fsType;
    // A found mount overrides the drive table's mount point.
    out->root = mount.mountPoint;
  }
  // The volume query's id wins; the mount entry's id is used only when it is 0.
  out->mountId = info.mountId != 0 ? info.mountId : mount.mountId;
  if (out->fsType.empty()) out->fsType = std::string(TypeOfMagic(info.fsType));

  out->flags |= FsTypeFlags(out->fsType, info.fsType);
  out->timeGranularity = FsTimeGranularity(out->fsType);
  // FAT volumes skip both probes, so they never get VOL_ACLS or VOL_USER_XATTRS.
  if ((out->flags & VOL_FAT) == 0) {
    if (ProbeXattr(fs, dir, "system.posix_acl_access")) out->flags |= VOL_ACLS;
    if (ProbeXattr(fs, dir, "user.tx_verify")) out->flags |= VOL_USER_XATTRS;
  }
  uint32_t sector = fs->SectorSize(dir);
  // A sector size of 0 becomes 4096 and 256 becomes 512. Values of 512 and above are kept as they
  // are.
  out->sectorSize = sector == 0 ? kDefaultSectorSize : std::max<uint32_t>(sector, 512);
  // A block size of 0 gives 4096 without clamping to the run's bounds.
  out->clusterSize = info.blockSize == 0 ? kFallbackVolumeUnit
                                         : ClampClusterSize(info.blockSize, minCluster, maxCluster);
  return true;
}

}  // namespace trx
