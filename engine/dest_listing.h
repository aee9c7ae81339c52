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
#include "engine/run_control.h"
#include "foundation/wait_cond.h"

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

// On different disks the writer is idle on the destination disk while the reader lists a
// source directory, so the reader asks the writer to list the matching destination directory
// at the same time. One request at a time:
//
//   reader                          writer
//   Post(dir, out)  ---------->     ServeOne(fs)   (between requests and in each idle wait)
//   ListDir(source)                   ListDir(dir) into *out
//   Wait(...)       <----------       done
//
// Until the writer has called EnableServer, Post returns false and the reader lists the
// destination itself.
//
// Thread contract: Post and Wait on the reader thread; EnableServer and ServeOne on the
// writer thread. dir and out belong to the reader and stay valid until Wait has returned.
class DestListExchange {
 public:
  static constexpr uint32_t kWaitStepMs = 100;

  DestListExchange() { cond.Init(); }
  ~DestListExchange() { cond.UnInit(); }
  DestListExchange(const DestListExchange&) = delete;
  DestListExchange& operator=(const DestListExchange&) = delete;

  // The writer answers from now on.
  void EnableServer();
  bool ServerEnabled();

  // Asks for dir to be listed into *out. Returns false (nothing posted) when no writer
  // answers: the caller lists it itself. REQUIRES: no request outstanding.
  [[nodiscard]] bool Post(const DirHandle* dir, std::vector<EntryInfo>* out);

  // Lists the posted directory, if any, through fs. Returns true when it served one.
  bool ServeOne(FileSys* fs);

  // Waits for the answer in 100 ms steps. Returns true with *listed (and *err when the
  // listing failed); false when the run was aborted before the writer took the request (it is
  // withdrawn). A listing already under way is always waited for, so *out is never written
  // after Wait has returned.
  bool Wait(const RunControl& control, bool* listed, SysErr* err);

 private:
  enum class State : uint8_t { kIdle, kPosted, kServing, kDone };

  WaitCond cond;
  bool serverEnabled = false;      // guarded by cond's lock
  State state = State::kIdle;      // guarded by cond's lock
  const DirHandle* dir = nullptr;  // guarded by cond's lock
  std::vector<EntryInfo>* out = nullptr;
  bool listed = false;
  SysErr listErr;
};

}  // namespace trx
