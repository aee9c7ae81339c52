#include "drives/disk_resolver.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace trx {
namespace {

// A loop device's backing file may itself sit on a loop device; real stacks
// are shallow, and a fake tree with a cycle stops here.
constexpr int kMaxLoopDepth = 8;

constexpr std::array<std::string_view, 11> kNetworkFsTypes = {
    "nfs",  "nfs4",       "cifs",  "smb3",  "smbfs",     "9p",
    "ceph", "fuse.sshfs", "sshfs", "davfs", "fuse.davfs"};

bool IsWebFolderFsType(const std::string& fsType) {
  return fsType == "davfs" || fsType == "fuse.davfs";
}

// Server names compare without regard to case; only ASCII letters change,
// every other byte stays as it is.
std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A cifs source may name a directory inside the share ("//srv/share/sub");
// the share is what identifies the volume.
std::string ShareOf(const std::string& source) {
  if (!source.starts_with("//")) return source;
  size_t serverEnd = source.find('/', 2);
  if (serverEnd == std::string::npos) return source;
  size_t shareEnd = source.find('/', serverEnd + 1);
  return shareEnd == std::string::npos ? source : source.substr(0, shareEnd);
}

std::string ParentPath(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LeafId(const LeafDisk& disk) {
  return "blk:" + (disk.devKnown ? disk.dev.Text() : disk.name);
}

void SortUnique(std::vector<std::string>* ids) {
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

}  // namespace

bool IsNetworkFsType(const std::string& fsType) {
  return std::find(kNetworkFsTypes.begin(), kNetworkFsTypes.end(), fsType) != kNetworkFsTypes.end();
}

std::string NetworkServerOf(const std::string& source) {
  std::string_view text = source;
  std::string_view server;
  bool url = false;
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    server = text.substr(0, text.find('/'));
  } else if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
    server = text.substr(0, text.find('/'));
    url = true;
  } else {
    // nfs "srv:/export", sshfs "user@srv:/dir" or "srv:", ceph "m1,m2:/".
    size_t colon = text.starts_with('[') ? text.find("]:") : std::string_view::npos;
    if (colon != std::string_view::npos) {
      ++colon;
    } else {
      colon = text.find(":/");
      if (colon == std::string_view::npos) colon = text.find(':');
    }
    server = text.substr(0, colon);
  }
  if (size_t at = server.rfind('@'); at != std::string_view::npos) {
    server.remove_prefix(at + 1);
  }
  // A URL's port is not part of the server's name ("[fe80::1]:443" keeps
  // its brackets).
  if (url) {
    size_t port = server.starts_with('[') ? server.find("]:") : server.rfind(':');
    if (port != std::string_view::npos) {
      server = server.substr(0, server.starts_with('[') ? port + 1 : port);
    }
  }
  return std::string(server);
}

DiskResolver::DiskResolver(DiskSources sources)
    : diskSources(std::move(sources)),
      deviceProbe(diskSources.probe ? diskSources.probe : DeviceProbe::Default()),
      sysBlock(diskSources.sysRoot) {}

void DiskResolver::SetNetDrvMode(int mode) {
  netGrouping = mode >= NETDRV_BY_SHARE && mode <= NETDRV_COMMON ? mode : NETDRV_BY_SHARE;
}

void DiskResolver::ForgetMounts() {
  mountTable.clear();
  mountTableRead = false;
}

bool DiskResolver::FindMount(const std::string& path, bool walkUp, MountEntry* out) {
  if (path.empty()) return false;
  std::string probe = path;
  for (;;) {
    PathDevice where;
    ProbeResult result = deviceProbe->StatPath(probe, &where);
    if (result == ProbeResult::kOk) return MountOfDevice(where, out);
    if (result != ProbeResult::kMissing || !walkUp) return false;
    std::string parent = ParentPath(probe);
    if (parent == probe) return false;
    probe = std::move(parent);
  }
}

