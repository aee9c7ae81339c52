/*
 * Measures how much of the time tasks stalled on I/O by reading the cumulative "some" total of
 * kernel pressure files. CgroupIoPressurePath finds the control group's file from the text of
 * /proc/self/cgroup and mountinfo, ReadSomeStallTotal reads one file and parses it with
 * ParseSomeStallTotal, and IoPressureMonitor keeps one Source per watched file. Open must come
 * before Sample: it records each file's first total and time, and each Sample turns the growth
 * since then into a percentage and moves that baseline forward.
 */
#include "frontend/io_pressure.h"

#include <algorithm>

#include "foundation/sys_err.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

// Byte caps passed to ReadWholeFile: the small one for a pressure file, the larger one for the
// /proc/self lists.
constexpr size_t kPressureFileLimit = 4096;
constexpr size_t kProcListLimit = 1 << 20;

// The lines of text, without their line ends.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // fn returns false to stop early; a last line without a line end is still passed, and text
  // ending in '\n' yields no empty last line.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The space-separated field number index (0-based) of line; "" when there are fewer.
std::string_view Field(std::string_view line, int index) {
  // Runs of spaces count as one separator and leading spaces are skipped, so Field("  a  b", 1) is
  // "b"; tabs are not separators.
  for (int i = 0;; ++i) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    size_t end = line.find(' ');
    if (i == index) return line.substr(0, end);
    if (end == std::string_view::npos) return {};
    line.remove_prefix(end);
  }
}

// The kernel writes spaces, tabs, new lines and backslashes in mount points as \ooo.
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit is limited to 0-3 so the value fits a byte, and i + 3 < size makes sure all
    // three digits exist: "a\040b" becomes "a b" (4 * 8 = 32, a space). A backslash not followed
    // by such digits is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

bool ParseSomeStallTotal(std::string_view text, uint64_t* totalUs) {
  bool found = false;
  ForEachLine(text, [&](std::string_view line) {
    // Lines before the "some" line are passed over; the first "some" line ends the search whether
    // or not it holds a usable total, so a later one is never read.
    if (line.substr(0, 5) != "some ") return true;
    size_t at = line.find(" total=");
    if (at == std::string_view::npos) return false;
    std::string_view digits = line.substr(at + 7);
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    // At most 19 digits keeps the value below 10^19, which fits uint64_t, so the loop below cannot
    // overflow; a longer or missing number counts as no total.
    if (digits.empty() || digits.size() > 19) return false;
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    *totalUs = value;
    found = true;
    return false;
  });
  return found;
}

std::string CgroupIoPressurePath(std::string_view cgroupText, std::string_view mountInfoText) {
  // The version 2 line reads "0::/path".
  std::string_view groupPath;
  ForEachLine(cgroupText, [&](std::string_view line) {
    if (line.substr(0, 3) != "0::") return true;
    groupPath = line.substr(3);
    return false;
  });
  // A group path that is missing, relative or the root "/" yields "", as the root group's file
  // would repeat the system-wide figure.
  if (groupPath.empty() || groupPath[0] != '/' || groupPath == "/") return {};
  // mountinfo: id parent major:minor root mount-point options [optional...] - type source ...
  std::string path;
  ForEachLine(mountInfoText, [&](std::string_view line) {
    size_t dash = line.find(" - ");
    // Only cgroup2 mounts count; the type is the first field after " - ", since the optional
    // fields before it vary in number.
    if (dash == std::string_view::npos || Field(line.substr(dash + 3), 0) != "cgroup2") {
      return true;
    }
    std::string root = UnescapeMountField(Field(line, 3));
    std::string mountPoint = UnescapeMountField(Field(line, 4));
    std::string_view rel = groupPath;
    if (root != "/") {
      // A mount of a sub-tree shows the groups below its root.
      if (rel.substr(0, root.size()) != root ||
          (rel.size() > root.size() && rel[root.size()] != '/')) {
        return true;
      }
      rel.remove_prefix(root.size());
    }
    // A group that is the mount's root itself (rel "" or "/") is skipped and the search goes on;
    // the first mount that gives a path wins.
    if (rel.empty() || rel == "/") return true;
    path = mountPoint + std::string(rel) + "/io.pressure";
    return false;
  });
  return path;
}

bool ReadSomeStallTotal(const std::string& path, uint64_t* totalUs, std::string* problem) {
  std::string text;
  WholeFileResult result = ReadWholeFile(path, kPressureFileLimit, &text);
  if (!result.Ok()) {
    // kSystem faults carry an errno text; any other fault of ReadWholeFile is reported as not a
    // pressure file.
    if (result.fault == WholeFileFault::kSystem) {
      *problem = path + ": " + SysErrText(result.err);
    } else {
      *problem = path + ": not a pressure file";
    }
    return false;
  }
  if (!ParseSomeStallTotal(text, totalUs)) {
    *problem = path + ": no \"some\" total in it";
    return false;
  }
  return true;
}

bool IoPressureMonitor::Open(const std::string& overridePath, uint64_t nowMs,
                             std::string* problem) {
  // Clearing first lets Open be called again; the main file is read before it is stored, so a
  // failed Open leaves no sources and Sample then measures nothing.
  sources.clear();
  Source main;
  main.lastMs = nowMs;
  main.path = overridePath.empty() ? "/proc/pressure/io" : overridePath;
  if (!ReadSomeStallTotal(main.path, &main.lastTotal, problem)) return false;
  sources.push_back(main);
  // An override is watched alone; failing to read the /proc lists or the group's file is not an
  // error, and the main file is then watched alone.
  if (!overridePath.empty()) return true;
  std::string cgroupText, mountInfoText;
  if (!ReadWholeFile("/proc/self/cgroup", kProcListLimit, &cgroupText).Ok() ||
      !ReadWholeFile("/proc/self/mountinfo", kProcListLimit, &mountInfoText).Ok()) {
    return true;
  }
  Source group;
  group.lastMs = nowMs;
  group.path = CgroupIoPressurePath(cgroupText, mountInfoText);
  std::string ignored;
  if (!group.path.empty() && ReadSomeStallTotal(group.path, &group.lastTotal, &ignored)) {
    sources.push_back(group);
  }
  return true;
}

PressureSample IoPressureMonitor::Sample(uint64_t nowMs) {
  PressureSample sample;
  for (Source& source : sources) {
    // Skipping when no time has passed keeps elapsedUs above zero for the division below.
    if (nowMs <= source.lastMs) continue;
    uint64_t total = 0;
    std::string ignored;
    // A file that cannot be read this time is compared with its last figure next time.
    if (!ReadSomeStallTotal(source.path, &total, &ignored)) continue;
    uint64_t elapsedUs = (nowMs - source.lastMs) * 1000;
    // A total that went back (a file rewritten by hand, a group re-created) starts afresh.
    uint64_t grown = total >= source.lastTotal ? total - source.lastTotal : 0;
    source.lastTotal = total;
    source.lastMs = nowMs;
    // Split into quotient and remainder so grown * 100 is never formed whole: with 500 ms elapsed
    // (500000 us) and 125000 us grown, 0 * 100 + 12500000 / 500000 gives 25. The share is clamped
    // to 100, and the sample keeps the highest share over all sources.
    int pct = static_cast<int>(
        std::min<uint64_t>(grown / elapsedUs * 100 + grown % elapsedUs * 100 / elapsedUs, 100));
    sample.known = true;
    sample.stallPct = std::max(sample.stallPct, pct);
  }
  return sample;
}

}  // namespace trx
