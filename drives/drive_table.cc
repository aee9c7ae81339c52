/*
 * Maps paths to disk identities for one engine, everything under tableLock. Lookup finds a path's
 * mount through the resolver and caches that mount's DriveInfo by mount id. A drive-map group id
 * replaces the mount's own disks when the mount is mapped. Each identity is hashed and registered
 * with the shared registry to get a slot bit. Slots holding equal identity bytes form groups whose
 * masks stay symmetric, and WidenMask folds those groups into a mask. Applying either map clears
 * the per-mount cache so that later lookups pick up the new settings.
 */
#include "drives/drive_table.h"

#include <algorithm>

#include "drives/disk_maps.h"
#include "foundation/hash_bytes.h"
#include "foundation/text_conv.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// The shift is only defined for slots 0-63; each caller checks the range first.
uint64_t SlotBit(int slot) { return uint64_t{1} << slot; }

// Walks both sorted lists as a merge, in linear time. For a={"blk:8:0","blk:8:16"} and
// b={"blk:8:16"}, i passes "blk:8:0" because it sorts lower, then the two match and the result is
// true.
bool ListsMeet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Both lists are sorted.
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

void TraceIgnored(const char* setting, const std::vector<std::string>& members) {
  for (const std::string& member : members) {
    Trace("%s: ignored \"%s\" (not a mount point path)\n", setting,
          EscapeForDisplay(member).c_str());
  }
}

}  // namespace

DriveTable::DriveTable(DiskSources sources, DriveKeyRegistry* registry)
    : resolver(std::move(sources)), keyRegistry(registry) {}

void DriveTable::Reset(int netDrvMode) {
  MutexLock guard(tableLock);
  for (Slot& slot : slots) slot = Slot();
  disksByMount.clear();
  mapGroupOfMount.clear();
  raidMounts.clear();
  resolver.ForgetMounts();
  resolver.SetNetDrvMode(netDrvMode);
}

void DriveTable::ApplyDriveMap(std::string_view text) {
  DriveMap map = ParseDriveMap(text);
  TraceIgnored("driveMap", map.ignored);
  MutexLock guard(tableLock);
  mapGroupOfMount.clear();
  // Cached DriveInfo holds the old group ids and slots, so the cache must go when the groups
  // change.
  disksByMount.clear();
  for (size_t i = 0; i < map.groups.size(); ++i) {
    for (const std::string& member : map.groups[i]) {
      uint64_t mountId;
      if (!FindMountId(member, &mountId)) {
        Trace("driveMap: no mount found for \"%s\"\n", EscapeForDisplay(member).c_str());
        continue;
      }
      // Groups are numbered from 1, and an empty group still uses up its number. When a mount
      // appears twice, the later group overwrites the earlier one.
      mapGroupOfMount[mountId] = static_cast<int>(i + 1);
    }
  }
}

void DriveTable::ApplyRaidMap(std::string_view text) {
  RaidMap map = ParseRaidMap(text);
  TraceIgnored("raidMap", map.ignored);
  MutexLock guard(tableLock);
  raidMounts.clear();
  // The cached raid flag would otherwise stay stale.
  disksByMount.clear();
  for (const std::string& member : map.mountPoints) {
    uint64_t mountId;
    if (!FindMountId(member, &mountId)) {
      Trace("raidMap: no mount found for \"%s\"\n", EscapeForDisplay(member).c_str());
      continue;
    }
    raidMounts.insert(mountId);
  }
}

bool DriveTable::FindMountId(const std::string& path, uint64_t* mountId) {
  // A map member must exist: looking up a parent instead would put the
  // parent's whole volume into the group.
  MountEntry mount;
  if (!resolver.FindMount(path, /*walkUp=*/false, &mount)) return false;
  *mountId = mount.mountId;
  return true;
}

void DriveTable::SetDriveId(int slot, std::string_view data) {
  MutexLock guard(tableLock);
  SetDriveIdLocked(slot, data);
}

void DriveTable::SetDriveIdLocked(int slot, std::string_view data) {
  if (slot < 0 || slot >= kSlotCount) return;
  Slot& target = slots[slot];
  // Setting the same bytes again leaves every mask as it is.
  if (target.known && target.idData == data) return;
  // The slot's old identity leaves its former group.
  for (int i = 0; i < kSlotCount; ++i) {
    if (i != slot) slots[i].groupMask &= ~SlotBit(slot);
  }
  target.idData.assign(data);
  target.known = true;
  target.groupMask = SlotBit(slot);
  // Example: slots 30 and 40 hold "blk:8:0" and slot 50 is set to it. Slot 50's mask becomes bits
  // 30, 40 and 50, and slots 30 and 40 each gain bit 50.
  for (int i = 0; i < kSlotCount; ++i) {
    if (i == slot || !slots[i].known || slots[i].idData != data) continue;
    slots[i].groupMask |= SlotBit(slot);
    target.groupMask |= SlotBit(i);
  }
}

uint64_t DriveTable::GroupMask(int slot) const {
  MutexLock guard(tableLock);
  if (slot < 0 || slot >= kSlotCount) return 0;
  return slots[slot].groupMask;
}

