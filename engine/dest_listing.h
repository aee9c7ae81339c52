// The destination side of a walk level: the index of the destination directory's entries
// (dstStatIdxVec with its hash buckets) that source entries are matched against, and the
// letter-case rule of that directory.
//
// Linux directories are case-sensitive, so names match byte for byte, unless the destination
// directory ignores case (vfat, exfat, cifs, an ext4 directory with casefolding): names then
// match through Unicode simple case folding of valid UTF-8; invalid bytes still compare
// exactly.
//
// Thread contract: owned by the reader thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_entry.h"
#include "engine/file_sys.h"
#include "engine/job_exchange.h"

namespace trx {

// State bit of a destination entry once a source entry matched it (destination records only).
inline constexpr uint8_t kDstEntryMatched = 0x80;

// The form two names share when case is ignored: each valid character case-folded, invalid
// bytes kept.
std::string CaseFoldKey(std::string_view name);

class DestIndex {
 public:
  // Indexes entries (records whose upper-cased copy holds CaseFoldKey of the name when
  // caseInsensitive). Buckets: (count | 7), chained through hashNext by nameHash.
  void Build(std::vector<FileEntry*> entries, bool caseInsensitive);
  void Clear();

  // The destination entry named name (by the directory's case rule), or nullptr.
  FileEntry* Find(std::string_view name) const;
  // Whether an entry by that name exists (by the case rule); for duplicate names.
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }

  bool CaseInsensitive() const { return caseInsensitive; }
  const std::vector<FileEntry*>& Entries() const { return dstStatIdxVec; }

  // The lookup key of a source name under this directory's case rule.
  std::string Key(std::string_view name) const;

 private:
  std::vector<FileEntry*> dstStatIdxVec;
  std::vector<FileEntry*> buckets;
  bool caseInsensitive = false;
};

// Everything the walk does on the destination side of one directory: open it (below its
// parent), list it (or stat the one name a single-entry source copies), read its case-folding
// flag, and take the targets' size and times for symlinks when links are followed. Run on the
// writer thread when source and destination lie on different disks, so the reader never
// touches the destination disk; on one disk by the reader itself.
struct DestListJob {
  enum class Result : uint8_t {
    kListed,      // entries hold the listing
    kMissing,     // the directory does not exist (opened handle stays closed)
    kOpenFailed,  // it could not be opened (err)
    kStatFailed,  // the one name could not be looked at (err)
    kListFailed,  // it could not be listed (err)
  };

  // In.
  const DirHandle* parent = nullptr;  // nullptr: name is a path from the working directory
  std::string name;                   // the directory below parent
  bool followOpen = false;            // a symlink named name is followed when opened
  std::string onlyName;               // not empty: stat only this name instead of listing
  bool followLinks = false;           // listed symlinks take their targets' size and times
  DirHandle* opened = nullptr;        // receives the open directory (the caller's)

  // Out.
  Result result = Result::kListed;
  std::vector<EntryInfo> entries;
  uint32_t inodeFlags = 0;  // kInodeCasefold and the like; 0 when unknown
  SysErr err;
};

// Carries out job through fs on the calling thread.
void RunDestListJob(FileSys* fs, DestListJob* job);

// On different disks the writer is idle on the destination disk while the reader lists a
// source directory, so the reader asks the writer to list the matching destination directory
// at the same time (see JobExchange for the hand-over):
//
//   reader                          writer
//   Post(job)       ---------->     ServeOne(fs)   (before each request and in each idle wait)
//   ListDir(source)                   RunDestListJob(job)
//   Wait(...)       <----------       done
//
// Until the writer has called EnableServer (and after DisableServer), Post returns false and
// the reader lists the destination itself.
//
// Thread contract: Post and Wait on the reader thread; EnableServer before the threads start
// (the engine), DisableServer, Pending and ServeOne on the writer thread. The job belongs to the
// reader and stays valid until Wait has returned; the writer touches it only between taking it and
// marking it done.
class DestListExchange : public JobExchange<DestListJob> {
 public:
  // Runs the posted job, if any, through fs. Returns true when it served one.
  bool ServeOne(FileSys* fs) {
    return JobExchange::ServeOne([fs](DestListJob* taken) { RunDestListJob(fs, taken); });
  }
};

}  // namespace trx
