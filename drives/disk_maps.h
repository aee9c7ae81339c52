#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trx {

// The user's manual disk settings.  On Linux their members are mount points
// (absolute paths) separated by "|":
//   driveMap "/|/home,/mnt/a|/mnt/b"  two groups; the mounts of one group
//                                     count as one disk, whatever sysfs says
//   raidMap  "/srv/raid|/mnt/array"   sources there always run in parallel
// Members that are not absolute paths (a drive letter from a Windows map,
// "C") are ignored and listed in `ignored` so the caller can trace them.

// Only this many bytes of either text are read; a member cut at the limit is
// dropped rather than taken as a different, shorter path.
constexpr size_t kDiskMapMaxBytes = 1023;

struct DriveMap {
  // groups[i] holds the mount points of group i + 1.  Every "," starts a new
  // group, so an empty group keeps its number and the numbering of the
  // groups behind it.
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> ignored;
};

struct RaidMap {
  std::vector<std::string> mountPoints;
  std::vector<std::string> ignored;
};

// Parse the setting texts.  Never fails: what cannot be used is ignored.
// Spaces and tabs around a member are dropped.
DriveMap ParseDriveMap(std::string_view text);
RaidMap ParseRaidMap(std::string_view text);

}  // namespace trx
