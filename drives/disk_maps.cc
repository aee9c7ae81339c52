#include "drives/disk_maps.h"

namespace trx {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The part of text that is read, without a member cut by the byte limit.
// separators are the bytes that end a member.
std::string_view Bounded(std::string_view text, std::string_view separators) {
  if (text.size() <= kDiskMapMaxBytes) return text;
  // The byte after the limit tells whether the last member is whole.
  char next = text[kDiskMapMaxBytes];
  text = text.substr(0, kDiskMapMaxBytes);
  if (separators.find(next) != std::string_view::npos) return text;
  size_t cut = text.find_last_of(separators);
  return cut == std::string_view::npos ? std::string_view() : text.substr(0, cut + 1);
}

// Adds one member to list when it is an absolute path, to ignored otherwise.
void AddMember(std::string_view member, std::vector<std::string>* list,
               std::vector<std::string>* ignored) {
  member = Trim(member);
  if (member.empty()) return;
  if (member.front() != '/') {
    ignored->emplace_back(member);
    return;
  }
  list->emplace_back(member);
}

void SplitMembers(std::string_view text, std::vector<std::string>* list,
                  std::vector<std::string>* ignored) {
  size_t pos = 0;
  for (;;) {
    size_t bar = text.find('|', pos);
    AddMember(text.substr(pos, bar == std::string_view::npos ? bar : bar - pos), list, ignored);
    if (bar == std::string_view::npos) return;
    pos = bar + 1;
  }
}

}  // namespace

DriveMap ParseDriveMap(std::string_view text) {
  DriveMap map;
  text = Bounded(text, ",|");
  if (Trim(text).empty()) return map;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view group =
        text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    map.groups.emplace_back();
    SplitMembers(group, &map.groups.back(), &map.ignored);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Trailing empty groups give nobody a number; drop them.
  while (!map.groups.empty() && map.groups.back().empty()) map.groups.pop_back();
  return map;
}

RaidMap ParseRaidMap(std::string_view text) {
  RaidMap map;
  SplitMembers(Bounded(text, "|"), &map.mountPoints, &map.ignored);
  return map;
}

}  // namespace trx
