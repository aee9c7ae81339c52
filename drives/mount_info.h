#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drives/dev_num.h"

namespace trx {

// One line of /proc/<pid>/mountinfo.  Path fields hold raw bytes with the
// kernel's octal escapes ("\040" for a space) already undone.
struct MountEntry {
  uint64_t mountId = 0;    // field 1; equals statx's stx_mnt_id
  uint64_t parentId = 0;   // field 2
  DevNum dev;              // field 3: st_dev of every file on this mount
  std::string root;        // field 4: the directory of the file system mounted here
  std::string mountPoint;  // field 5
  std::string fsType;      // after the "-" separator, e.g. "ext4", "fuse.sshfs"
  std::string source;      // e.g. "/dev/sda1", "server:/export", "tmpfs"
};

// Parses mountinfo text.  Lines that do not have the expected shape are
// skipped, so a damaged or truncated file yields the entries it does hold.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Reads and parses the mountinfo file at path (normally
// "/proc/self/mountinfo").  Returns false, leaving *out empty, when the file
// cannot be read.
[[nodiscard]] bool ReadMountInfo(const std::string& path, std::vector<MountEntry>* out);

// Finds the entry with the given mount id; nullptr when there is none.
const MountEntry* FindMountById(const std::vector<MountEntry>& mounts, uint64_t mountId);

// Finds a mount of the given device; when several mounts share it (bind
// mounts), the last one listed, which is the one on top.  nullptr when none.
const MountEntry* FindMountByDev(const std::vector<MountEntry>& mounts, DevNum dev);

}  // namespace trx
