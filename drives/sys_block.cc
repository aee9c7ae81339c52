#include "drives/sys_block.h"

#include <array>
#include <charconv>
#include <string_view>

#include "drives/sys_files.h"

namespace trx {
namespace {

// Deep enough for any real stack (dm over md over partitions over loop);
// a cycle in a damaged or fake tree stops here instead of recursing forever.
constexpr int kMaxStackDepth = 16;

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParseDevFile(const std::string& text, DevNum* dev) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto major = std::from_chars(begin, begin + colon, dev->majorNum);
  if (major.ec != std::errc() || major.ptr != begin + colon) return false;
  auto minor = std::from_chars(begin + colon + 1, end, dev->minorNum);
  return minor.ec == std::errc() && minor.ptr == end;
}

bool FileSays(const std::string& path, std::string_view value) {
  std::string text;
  return ReadFirstLine(path, &text) && text == value;
}

// Buses whose disks only a hypervisor presents.
constexpr std::array<std::string_view, 2> kVirtualBuses = {"virtio", "xen"};

// Inquiry texts (lower case, without padding) of the disks hypervisors
// emulate on SCSI or ATA: QEMU/KVM, VMware, Hyper-V, VirtualBox, Google
// Compute Engine.
constexpr std::array<std::string_view, 4> kVirtualVendors = {"qemu", "vmware", "msft", "google"};
constexpr std::array<std::string_view, 4> kVirtualModelPrefixes = {
    "qemu harddisk", "vbox harddisk", "virtual disk", "persistentdisk"};

std::string LowerTrimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t begin = text.find_first_not_of(" \t");
  text.erase(0, begin == std::string::npos ? text.size() : begin);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string InquiryText(const std::string& path) {
  std::string text;
  return ReadFirstLine(path, &text) ? LowerTrimmed(std::move(text)) : std::string();
}

bool IsVirtualDisk(const std::string& dir) {
  std::string bus;
  if (ResolvePath(dir + "/device/subsystem", &bus)) {
    std::string name = BaseName(bus);
    for (std::string_view known : kVirtualBuses) {
      if (name == known) return true;
    }
  }
  std::string vendor = InquiryText(dir + "/device/vendor");
  // VMware's older firmware pads its vendor as "VMware,".
  if (vendor.ends_with(',')) vendor.pop_back();
  for (std::string_view known : kVirtualVendors) {
    if (vendor == known) return true;
  }
  std::string model = InquiryText(dir + "/device/model");
  for (std::string_view prefix : kVirtualModelPrefixes) {
    if (model.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool SysBlockReader::ResolveStack(DevNum dev, BlockStack* out) const {
  *out = BlockStack();
  std::string dir;
  if (!ResolvePath(sysfsRoot + "/dev/block/" + dev.Text(), &dir)) return false;
  Walk(std::move(dir), 0, out);
  return true;
}

void SysBlockReader::Walk(std::string dir, int depth, BlockStack* out) const {
  // A partition's directory sits inside its disk's directory.
  if (PathExists(dir + "/partition")) dir = ParentDir(dir);

  if (depth < kMaxStackDepth) {
    std::vector<std::string> slaves;
    bool walkedSlave = false;
    if (ListDirNames(dir + "/slaves", &slaves)) {
      for (const std::string& slave : slaves) {
        std::string slaveDir;
        if (!ResolvePath(sysfsRoot + "/class/block/" + slave, &slaveDir)) continue;
        Walk(std::move(slaveDir), depth + 1, out);
        walkedSlave = true;
      }
    }
    if (walkedSlave) return;
  }

  LeafDisk disk = DescribeDisk(dir);
  std::string backing;
  // An unbound loop device has no loop/ directory; one whose file was
  // unlinked cannot be followed by name any more (another file may now have
  // that name), so both count as disks of their own.
  if (ReadFirstLine(dir + "/loop/backing_file", &backing) && !backing.empty() &&
      !backing.ends_with(kDeletedSuffix)) {
    for (const LoopBacking& known : out->loops) {
      if (known.loop.name == disk.name) return;
    }
    out->loops.push_back(LoopBacking{std::move(disk), std::move(backing)});
    return;
  }
  for (const LeafDisk& known : out->disks) {
    if (known.name == disk.name) return;
  }
  out->disks.push_back(std::move(disk));
}

LeafDisk SysBlockReader::DescribeDisk(const std::string& dir) const {
  LeafDisk disk;
  disk.name = BaseName(dir);
  std::string devText;
  disk.devKnown = ReadFirstLine(dir + "/dev", &devText) && ParseDevFile(devText, &disk.dev);
  disk.solidState = FileSays(dir + "/queue/rotational", "0");
  disk.virtualDisk = IsVirtualDisk(dir);
  disk.cardClass = disk.name.starts_with("mmcblk") || FileSays(dir + "/removable", "1");
  return disk;
}

}  // namespace trx
