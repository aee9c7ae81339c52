#include "drives/sys_block.h"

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
  disk.cardClass = disk.name.starts_with("mmcblk") || FileSays(dir + "/removable", "1");
  return disk;
}

}  // namespace trx
