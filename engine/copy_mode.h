// The engine's operating modes and overwrite rules. The command table of the
// front end is the one place that maps a command name to a mode and a rule.
#pragma once

namespace trx {

// Operating mode of a run, numbered as stored (3 and 6 are not assigned).
enum class CopyMode : int {
  kNone = 0,
  Copy = 1,
  Exist = 2,
  Sync = 4,
  Move = 5,
  Delete = 7,
  Verify = 8,
  VerifyInfoDisp = 9,
  VerifyInfoCheck = 10,
  TestWrite = 11,
};

// What happens when a source file already exists at the destination.
enum class OverwriteRule : int {
  kNone = 0,
  NoOverwrite = 1,  // never copies over it
  BySizeDate = 2,   // copies unless size and modification time agree within the grace
  ByNewer = 3,      // copies only when the source is newer by more than the grace
  Always = 5,       // always copies
};

// True for the modes whose run has no destination directory.
inline bool ModeHasNoDestination(CopyMode mode) {
  return mode == CopyMode::Delete || mode == CopyMode::VerifyInfoDisp ||
         mode == CopyMode::VerifyInfoCheck;
}

// True for the modes that list entries instead of changing anything.
inline bool ModeIsVerify(CopyMode mode) {
  return mode == CopyMode::Verify || mode == CopyMode::VerifyInfoDisp ||
         mode == CopyMode::VerifyInfoCheck;
}

}  // namespace trx
