// A FileSys that fails chosen calls: the Nth call of a kind (or every call from the Nth on)
// ends with a full disk (ENOSPC), an I/O error (EIO), a vanished entry (ENOENT) or, for data
// transfers, a short transfer. Everything else is forwarded. Thread-safe: calls are counted
// under a lock, so "the Nth" is the Nth in the order the threads reached the layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/file_sys_wrapper.h"

namespace trx::test {

// The kinds of call a fault can hit.
enum class FaultOp : uint8_t {
  kOpenFile,
  kOpenDir,
  kListDir,
  kStat,     // StatHandle, StatAt
  kRead,     // StartRead of any queue made by this FileSys
  kWrite,    // StartWrite
  kMakeDir,  // MakeDir, MakeUserDir
  kRemove,   // RemoveFile, RemoveDir
  kRename,
  kLink,      // LinkEntry, MakeSymlinkAt, MakeSpecialAt
  kSize,      // SetSize, Preallocate
  kMetadata,  // SetTimes*, SetMode*, SetOwner*
  kExtra,     // ReadExtra*, ApplyExtra*, xattrs
  kSync,      // SyncData, SyncVolume
};

enum class FaultKind : uint8_t {
  kNoSpace,        // ENOSPC
  kIoError,        // EIO
  kVanished,       // ENOENT
  kShortTransfer,  // read/write only: the transfer moves about half of what was asked and
                   // completes without an error (others: EIO)
};

struct FaultRule {
  FaultOp op = FaultOp::kWrite;
  uint64_t nth = 1;  // 1 = the first call of op
  FaultKind kind = FaultKind::kIoError;
  bool sticky = false;  // also every later call of op
};

class FaultFileSys : public FileSysWrapper {
 public:
  explicit FaultFileSys(FileSys* base) : FileSysWrapper(base) {}

  void AddFault(const FaultRule& rule);
  // Calls of op seen so far, and faults injected so far.
  uint64_t Calls(FaultOp op) const;
  uint64_t Injected() const;

  // Counts a call of op and says whether (and how) it fails. Used by the queue too.
  bool Decide(FaultOp op, FaultKind* kind);

  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override;
  bool OpenDir(const DirHandle& dir, std::string_view name, bool followLinks, DirHandle* out,
               SysErr* err) override;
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
  bool WriteXattr(const SysHandle& h, const std::string& attrName, std::string_view value,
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
  bool MakeUserDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                   std::string_view newName, bool replace, SysErr* err) override;
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override;

 private:
  // True (with *err set) when this call of op is to fail.
  bool Inject(FaultOp op, SysErr* err);
  // Fails the call as chosen, or passes it on.
  template <typename Call>
  bool Forward(FaultOp op, SysErr* err, Call call) {
    if (Inject(op, err)) return false;
    return call();
  }

  mutable std::mutex countsLock;
  std::vector<FaultRule> rules;
  std::map<FaultOp, uint64_t> callCounts;
  uint64_t injectedCount = 0;
};

// The errno value a fault kind stands for (kShortTransfer: EIO outside transfers).
int FaultCode(FaultKind kind);

}  // namespace trx::test
