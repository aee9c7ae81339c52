// The system side of run coordination: the runtime directory, the shared block file mapped into
// this process, the block's zero-wait lock, and the liveness lock each registered run holds for
// as long as its entry exists (a lock that another process can take means its run is dead).
//
// Thread contract: one object is used by one thread at a time (the coordinator serialises).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace trx {

class CoordFiles {
 public:
  virtual ~CoordFiles() = default;

  // The mapped block (kSharedBlockSize bytes); valid for the object's life.
  virtual uint8_t* Block() = 0;
  // Takes the block's lock without waiting. false when another holder has it (or the lock
  // failed); then the block must not be touched. While it is held the block file is at least
  // kSharedBlockSize bytes long (it is grown back when something shrank it).
  virtual bool TryLockBlock() = 0;
  virtual void UnlockBlock() = 0;

  // Takes the liveness lock of run number, creating its file. false when another process holds
  // it or the file cannot be made safely. Replaces a lock held before.
  virtual bool TakeRunLock(uint16_t number) = 0;
  // Gives the held liveness lock up; with removeFile (only under the block's lock) its file goes
  // too.
  virtual void DropRunLock(bool removeFile) = 0;
  // Whether the run of number is alive: its liveness lock is held by some process. A lock
  // that can be taken (or a file that is missing) means its owner is dead; the file is removed.
  virtual bool RunAlive(uint16_t number) = 0;
};

// The runtime directory of this user's runs: $XDG_RUNTIME_DIR/trx when that variable is an
// absolute path, else /tmp/trx-<uid>.
std::string CoordDirPath();

// Opens (creating when missing) the directory dir (mode 0700) and the block file in it, and maps
// the block. The directory must be a real directory (not a symbolic link) of the effective user
// that no one else may enter; the block file a regular file of the effective user that no one
// else may write. nullptr with *problem (one line naming the path and the reason) otherwise.
std::unique_ptr<CoordFiles> OpenCoordFiles(const std::string& dir, std::string* problem);

}  // namespace trx
