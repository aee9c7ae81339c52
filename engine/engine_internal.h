// The engine's private records: the live counters and what run preparation decided about the
// destination, each source and the volumes. Included by the engine's own files only (and by
// tarvonix.h, whose class holds them).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/file_sys.h"
#include "engine/volume.h"

namespace trx {

// Index of each counter of RunTotals, in the same order.
// clang-format off
enum class Total : int {
  readDirs, readFiles, readAclFiles, readTrans, writeDirs, writeFiles, linkFiles,
  writeStreams, writeTrans, verifyFiles, verifyTrans, delDirs, delFiles, delTrans, skipDirs,
  skipFiles, skipTrans, filterSrcSkips, filterDelSkips, filterDstSkips, moveKeepFiles,
  errFiles, errDirs, errTrans, rErrDirs, rErrFiles, rErrTrans, wErrDirs, wErrFiles,
  wErrTrans, dErrDirs, dErrFiles, dErrTrans, rStreamErrTrans, rStreamErrFiles,
  wStreamErrTrans, wStreamErrFiles, openRetries, errStops,
};
// clang-format on

// One block of live counters. Any thread adds; the controller reads without a lock (each
// counter is read on its own, so a snapshot may mix moments, as the progress display allows).
class LiveTotals {
 public:
  void Add(Total which, int64_t n) {
    counters[static_cast<int>(which)].fetch_add(n, std::memory_order_relaxed);
  }
  int64_t Get(Total which) const {
    return counters[static_cast<int>(which)].load(std::memory_order_relaxed);
  }
  void Clear();
  // The counters with the sums errFiles, errDirs and errTrans formed from the copies.
  RunTotals Snapshot() const;

 private:
  std::atomic<int64_t> counters[kRunTotalsCount] = {};
};

// The destination as prepared.
struct DestRecord {
  std::string path;     // absolute, ending in "/"
  size_t baseLen = 0;   // names of the walked tree are appended after this many bytes
  bool exists = false;  // false: the overwrite rule became Always
  bool into = false;    // "into" switch: a source directory is copied itself
  FileId id;            // identity of the existing destination directory
  VolumeParams vol;
  int64_t minSize = 0;  // smallest file written unbuffered
};

// One source (or one deletion root) as prepared.
struct SourceRecord {
  std::string path;           // absolute path as given, without a trailing "/"
  size_t baseLen = 0;         // bytes of path up to and including the "/" walked names follow
  std::string lastComponent;  // the copied entry's name; "" when the contents are copied
  bool exists = false;
  bool isDir = false;        // a directory (or a link to one)
  bool isSymlink = false;    // the path itself is a symlink
  bool includeSelf = false;  // the entry itself is copied (or deleted), not only its contents
  bool haveId = false;
  FileId id;                  // identity of what is walked (the link's target when followed)
  bool dstInside = false;     // the destination lies inside this source: the walk skips it
  bool srcInsideDst = false;  // this source lies inside the destination: Sync keeps it
  bool sameDisk = false;      // source and destination share a physical disk
  bool alternate = false;     // reads and writes take turns: one disk that cannot serve both
  uint64_t rootMountId = 0;   // volume of this source when last prepared
};

// The text the walked names of src follow: its directory with a trailing "/" (the directory
// itself when its contents are walked, its parent otherwise).
inline std::string SourceBase(const SourceRecord& src) {
  std::string base = src.path.substr(0, src.baseLen);
  if (base.size() < src.baseLen) base += '/';
  return base;
}

// Everything run preparation decided; read by the run's threads once they are built.
struct RunPlan {
  RunRequest req;
  std::vector<std::string> srcList;
  std::vector<std::string> dstList;
  std::vector<SourceRecord> sources;
  DestRecord dst;
  VolumeParams srcVol;  // volume of the source prepared last
  uint64_t srcMountId = 0;
  uint32_t minCluster = 512;
  uint32_t maxCluster = 16384;
  uint32_t bigCluster = 4096;  // larger of the two cluster sizes
  uint32_t memAlign = 4096;    // alignment of I/O buffers
  int64_t readSize = 0;        // working I/O sizes
  int64_t writeSize = 0;
  int64_t digestSize = 0;
  int64_t timeGrace = 0;  // modification-time tolerance after the volume rules
  bool listing = false;
  bool listOutput = false;
  bool estimatePending = false;
  bool realPass = false;
  bool overlapped = false;
  bool aclCopy = false;
  bool streamCopy = false;
  bool alternate = false;  // alternation of the source prepared last
  // Some source's reads and writes take turns: set once by PrepareRun, before any thread runs.
  bool anyAlternate = false;
  uint64_t diskMask = 0;  // drive-set bits of every disk the run touches
};

}  // namespace trx
