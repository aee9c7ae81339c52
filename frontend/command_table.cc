/*
 * Keeps the static command rows in display order and derives from them the rows a controller
 * offers, where two settings drop one of the two rows named "move" and possibly the test row.
 * FindCommandRow returns an index into the list it is given, not a text id, so an index from the
 * active list must not be used on the full one.
 */
#include "frontend/command_table.h"

#include "frontend/text_util.h"

namespace trx {

const std::vector<CommandRow>& FullCommandTable() {
  // Built once on first call; the returned reference stays valid for the rest of the program. All
  // three separators share text id 32 and differ only by name.
  static const std::vector<CommandRow> table = {
      {10, "Diff (No overwrite)", "noexist_only", CopyMode::Copy, OverwriteRule::NoOverwrite},
      {11, "Diff (Size/Date)", "diff", CopyMode::Copy, OverwriteRule::BySizeDate},
      {12, "Diff (Newer)", "update", CopyMode::Copy, OverwriteRule::ByNewer},
      {13, "Copy (Overwrite)", "force_copy", CopyMode::Copy, OverwriteRule::Always},
      {32, "---", "sep0", CopyMode::kNone, OverwriteRule::kNone},
      {14, "Exist (Size/Date)", "exist_diff", CopyMode::Exist, OverwriteRule::BySizeDate},
      {15, "Exist (Newer)", "exist_update", CopyMode::Exist, OverwriteRule::ByNewer},
      {32, "---", "sep1", CopyMode::kNone, OverwriteRule::kNone},
      {19, "Sync (Size/Date)", "sync", CopyMode::Sync, OverwriteRule::BySizeDate},
      {20, "Sync (Newer)", "sync_update", CopyMode::Sync, OverwriteRule::ByNewer},
      {23, "Move (Size/Date)", "move", CopyMode::Move, OverwriteRule::BySizeDate},
      {25, "Move (Overwrite)", "move", CopyMode::Move, OverwriteRule::Always},
      {22, "Move (No overwrite)", "move_noexist", CopyMode::Move, OverwriteRule::NoOverwrite},
      {26, "Delete all", "delete", CopyMode::Delete, OverwriteRule::Always},
      {32, "---", "sep2", CopyMode::kNone, OverwriteRule::kNone},
      {29, "Verify", "verify", CopyMode::Verify, OverwriteRule::BySizeDate},
      {30, "TX Verify Info Disp", "verify_read", CopyMode::VerifyInfoDisp, OverwriteRule::Always},
      {31, "TX Verify Info Check", "verify_check", CopyMode::VerifyInfoCheck,
       OverwriteRule::Always},
      {28, "Test Write", "test", CopyMode::TestWrite, OverwriteRule::Always},
      {33, "(Show all modes)", "(all)", CopyMode::kNone, OverwriteRule::kNone},
      {34, "(customize)", "(custom)", CopyMode::kNone, OverwriteRule::kNone},
  };
  return table;
}

std::vector<CommandRow> BuildActiveTable(int moveAttr, int testMode) {
  std::vector<CommandRow> active;
  for (const CommandRow& row : FullCommandTable()) {
    // Exactly one "move" row survives: moveAttr 0 keeps "Move (Overwrite)" (25), any other value
    // keeps "Move (Size/Date)" (23), so the name is unique in the active list.
    if (row.textId == 23 && moveAttr == 0) continue;
    if (row.textId == 25 && moveAttr != 0) continue;
    if (row.textId == 28 && testMode == 0) continue;
    // Rows keep full-table order, so later indexes shift: with moveAttr 0 the Overwrite row moves
    // from index 11 to 10.
    active.push_back(row);
  }
  return active;
}

int FindCommandRow(const std::vector<CommandRow>& table, std::string_view name, bool ignoreCase) {
  for (size_t i = 0; i < table.size(); ++i) {
    const CommandRow& row = table[i];
    if (row.IsSeparator()) continue;
    bool same = ignoreCase ? EqualsIgnoreCase(row.name, name) : name == row.name;
    // The first match wins, so in the full table "move" yields the Size/Date row. The pseudo rows
    // "(all)" and "(custom)" can match too.
    if (same) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace trx
