// A FileSys that logs every call in order: its name, kind (read, write, metadata, namespace),
// thread, and when it began and ended. Asynchronous transfers are logged when started and when
// their completion is reaped, so tests can show which reads and writes ran at the same time
// (on one disk, no write may overlap a read batch). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/file_sys_wrapper.h"

namespace trx::test {

enum class CallKind : uint8_t {
  kRead,       // data and metadata reads that touch the disk: transfers, listings, link targets
  kWrite,      // data writes, sizes, syncs, extra-data writes
  kMetadata,   // stat, times, modes, owners, flags, opens of existing entries, volume queries
  kNamespace,  // entries made, removed or renamed (including creating opens)
};

enum class CallPhase : uint8_t { kBegin, kEnd };

struct CallRecord {
  uint64_t seq = 0;     // position among all records, from 1
  uint64_t callId = 0;  // equal for a call's kBegin and kEnd
  CallPhase phase = CallPhase::kBegin;
  CallKind kind = CallKind::kMetadata;
  std::string op;    // "OpenFile", "ListDir", "Read", "Write", ...
  std::string name;  // the name argument, when there is one
  std::thread::id thread;
  int64_t offset = 0;  // transfers: file offset
  uint32_t bytes = 0;  // transfers: bytes asked (kBegin) or moved (kEnd)
  bool ok = true;      // kEnd: the call's result
  int errCode = 0;     // kEnd: the error, or 0
  int64_t timeNs = 0;  // steady clock
};

const char* CallKindName(CallKind kind);

class RecordingFileSys : public FileSysWrapper {
 public:
  explicit RecordingFileSys(FileSys* base) : FileSysWrapper(base) {}

  // A copy of the log so far.
  std::vector<CallRecord> Records() const;
  void Clear();
  // Number of calls (kEnd records) of op.
  size_t CountCalls(std::string_view op) const;

  // Called by the recording queue; also usable by tests to add markers.
  uint64_t Begin(std::string_view op, CallKind kind, std::string_view name, int64_t offset = 0,
                 uint32_t bytes = 0);
  void End(uint64_t callId, bool ok, int errCode, uint32_t bytes = 0);

  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override;
  bool OpenDir(const DirHandle& dir, std::string_view name, bool followLinks, DirHandle* out,
               SysErr* err) override;
  bool CloseHandle(SysHandle* h, SysErr* err) override;
  bool ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) override;
  bool StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) override;
  bool StatAt(const DirHandle& dir, std::string_view name, bool followLinks, EntryInfo* out,
              SysErr* err) override;
  bool SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) override;
  bool SetTimesAt(const DirHandle& dir, std::string_view name, const FileTimes& times,
                  SysErr* err) override;
  bool SetMode(const SysHandle& h, uint32_t mode, SysErr* err) override;
  bool SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode, SysErr* err) override;
  bool SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid, SysErr* err) override;
  bool SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid, uint32_t gid,
                  SysErr* err) override;
  bool ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block, SysErr* err) override;
  bool ReadExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind, std::string* block,
                   SysErr* err) override;
  bool ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block, SysErr* err) override;
  bool ApplyExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                    std::string_view block, SysErr* err) override;
  bool ReadLinkAt(const DirHandle& dir, std::string_view name, std::string* target,
                  SysErr* err) override;
  bool MakeSymlinkAt(const DirHandle& dir, std::string_view name, std::string_view target,
                     SysErr* err) override;
  bool MakeSpecialAt(const DirHandle& dir, std::string_view name, EntryKind kind, uint32_t mode,
                     uint64_t rdev, SysErr* err) override;
  bool LinkEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                 std::string_view newName, SysErr* err) override;
  bool SetSize(const FileHandle& h, int64_t size, SysErr* err) override;
  bool Preallocate(const FileHandle& h, int64_t size, SysErr* err) override;
  bool SyncData(const FileHandle& h, SysErr* err) override;
  bool SyncVolume(const SysHandle& h, SysErr* err) override;
  bool MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                   std::string_view newName, bool replace, SysErr* err) override;
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override;

 private:
  template <typename Call>
  bool Record(const char* op, CallKind kind, std::string_view name, SysErr* err, Call call) {
    SysErr local;
    SysErr* e = err != nullptr ? err : &local;
    uint64_t id = Begin(op, kind, name);
    bool ok = call(e);
    End(id, ok, ok ? 0 : e->code);
    return ok;
  }

  mutable std::mutex logLock;
  uint64_t nextSeq = 1;
  uint64_t nextCallId = 1;
  std::map<uint64_t, CallRecord> openCalls;  // begun, not ended: callId -> its kBegin record
  std::vector<CallRecord> callLog;
};

// True when some call of kind a and some call of kind b were both running at one moment (one
// began before the other ended, by log order). Calls not ended yet count as running to the end.
bool KindsOverlap(const std::vector<CallRecord>& records, CallKind a, CallKind b);

// The thread that made the first call named op (a transfer names its role: the reader reads,
// the writer writes); the default id when there is none.
std::thread::id ThreadOf(const std::vector<CallRecord>& records, std::string_view op);

}  // namespace trx::test
