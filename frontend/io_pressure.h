// I/O pressure: the share of time tasks stalled on I/O, from the kernel's pressure stall
// figures (/proc/pressure/io, and the control group's io.pressure when the process runs in a
// group of its own).
//
// The "total" of the "some" line (microseconds in which at least one task stalled) is read on
// each poll and its growth divided by the time since the last poll. The kernel's own averages
// (avg10) move too slowly for a loop that polls twice a second: they are updated every 2 s and
// take tens of seconds to follow a change in either direction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/auto_slow.h"

namespace trx {

// The "total=" figure of the "some" line of a pressure file's text. false when there is none.
bool ParseSomeStallTotal(std::string_view text, uint64_t* totalUs);

// The io.pressure file of the control group (version 2) the process runs in, from the text of
// /proc/self/cgroup and /proc/self/mountinfo. "" when there is no such group, or the process
// runs in the root group (whose figure is the system's).
std::string CgroupIoPressurePath(std::string_view cgroupText, std::string_view mountInfoText);

// Reads a pressure file's "some" total. false (with *problem "path: reason") when it cannot.
bool ReadSomeStallTotal(const std::string& path, uint64_t* totalUs, std::string* problem);

class IoPressureMonitor {
 public:
  // Starts watching: the file at overridePath alone when it is not empty, else the system's
  // figure and the process's control group's. false (with *problem) when the main file cannot
  // be read; the group's file is only watched when it can be read.
  bool Open(const std::string& overridePath, uint64_t nowMs, std::string* problem);

  // The highest stall share among the watched files since each was last read. Unknown when no
  // file could be read or no time has passed.
  PressureSample Sample(uint64_t nowMs);

 private:
  struct Source {
    std::string path;
    uint64_t lastTotal = 0;
    uint64_t lastMs = 0;  // when lastTotal was read
  };
  std::vector<Source> sources;
};

}  // namespace trx
