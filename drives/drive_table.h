#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drives/disk_resolver.h"
#include "drives/drive_key_registry.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

namespace trx {

// The disk_mode setting: decide from the disks, or force the answer.
enum class DiskMode { kAuto = 0, kSame = 1, kDiff = 2 };

// Volume-flag bits the engine takes from the drive table.
enum DriveVolumeFlag : uint32_t {
  VOL_SOLID_STATE = 0x20,
  VOL_WEB_FOLDER = 0x40,
  VOL_CARD = 0x2000,
};

// The disks behind one path, as the drive table sees them.
struct DriveInfo {
  // Disk identities (see VolumeDisks); a mount listed in the drive map has
  // just its group's, "map:<group number>".
  std::vector<std::string> ids;
  uint64_t slotMask = 0;   // drive-set bits of these disks (26-63), 0 if none
  uint32_t kindFlags = 0;  // DriveKindFlag bits
  bool raid = false;       // on a mount listed in the RAID map
  bool network = false;
  std::string mountPoint;
};

// Which physical disks paths live on, for one engine.  Maps each path to its
// mount and each mount to its disks (cached per mount until Reset), applies
// the user's drive and RAID maps, and gives every disk a slot of the shared
// drive set.  Thread-safe: every method takes the table's lock.
class DriveTable {
 public:
  static constexpr int kSlotCount = 64;
  static constexpr int kFirstDiskSlot = 26;  // 0-25 are Windows drive letters

  // registry may be nullptr: then no disk gets a slot (identities still
  // work; the disk mask stays empty).  The registry is called with the
  // table's lock held, so it must not call back into the table.
  DriveTable(DiskSources sources, DriveKeyRegistry* registry);

  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  // Forgets all identities, slots, cached mounts and both maps, and stores
  // the network grouping (0 by share, 1 by server, 2 all network volumes as
  // one; other values act as 0).
  void Reset(int netDrvMode);

  // Applies the driveMap setting: the mounts of each group count as one disk
  // of their own.  A member that does not exist or is not an absolute path is
  // ignored (and traced).  When a mount is listed twice, the later group wins.
  void ApplyDriveMap(std::string_view text);

  // Applies the raidMap setting: sources on these mounts never share the
  // destination's disk and add nothing to the disk mask.
  void ApplyRaidMap(std::string_view text);

  // Stores identity bytes for a slot (0-63; others are ignored).  Nothing
  // changes when the slot already holds exactly these bytes; otherwise the
  // slot's group becomes itself plus every slot with equal bytes.
  void SetDriveId(int slot, std::string_view data);

  // The slots whose identity equals slot's, itself included; 0 for an
  // unknown slot.
  uint64_t GroupMask(int slot) const;

  // The disks of path (a missing path is looked up through its nearest
  // existing parent).  A second query for a path on the same mount answers
  // from the cache.  Returns false when the path's mount cannot be found.
  [[nodiscard]] bool Lookup(const std::string& path, DriveInfo* out);

  // Whether source and destination share a physical disk: kSame and kDiff
  // decide alone; otherwise a source on a RAID-map mount never does, and
  // two paths do when their disk lists meet.  Unknown disks are different.
  bool IsSameDisk(const std::string& src, const std::string& dst, DiskMode mode);

  // Whether a copy from src to dst must let reads and writes take turns
  // rather than overlap them: kSame and kDiff decide alone; otherwise only
  // when the two share a disk (as IsSameDisk says) and one of the volumes
  // rests on a disk that cannot serve both at once: a rotating one, or one
  // whose kind is unknown (network, tmpfs, FUSE).  A solid-state disk or a
  // hypervisor's virtual disk overlaps.
  bool MustAlternate(const std::string& src, const std::string& dst, DiskMode mode);

  // The drive-set bits path contributes: its disks' slots widened by their
  // groups; 0 for a RAID-map mount or an unknown path.
  uint64_t DiskMaskOf(const std::string& path);

  // mask plus every slot grouped with one of its bits.
  uint64_t WidenMask(uint64_t mask) const;

  // The volume flags (VOL_SOLID_STATE, VOL_WEB_FOLDER, VOL_CARD) of path's
  // disks; 0 when unknown.
  uint32_t VolumeFlagsOf(const std::string& path);

 private:
  struct Slot {
    std::string idData;
    bool known = false;
    uint64_t groupMask = 0;
  };

  void SetDriveIdLocked(int slot, std::string_view data) REQUIRES(tableLock);
  uint64_t WidenMaskLocked(uint64_t mask) const REQUIRES(tableLock);
  bool LookupLocked(const std::string& path, DriveInfo* out) REQUIRES(tableLock);
  bool SameDiskLocked(const std::string& src, const std::string& dst, DriveInfo* source,
                      DriveInfo* dest) REQUIRES(tableLock);
  bool FindMountId(const std::string& path, uint64_t* mountId) REQUIRES(tableLock);
  uint64_t SlotsFor(const std::vector<std::string>& ids) REQUIRES(tableLock);

  mutable Mutex tableLock;
  DiskResolver resolver GUARDED_BY(tableLock);  // not thread-safe on its own
  DriveKeyRegistry* const keyRegistry;
  Slot slots[kSlotCount] GUARDED_BY(tableLock);
  std::unordered_map<uint64_t, DriveInfo> disksByMount GUARDED_BY(tableLock);  // mount id -> disks
  std::unordered_map<uint64_t, int> mapGroupOfMount GUARDED_BY(tableLock);     // mount id -> group
  std::unordered_set<uint64_t> raidMounts GUARDED_BY(tableLock);               // mount ids
};

}  // namespace trx
