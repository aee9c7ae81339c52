// The table of commands: display text, command name, mode and overwrite rule,
// and the active table a controller builds from it and its settings.
#pragma once

#include <string_view>
#include <vector>

#include "engine/copy_mode.h"

namespace trx {

// Display-text ids that mark rows which are not modes.
inline constexpr int kSeparatorRowId = 32;
inline constexpr int kAllModesRowId = 33;
inline constexpr int kCustomRowId = 34;

struct CommandRow {
  int textId;
  const char* displayText;
  const char* name;
  CopyMode mode;
  OverwriteRule overwrite;

  bool IsSeparator() const { return textId == kSeparatorRowId; }
  // True for rows that select a mode (not a separator and not a pseudo row).
  bool IsModeRow() const {
    return textId != kSeparatorRowId && textId != kAllModesRowId && textId != kCustomRowId;
  }
};

// The full static table in display order.
const std::vector<CommandRow>& FullCommandTable();

// The rows a controller offers: the full table except that exactly one of the two
// "move" rows is kept ("Move (Size/Date)" when moveAttr is non-zero, else
// "Move (Overwrite)") and the "test" row only when testMode is non-zero.
std::vector<CommandRow> BuildActiveTable(int moveAttr, int testMode);

// Index of the first row, separators skipped, whose name equals name ignoring
// case (exactly when ignoreCase is false). -1 when there is none.
int FindCommandRow(const std::vector<CommandRow>& table, std::string_view name,
                   bool ignoreCase = true);

}  // namespace trx
