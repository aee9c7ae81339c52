// The copy engine's public records: the option bits, the verify flags, the run request the
// controller fills, the statistics snapshot it polls, the error confirmation and the
// notifications the engine sends to the controller's main loop.
//
// Everything here is plain data or an abstract interface the front end implements; the front
// end reaches the engine object through engine/copy_engine.h.
#pragma once

#include <cstdint>
#include <string>

#include "engine/copy_mode.h"

namespace trx {

class ErrorText;
class ListBuf;

// ---------------------------------------------------------------------------------------------
// Copy flags: one 64-bit word. Bits not listed are ignored.

// clang-format off
inline constexpr uint64_t CF_DEL_BEFORE_WRITE = 0x1;     // with CF_FOLLOW_REPARSE: delete, then create
inline constexpr uint64_t CF_READ_OSBUF = 0x2;           // read sources through the system cache
inline constexpr uint64_t CF_WRITE_OSBUF = 0x4;          // write through the cache (implies 0x1)
inline constexpr uint64_t CF_ESTIMATE = 0x8;             // total the work first, then run
inline constexpr uint64_t CF_SAMEDIR_RENAME = 0x10;      // Copy onto itself makes numbered copies
inline constexpr uint64_t CF_SKIP_EMPTY_DIR = 0x20;      // with filters: create only used dirs
inline constexpr uint64_t CF_DISK_SAME = 0x40;           // treat both sides as one disk
inline constexpr uint64_t CF_DISK_DIFF = 0x80;           // treat them as different disks
inline constexpr uint64_t CF_AUTOSLOW_IO = 0x100;        // speed control also shrinks I/O
inline constexpr uint64_t CF_ACL = 0x200;                // copy security data and EAs
inline constexpr uint64_t CF_STREAM = 0x400;             // copy named streams (none on Linux)
inline constexpr uint64_t CF_WIPE_DEL = 0x800;           // Delete: overwrite once first
inline constexpr uint64_t CF_WIPE_NSA = 0x1000;          // Delete: multi-pass overwrite first
inline constexpr uint64_t CF_WIPE_SYSRANDOM = 0x2000;    // wipe with the system's random bytes
inline constexpr uint64_t CF_FOLLOW_REPARSE = 0x4000;    // treat links as what they point to
inline constexpr uint64_t CF_CMP_CTIME = 0x8000;         // compare creation times (refused here)
inline constexpr uint64_t CF_SERIAL_MOVE = 0x10000;      // Move: delete each source once written
inline constexpr uint64_t CF_SERIAL_VERIFY_MOVE = 0x20000;  // ... once verified
inline constexpr uint64_t CF_LINKDEST = 0x40000;         // re-create hard links
inline constexpr uint64_t CF_RECREATE = 0x80000;         // replace by delete-and-create
inline constexpr uint64_t CF_DELDIR_WITH_FILTER = 0x100000;  // Delete: dirs even with filters
inline constexpr uint64_t CF_NET_OVL_PLAIN = 0x200000;   // network: async writes for plain files only
inline constexpr uint64_t CF_NO_LARGE_FETCH = 0x400000;  // enumerate without the large-fetch hint
inline constexpr uint64_t CF_WRITESHARE_OPEN = 0x800000; // open sources sharing writes
inline constexpr uint64_t CF_FILELOG = 0x1000000;        // produce the per-file log
inline constexpr uint64_t CF_LISTING = 0x2000000;        // list what would be done, change nothing
inline constexpr uint64_t CF_ACLERR_LOG = 0x20000000;    // security/EA failures are errors
inline constexpr uint64_t CF_STREAMERR_LOG = 0x40000000; // stream failures are errors
inline constexpr uint64_t CF_NO_SACL = 0x100000000;      // never ask for audit ACLs
inline constexpr uint64_t CF_WRITE_TRUNCATE = 0x200000000;   // exact length after direct writes
inline constexpr uint64_t CF_CASE_SENSE = 0x400000000;   // compare names case-sensitively
inline constexpr uint64_t CF_DEL_SYNC = 0x800000000;     // Sync: deletion pass before copying
inline constexpr uint64_t CF_NO_PREALLOC_LOCAL = 0x1000000000;   // no preallocation, local
inline constexpr uint64_t CF_NO_PREALLOC_REMOTE = 0x2000000000;  // no preallocation, network
inline constexpr uint64_t CF_SDCARD_OVL = 0x4000000000;  // async I/O on card-class devices
// clang-format on

// ---------------------------------------------------------------------------------------------
// Verify flags: one digest bit, the verification kind, the action on a failed verification.

inline constexpr uint32_t VF_MD5 = 0x1;
inline constexpr uint32_t VF_SHA1 = 0x2;
inline constexpr uint32_t VF_SHA256 = 0x4;
inline constexpr uint32_t VF_SHA512 = 0x8;
inline constexpr uint32_t VF_SHA3_256 = 0x10;
inline constexpr uint32_t VF_XXH64 = 0x20;
inline constexpr uint32_t VF_XXH3 = 0x40;
inline constexpr uint32_t VF_SHA3_512 = 0x80;
inline constexpr uint32_t VF_DIGEST_MASK = 0xFF;
inline constexpr uint32_t VF_VERIFY = 0x100;         // digest while copying, check the copy
inline constexpr uint32_t VF_VERIFY_BOTH = 0x200;    // digest source and destination separately
inline constexpr uint32_t VF_HASH_ONLY = 0x400;      // digests for the log only
inline constexpr uint32_t VF_ERR_DELETE = 0x1000;    // failed copy: delete it
inline constexpr uint32_t VF_ERR_STAMP = 0x2000;     // failed copy: stamp it 1980-01-01
inline constexpr uint32_t VF_ERR_KEEP = 0x4000;      // failed copy: report only
inline constexpr uint32_t VF_VERIFY_INFO = 0x10000;  // write the verify information
inline constexpr uint32_t VF_INFO_DISP = 0x20000;    // VerifyInfoDisp
inline constexpr uint32_t VF_INFO_CHECK = 0x40000;   // VerifyInfoCheck
inline constexpr uint32_t VF_VERIFY_STAMP = 0x800000;
inline constexpr uint32_t VF_RECOPY_SKIP = 0x1000000;

// errorPolicy bits of RunRequest and RunStats. Neither: each error is put to the controller.
inline constexpr uint32_t IgnoreErrors = 0x1;  // record non-fatal errors and continue
inline constexpr uint32_t AutoStop = 0x2;      // stop at the first non-ignored error

// The speed level that holds every working thread until it changes.
inline constexpr int32_t kSpeedHeld = 0x7FFFFFF;

// ---------------------------------------------------------------------------------------------
// Notifications

enum class NotifyKind : uint32_t {
  EndNotify = 0,      // posted: the run has ended; call GetStats, then EndRun
  ConfirmNotify = 1,  // sent: an error needs a decision (ErrConfirm)
  ListNotify = 3,     // sent: the listing buffer is nearly full; drain it
};

// Answers of a ConfirmNotify (ErrConfirm::result).
enum class ConfirmAnswer {
  kStop = 0,       // stop the run
  kIgnoreAll = 1,  // ignore this and every later error
  kContinue = 2,   // go on (the preset answer)
};

// The error a ConfirmNotify asks about. Valid only during the call.
struct ErrConfirm {
  std::string message;        // the whole error line, without its line end
  bool allowContinue = true;  // false for a fatal error (only stopping is possible)
  std::string path;           // the entry concerned; may be empty
  int sysError = 0;           // the system's error code, 0 if none
  ConfirmAnswer result = ConfirmAnswer::kContinue;  // set by the controller
};

// How the engine reaches the controller's main loop. The front end implements it over its
// event loop; tests implement it directly.
//
// Thread contract: called from any engine thread (and, during PrepareRun, from the controller's
// own thread). SendNotify called on the main loop's thread must handle the message at once
// rather than wait for itself.
class RunNotifier {
 public:
  virtual ~RunNotifier() = default;
  // Queues a notification (EndNotify) and returns at once. Notifications arrive in order.
  virtual void PostNotify(uint32_t msg, NotifyKind kind) = 0;
  // Delivers a notification (ConfirmNotify with confirm, ListNotify with nullptr) and waits
  // until the main loop has handled it. Returns false when it could not be delivered (the loop
  // has ended); the engine then takes the answer "stop".
  [[nodiscard]] virtual bool SendNotify(uint32_t msg, NotifyKind kind, ErrConfirm* confirm) = 0;
};

// ---------------------------------------------------------------------------------------------
// The run request. The engine keeps its own copy; dupMode is written back by PrepareRun.

struct RunRequest {
  uint32_t errorPolicy = 0;  // IgnoreErrors, AutoStop
  CopyMode mode = CopyMode::kNone;
  OverwriteRule overwrite = OverwriteRule::kNone;
  uint64_t flags = 0;         // CF_*
  uint32_t verifyFlags = 0;   // VF_*
  int32_t dstTimeMode = 0;    // DST allowance: 0 never, 1 when either side is coarse, 2 always
  int64_t timeDiffGrace = 0;  // modification-time tolerance, 100 ns units
  int32_t fileLogFlags = 0;
  int32_t debugFlags = 0;          // 0x1 compares, 0x2 writes, 0x4 source, 0x8 destination entries
  int64_t bufSize = 0;             // main buffer bytes
  int32_t maxOpenFiles = 256;      // files opened ahead of reading
  int64_t maxOvlSize = 0;          // bytes per asynchronous request
  int32_t maxOvlNum = 8;           // asynchronous requests in flight per file
  int64_t maxAttrSize = 0;         // reserve of the file-stat buffers
  int64_t maxDirSize = 0;          // reserve of the directory-stat buffers
  int64_t maxMoveSize = 0;         // reserve of the move list
  int64_t maxDigestSize = 0;       // reserve of each digest list
  int32_t maxClusterSize = 16384;  // upper clamp of a volume's cluster size
  int32_t minClusterSize = 512;    // lower clamp
  int64_t nonbufMinSizeNtfs = 64 * 1024;  // direct-I/O threshold, fine-time file systems
  int64_t nonbufMinSizeFat = 128 * 1024;  // the same for other local file systems
  int32_t linkHashSize = 300000;
  int32_t allowContFsize = 0x40000000;
  RunNotifier* notifyWnd = nullptr;  // receives every notification
  uint32_t notifyMsg = 0x8064;       // handed back with each notification
  uint32_t lcid = 0;                 // kept for the settings; system texts are English
  int64_t fromDateFilter = 0;        // modification-time bounds (file times); 0 = none
  int64_t toDateFilter = 0;
  int64_t minSizeFilter = -1;  // size bounds in bytes; -1 = none
  int64_t maxSizeFilter = -1;
  std::string driveMap;  // disk groups: mount points, "|" within, "," between
  std::string raidMap;   // mount points never sharing the destination's disk
  int32_t maxRunNum = 0;
  int32_t netDrvMode = 0;
  int32_t aclReset = 0;     // escalation flags of the forced operations
  int32_t cpuAffinity = 0;  // 0 none, 1 one CPU, 2 separate CPUs
  int32_t dupMode = 0;      // OUT: the run makes numbered duplicates
  // Sync and Delete: a run that would delete more entries than this, or a larger share (in
  // percent) of the destination's entries, deletes nothing and stops. -1 = no limit.
  int64_t maxDelete = -1;
  int32_t maxDeletePct = -1;
  // Sync: a source directory that is empty while its destination holds entries (an unmounted
  // mount point looks like that) is refused unless this is set.
  bool forceSyncEmpty = false;
};

// ---------------------------------------------------------------------------------------------
// Statistics

// The counters of one pass, in this order (the sums 21..23 are formed at snapshot time).
struct RunTotals {
  int64_t readDirs = 0;
  int64_t readFiles = 0;
  int64_t readAclFiles = 0;
  int64_t readTrans = 0;
  int64_t writeDirs = 0;
  int64_t writeFiles = 0;
  int64_t linkFiles = 0;
  int64_t writeStreams = 0;
  int64_t writeTrans = 0;
  int64_t verifyFiles = 0;
  int64_t verifyTrans = 0;
  int64_t delDirs = 0;
  int64_t delFiles = 0;
  int64_t delTrans = 0;
  int64_t skipDirs = 0;
  int64_t skipFiles = 0;
  int64_t skipTrans = 0;
  int64_t filterSrcSkips = 0;
  int64_t filterDelSkips = 0;
  int64_t filterDstSkips = 0;
  int64_t moveKeepFiles = 0;
  int64_t errFiles = 0;  // rErrFiles + wErrFiles + dErrFiles
  int64_t errDirs = 0;   // rErrDirs + wErrDirs + dErrDirs
  int64_t errTrans = 0;  // rErrTrans + wErrTrans + dErrTrans
  int64_t rErrDirs = 0;
  int64_t rErrFiles = 0;
  int64_t rErrTrans = 0;
  int64_t wErrDirs = 0;
  int64_t wErrFiles = 0;
  int64_t wErrTrans = 0;
  int64_t dErrDirs = 0;
  int64_t dErrFiles = 0;
  int64_t dErrTrans = 0;
  int64_t rStreamErrTrans = 0;
  int64_t rStreamErrFiles = 0;
  int64_t wStreamErrTrans = 0;
  int64_t wStreamErrFiles = 0;
  int64_t openRetries = 0;
  int64_t errStops = 0;
};
inline constexpr int kRunTotalsCount = 39;
static_assert(sizeof(RunTotals) == kRunTotalsCount * sizeof(int64_t), "39 counters, no padding");

// One error line of a run taken apart, for reports that are read by programs: the operation
// (the line's message), the path as given (not escaped, cut like the line's), and the system
// error (code 0 and empty text for none).
struct ErrorLineParts {
  std::string operation;
  std::string path;
  std::string sysText;
  int32_t sysCode = 0;
  bool modified = false;  // the line says "(file is modified)"
};

// A snapshot of a run (GetStats).
struct RunStats {
  int32_t estimating = 0;   // the estimate pass is running
  int32_t syncDelPass = 0;  // the deletion pass of CF_DEL_SYNC is running
  // The real pass has walked and read every source: total's read counters are final, and
  // what is left is writing what has been read.
  int32_t walkDone = 0;
  RunTotals preTotal;          // the estimate pass
  RunTotals total;             // the real run
  uint32_t elapsedMs = 0;      // since start, without suspended or confirmation time
  uint32_t execElapsedMs = 0;  // since the real pass started
  int32_t sameDisk = 0;        // 1 when reads and writes take turns on one disk
  uint32_t errorPolicy = 0;    // may have gained IgnoreErrors
  int32_t waitLv = 0;
  // The run's error lines; the object locks itself (see engine/error_text.h). Never null after
  // GetStats.
  const ErrorText* errorText = nullptr;
  // The run's listing and per-file log lines (engine/list_lines.h); null when the run has no
  // list output. The controller drains it (ListBuf::Drain) on ListNotify, on its status
  // updates and when the run finishes. Valid until EndRun.
  ListBuf* listBuf = nullptr;
  // Destination path below the destination root of the entry being handled, beginning "/";
  // filled only when asked for.
  std::string curDstPath;
};

}  // namespace trx
