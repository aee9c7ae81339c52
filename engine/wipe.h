// Wiping: the overwrite of a file with random patterns before it is deleted, and the random
// rename that hides its old name. Used by the deleter in a Delete run with CF_WIPE_DEL (one
// random pass) or CF_WIPE_NSA (random, random, zeros).
//
// The patterns are made once per run (PrepareWipeData) into a buffer of the wiper's own,
// bounded by the run's main-buffer size, and written with several unbuffered writes in flight
// through the platform's IoQueue.
//
// Thread contract: Prepare and Release on one thread with no wipe running; WriteRandomData may
// be called from one thread at a time (wiping is serial: the delete workers are off). The
// random-name helpers are pure apart from the generator the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "engine/file_sys.h"
#include "foundation/page_buf.h"

namespace trx {

class LiveTotals;
class SpeedControl;
class RunControl;

// What the patterns and the writes are sized by.
struct WipeParams {
  uint32_t unit = 4096;          // destination unit (sector size): blockSize = max(unit, 4096)
  int32_t maxOvlNum = 8;         // writes in flight per file (1: one at a time)
  int64_t maxOvlSize = 1 << 20;  // bytes per write at most
  int64_t bufSize = 0;           // room the patterns may take (the run's main-buffer size)
  int64_t writeSize = 0;         // the run's write size: no piece is larger
  int64_t minSize = 0;           // smaller files are written through the system cache
  bool threePasses = false;      // CF_WIPE_NSA: random, random, zeros
  bool sysRandom = false;        // CF_WIPE_SYSRANDOM: the system's random bytes
  bool osBuf = false;            // CF_WRITE_OSBUF: always through the cache
  bool overlapped = true;        // several writes in flight
};

// Where a failed wipe stopped: step names the error line of the write rules ("WriteFileWait",
// "WriteFileWait2") when a write failed, else nullptr; err is the system error (code 0 with
// "WriteFileWait2" or a changed file).
struct WipeFailure {
  const char* step = nullptr;
  SysErr err;
  bool changed = false;  // the file at the name is not the one the listing saw
};

class Wiper {
 public:
  // fs and control must outlive the wiper.
  Wiper(FileSys* fs, RunControl& control, SpeedControl& speed);
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

  // Makes the pass patterns: blockSize = max(unit, 4096); areaSize = min(maxOvlNum x
  // maxOvlSize, bufSize - blockSize) (a third of that, rounded down to blockSize, with three
  // passes, never below one block); the first pass (and the second with three passes) random,
  // the third zeros. Returns false when the memory cannot be had (nothing kept).
  [[nodiscard]] bool PrepareWipeData(const WipeParams& params);
  void Release();
  bool Prepared() const { return areaSize != 0; }

  // The header fields, for traces and tests.
  uint32_t Passes() const { return passes3 ? 3 : 1; }
  uint32_t BlockSize() const { return blockSize; }
  uint64_t AreaSize() const { return areaSize; }
  const char* Pass(int i) const { return pass[i]; }

  // Overwrites the regular file name in dir with the pass patterns over its size (rounded up
  // to the unit when unbuffered), each pass flushed to the device, then truncates it to 0.
  // Never follows a symlink; a file whose identity is not expect (when expect is not zero) is
  // left alone (failure, changed). A file with more than one hard link is not written: the
  // other names keep the data (success). Each completed write adds to writeTrans in totals.
  // aclReset: the run's escalation flags for the open. Returns true when done; false with
  // *failure (pending writes cancelled, the file left as it is) or when the run is aborted.
  bool WriteRandomData(const DirHandle& dir, std::string_view name, const FileId& expect,
                       int64_t size, uint32_t aclReset, LiveTotals* totals, WipeFailure* failure);

 private:
  // One pass over [0, length) from pattern. false with *failure (or aborted), writes cancelled.
  bool WritePass(const FileHandle& h, IoQueue* queue, const char* pattern, int64_t length,
                 LiveTotals* totals, WipeFailure* failure);

  FileSys* fs;
  RunControl& control;
  SpeedControl& speed;
  WipeParams params;

  // The wipe header.
  bool passes3 = false;
  uint32_t blockSize = 0;
  uint64_t areaSize = 0;
  const char* pass[3] = {nullptr, nullptr, nullptr};
  PageBuf wipeBuf;                   // blockSize bytes, then the patterns one after the other
  std::unique_ptr<IoQueue> ioQueue;  // made by the first thread that wipes, for its wipes
  std::thread::id queueOwner;
};

// The characters of a random name.
inline constexpr std::string_view kRandomNameChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz@$";
// Attempts per name length before the name grows by one character.
inline constexpr int kRandomNameTries = 128;
// The longest random name.
inline constexpr size_t kRandomNameMax = 255;

// A random name of length characters whose "." (if the old name has one) sits at the same
// distance from the end as the last "." of oldName. Six bits of one generator output per
// character, at most ten characters per output.
std::string MakeRandomName(std::string_view oldName, size_t length, std::mt19937_64& gen);

// Renames name in dir to a random name no entry has yet (never replacing one): 128 attempts
// per length, starting at the old name's length and growing to kRandomNameMax. Returns true
// with *newName; false with *err on an error other than "exists", or when every length clashed.
bool RenameRandom(FileSys* fs, const DirHandle& dir, std::string_view name, std::mt19937_64& gen,
                  std::string* newName, SysErr* err);

}  // namespace trx
