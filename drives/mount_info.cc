#include "drives/mount_info.h"

#include <charconv>

#include "drives/sys_files.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

// The mount table of a machine with very many mounts stays well below this.
constexpr size_t kMaxMountInfoBytes = size_t{16} << 20;

// Splits at single spaces.  The kernel escapes spaces inside fields, and an
// empty field (a mount whose source is "") stays an empty field so that the
// fields after it keep their places.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  if (line.empty()) return fields;
  size_t pos = 0;
  for (;;) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's "\ooo" escapes (space, tab, newline, backslash); any
// other byte, invalid UTF-8 included, is kept as it is.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
        IsOctal(text[i + 3])) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

template <typename Int>
bool ParseDecimal(std::string_view text, Int* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDevNum(std::string_view text, DevNum* dev) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseDecimal(text.substr(0, colon), &dev->majorNum) &&
         ParseDecimal(text.substr(colon + 1), &dev->minorNum);
}

bool ParseLine(std::string_view line, MountEntry* entry) {
  std::vector<std::string_view> fields = SplitFields(line);
  // Six fixed fields, any number of optional ones, "-", then type, source
  // and the super-block options, which the kernel always writes.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 3 >= fields.size()) return false;
  if (!ParseDecimal(fields[0], &entry->mountId) || !ParseDecimal(fields[1], &entry->parentId) ||
      !ParseDevNum(fields[2], &entry->dev)) {
    return false;
  }
  entry->root = Unescape(fields[3]);
  entry->mountPoint = Unescape(fields[4]);
  entry->fsType = Unescape(fields[dash + 1]);
  entry->source = Unescape(fields[dash + 2]);
  return true;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    MountEntry entry;
    if (ParseLine(text.substr(pos, end - pos), &entry)) {
      mounts.push_back(std::move(entry));
    }
    pos = end + 1;
  }
  return mounts;
}

bool ReadMountInfo(const std::string& path, std::vector<MountEntry>* out) {
  out->clear();
  std::string text;
  if (!ReadWholeFile(path, kMaxMountInfoBytes, &text).Ok()) return false;
  *out = ParseMountInfo(text);
  return true;
}

const MountEntry* FindMountById(const std::vector<MountEntry>& mounts, uint64_t mountId) {
  for (const MountEntry& entry : mounts) {
    if (entry.mountId == mountId) return &entry;
  }
  return nullptr;
}

const MountEntry* FindMountByDev(const std::vector<MountEntry>& mounts, DevNum dev) {
  const MountEntry* found = nullptr;
  for (const MountEntry& entry : mounts) {
    if (entry.dev == dev) found = &entry;
  }
  return found;
}

}  // namespace trx