bool DiskResolver::MountOfDevice(const PathDevice& where, MountEntry* out) {
  // A mount made since the table was read is found by reading it again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!mountTableRead || attempt == 1) {
      if (!ReadMountInfo(diskSources.mountInfoPath, &mountTable)) mountTable.clear();
      mountTableRead = true;
    }
    const MountEntry* mount = where.hasMountId ? FindMountById(mountTable, where.mountId)
                                               : FindMountByDev(mountTable, where.dev);
    if (mount) {
      *out = *mount;
      return true;
    }
  }
  return false;
}

VolumeDisks DiskResolver::DisksOf(const MountEntry& mount) { return Resolve(mount, 0); }

VolumeDisks DiskResolver::Resolve(const MountEntry& mount, int depth) {
  VolumeDisks volume;
  volume.mountId = mount.mountId;
  volume.mountPoint = mount.mountPoint;

  if (IsNetworkFsType(mount.fsType)) {
    volume.network = true;
    volume.ids.push_back(NetworkId(mount));
    if (IsWebFolderFsType(mount.fsType)) volume.kindFlags |= DRV_WEB_FOLDER;
    return volume;
  }

  // btrfs (and any other file system that gives its files an anonymous
  // device) names its real device only as the mount source.
  DevNum dev = mount.dev;
  DevNum nodeDev;
  if (dev.IsAnonymous() && mount.source.starts_with('/') &&
      deviceProbe->BlockNodeDevice(mount.source, &nodeDev)) {
    dev = nodeDev;
  }
  if (dev.IsAnonymous()) {
    volume.ids.push_back("dev:" + mount.dev.Text());
    return volume;
  }

  BlockStack stack;
  if (!sysBlock.ResolveStack(dev, &stack)) {
    // A block device sysfs does not show: still one disk, just opaque.
    volume.ids.push_back("blk:" + dev.Text());
    return volume;
  }
  bool allSolidState = true;
  bool allConcurrent = true;
  bool anyCard = false;
  auto addDisk = [&](const LeafDisk& disk) {
    volume.ids.push_back(LeafId(disk));
    allSolidState = allSolidState && disk.solidState;
    allConcurrent = allConcurrent && (disk.solidState || disk.virtualDisk);
    anyCard = anyCard || disk.cardClass;
  };
  for (const LeafDisk& disk : stack.disks) addDisk(disk);
  for (const LoopBacking& loop : stack.loops) {
    // The loop device reads and writes its backing file, so its real disks
    // are those of the file's volume.
    PathDevice where;
    MountEntry backingMount;
    if (depth < kMaxLoopDepth &&
        deviceProbe->StatPath(loop.backingFile, &where) == ProbeResult::kOk &&
        MountOfDevice(where, &backingMount)) {
      VolumeDisks backing = Resolve(backingMount, depth + 1);
      volume.ids.insert(volume.ids.end(), backing.ids.begin(), backing.ids.end());
      volume.network = volume.network || backing.network;
      allSolidState = allSolidState && (backing.kindFlags & DRV_SOLID_STATE);
      allConcurrent = allConcurrent && (backing.kindFlags & DRV_CONCURRENT_IO);
      anyCard = anyCard || (backing.kindFlags & DRV_CARD);
      volume.kindFlags |= backing.kindFlags & DRV_WEB_FOLDER;
      continue;
    }
    addDisk(loop.loop);
  }
  if (volume.ids.empty()) volume.ids.push_back("blk:" + dev.Text());
  SortUnique(&volume.ids);
  bool anyDisk = !(stack.disks.empty() && stack.loops.empty());
  if (allSolidState && anyDisk) volume.kindFlags |= DRV_SOLID_STATE;
  if (allConcurrent && anyDisk) volume.kindFlags |= DRV_CONCURRENT_IO;
  if (anyCard) volume.kindFlags |= DRV_CARD;
  return volume;
}

std::string DiskResolver::NetworkId(const MountEntry& mount) const {
  switch (netGrouping) {
    case NETDRV_COMMON: return "net:#COMMON#";
    case NETDRV_BY_SERVER: return "net:" + UpperAscii(NetworkServerOf(mount.source));
    default: return "net:" + UpperAscii(ShareOf(mount.source));
  }
}

}  // namespace trx