uint64_t DriveTable::WidenMask(uint64_t mask) const {
  MutexLock guard(tableLock);
  return WidenMaskLocked(mask);
}

uint64_t DriveTable::WidenMaskLocked(uint64_t mask) const {
  uint64_t wide = mask;
  // Each group mask already lists every slot with equal bytes, so one pass suffices.
  for (int i = 0; i < kSlotCount; ++i) {
    if (mask & SlotBit(i)) wide |= slots[i].groupMask;
  }
  return wide;
}

uint64_t DriveTable::SlotsFor(const std::vector<std::string>& ids) {
  if (!keyRegistry) return 0;
  uint64_t mask = 0;
  for (const std::string& id : ids) {
    // Every process hashing the same identity text asks for the same key, so all of them agree on
    // its bit. A result of -1 (table full) also fails the range check below.
    int slot = keyRegistry->RegisterDriveKey(HashBytes64(id.data(), id.size()));
    // 0 means the shared block could not answer: the disk keeps only its
    // process-local identity and must not claim the bit of drive A:.
    if (slot < kFirstDiskSlot || slot >= kSlotCount) continue;
    SetDriveIdLocked(slot, id);
    mask |= SlotBit(slot);
  }
  return mask;
}

bool DriveTable::Lookup(const std::string& path, DriveInfo* out) {
  MutexLock guard(tableLock);
  return LookupLocked(path, out);
}

bool DriveTable::LookupLocked(const std::string& path, DriveInfo* out) {
  MountEntry mount;
  if (!resolver.FindMount(path, /*walkUp=*/true, &mount)) return false;
  // The cache is keyed by mount id, so any other path on the same mount is answered here without
  // resolving its disks again.
  auto cached = disksByMount.find(mount.mountId);
  if (cached != disksByMount.end()) {
    *out = cached->second;
    return true;
  }
  VolumeDisks volume = resolver.DisksOf(mount);
  DriveInfo info;
  info.mountPoint = volume.mountPoint;
  info.kindFlags = volume.kindFlags;
  info.network = volume.network;
  info.raid = raidMounts.count(mount.mountId) != 0;
  auto group = mapGroupOfMount.find(mount.mountId);
  if (group != mapGroupOfMount.end()) {
    // Every mount of one group gets the same single id, for example "map:1", so their lists meet
    // and they share one slot.
    info.ids.push_back("map:" + std::to_string(group->second));
  } else {
    info.ids = std::move(volume.ids);
  }
  info.slotMask = SlotsFor(info.ids);
  disksByMount.emplace(mount.mountId, info);
  *out = std::move(info);
  return true;
}

bool DriveTable::IsSameDisk(const std::string& src, const std::string& dst, DiskMode mode) {
  // A forced answer needs no lookup and takes no lock.
  if (mode == DiskMode::kSame) return true;
  if (mode == DiskMode::kDiff) return false;
  MutexLock guard(tableLock);
  DriveInfo source;
  DriveInfo dest;
  return SameDiskLocked(src, dst, &source, &dest);
}

bool DriveTable::MustAlternate(const std::string& src, const std::string& dst, DiskMode mode) {
  // The user's override answers both questions alike.
  if (mode != DiskMode::kAuto) return IsSameDisk(src, dst, mode);
  MutexLock guard(tableLock);
  DriveInfo source;
  DriveInfo dest;
  if (!SameDiskLocked(src, dst, &source, &dest)) return false;
  // Reads and writes may overlap only when both volumes carry DRV_CONCURRENT_IO. A solid-state
  // source on the same disk as a rotating destination therefore gives 0, so the copy alternates.
  return (source.kindFlags & dest.kindFlags & DRV_CONCURRENT_IO) == 0;
}

bool DriveTable::SameDiskLocked(const std::string& src, const std::string& dst, DriveInfo* source,
                                DriveInfo* dest) {
  // Only the source's RAID flag counts; a destination on a RAID-map mount can still share a disk.
  if (!LookupLocked(src, source) || source->raid) return false;
  if (!LookupLocked(dst, dest)) return false;
  return ListsMeet(source->ids, dest->ids);
}

uint64_t DriveTable::DiskMaskOf(const std::string& path) {
  MutexLock guard(tableLock);
  DriveInfo info;
  if (!LookupLocked(path, &info) || info.raid) return 0;
  return WidenMaskLocked(info.slotMask);
}

uint32_t DriveTable::VolumeFlagsOf(const std::string& path) {
  MutexLock guard(tableLock);
  DriveInfo info;
  if (!LookupLocked(path, &info)) return 0;
  uint32_t flags = 0;
  // DRV_CONCURRENT_IO has no volume flag and is dropped here.
  if (info.kindFlags & DRV_SOLID_STATE) flags |= VOL_SOLID_STATE;
  if (info.kindFlags & DRV_WEB_FOLDER) flags |= VOL_WEB_FOLDER;
  if (info.kindFlags & DRV_CARD) flags |= VOL_CARD;
  return flags;
}

}  // namespace trx
