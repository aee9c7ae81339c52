/*
 * Maps text numbers to compiled-in English strings. A constant table sorted by id is checked at
 * compile time, and LoadStr searches it by binary search. LoadStrU8 returns the same pointer, and
 * SetLanguage ignores its argument.
 */
#include "foundation/load_str.h"

#include <algorithm>
#include <iterator>

namespace trx {
namespace {

struct StrEntry {
  int id;
  const char* text;
};

// Sorted by id.
constexpr StrEntry kStrings[] = {
    {kStrNoexistOnly, "Diff (No overwrite)"},
    {kStrDiff, "Diff (Size/Date)"},
    {kStrUpdate, "Diff (Newer)"},
    {kStrForceCopy, "Copy (Overwrite)"},
    {kStrExistDiff, "Exist (Size/Date)"},
    {kStrExistUpdate, "Exist (Newer)"},
    {kStrSync, "Sync (Size/Date)"},
    {kStrSyncUpdate, "Sync (Newer)"},
    {kStrMoveNoexist, "Move (No overwrite)"},
    {kStrMoveAttr, "Move (Size/Date)"},
    {kStrMove, "Move (Overwrite)"},
    {kStrDelete, "Delete all"},
    {kStrTestWrite, "Test Write"},
    {kStrVerify, "Verify"},
    {kStrVerifyInfoDisp, "TX Verify Info Disp"},
    {kStrVerifyInfoCheck, "TX Verify Info Check"},
    {kStrSeparator, "---"},
    {kStrShowAllModes, "(Show all modes)"},
    {kStrCustomize, "(customize)"},
    {kStrSameDir, "Source and DestDir are identical."},
    {kStrParentToChild, "Can not move parent directory to child directory"},
    {kStrNoBackslash,
     "'\\' is missing after ':'. If you want to copy the contents of SourceDir to DestDir, "
     "append '*' to the end of SourceDir"},
    {kStrFinActNormal, "Normal"},
    {kStrFinActStandby, "Standby"},
    {kStrFinActHibernate, "Hibernate"},
    {kStrFinActShutdown, "Shutdown"},
    {kStrLogDir, "Log"},
};

// The binary search in LoadStr depends on this order, so an entry added out of place stops the
// build instead of making lookups miss.
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const StrEntry& a, const StrEntry& b) { return a.id < b.id; }),
              "the text table must stay sorted by id");

}  // namespace

const char* LoadStr(int id) {
  // lower_bound finds the first entry whose id is not below the one asked. For example, id 16
  // lands on kStrSync (19), whose id differs, so nullptr is returned.
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                             [](const StrEntry& entry, int key) { return entry.id < key; });
  if (it == std::end(kStrings) || it->id != id) return nullptr;
  return it->text;
}

const char* LoadStrU8(int id) { return LoadStr(id); }

// The locale is unused; every lookup reads the one English table.
void SetLanguage(int locale) { (void)locale; }

}  // namespace trx
