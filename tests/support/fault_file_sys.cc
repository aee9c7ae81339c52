// The fault-injecting layer.
#include "tests/support/fault_file_sys.h"

#include <cerrno>

namespace trx::test {

namespace {

// The classes of the codes this layer injects. Kept here (not the layer's table) so that the
// test-support library needs nothing from the engine library at link time.
SysErr ErrOf(int code) {
  // EIO, the code of kIoError and of kShortTransfer outside transfers, matches neither case and so
  // takes the default branch with class kOther.
  switch (code) {
    case ENOSPC: return SysErr{code, ErrClass::kDiskFull};
    case ENOENT: return SysErr{code, ErrClass::kNotFound};
    default: return SysErr{code, ErrClass::kOther};
  }
}

// Injects faults into the transfers of one queue.
class FaultIoQueue : public IoQueueWrapper {
 public:
  // faults is kept as a raw pointer and asked on every StartRead and StartWrite, so the
  // FaultFileSys that made this queue must outlive it; the base queue itself is owned through
  // IoQueueWrapper.
  FaultIoQueue(std::unique_ptr<IoQueue> base, FaultFileSys* faults)
      : IoQueueWrapper(std::move(base)), owner(faults) {}

  // Reads and writes share one Start, but Decide counts them under separate ops, so a kRead rule's
  // nth counts only reads.
  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Start(h, slot, false, err);
  }
  bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Start(h, slot, true, err);
  }
  // The size is put back only when the wait reports kDone; after a timeout the slot stays
  // shortened and in the map until a later WaitIo or CancelIo reaps it.
  IoWait WaitIo(IoSlot* slot, int timeoutMs) override {
    IoWait r = base()->WaitIo(slot, timeoutMs);
    if (r == IoWait::kDone) Restore(slot);
    return r;
  }
  // After the base cancels, every shortened slot that is no longer pending gets its size back;
  // slots still pending stay shortened. They are collected into done first because Restore erases
  // from the map that the loop walks.
  void CancelIo(const FileHandle& h) override {
    base()->CancelIo(h);
    std::vector<IoSlot*> done;
    for (auto& [slot, size] : shortenedSlots) {
      if (slot->state != IoState::kPending) done.push_back(slot);
    }
    for (IoSlot* slot : done) Restore(slot);
  }

 private:
  // Decide counts this call even when no rule matches, and then the transfer goes to the base
  // unchanged.
  bool Start(const FileHandle& h, IoSlot* slot, bool write, SysErr* err) {
    FaultKind kind;
    if (!owner->Decide(write ? FaultOp::kWrite : FaultOp::kRead, &kind)) {
      return write ? base()->StartWrite(h, slot, err) : base()->StartRead(h, slot, err);
    }
    // A one-byte transfer cannot be shortened, so a kShortTransfer on it falls through to the
    // failing path below with EIO from FaultCode.
    if (kind == FaultKind::kShortTransfer && slot->size > 1) {
      // Ask the system for less (still aligned for unbuffered handles) and put the real size
      // back when the slot is reaped: the caller sees done < size without an error.
      uint32_t original = slot->size;
      uint32_t part = original / 2;
      uint32_t unit = h.OffsetAlign();
      // A unit of 0 means no alignment is needed; otherwise half is rounded down to a whole number
      // of units, e.g. 1048576 with unit 4096 gives 524288, already aligned.
      if (unit != 0) part = part / unit * unit;
      // When rounding leaves nothing, one unit is used if it is still shorter than the request,
      // else one byte less than the request: size 6000 with unit 4096 gives 3000, then 0, then
      // 4096; size 4096 with unit 4096 gives 4095.
      if (part == 0) part = unit != 0 && unit < original ? unit : original - 1;
      slot->size = part;
      bool ok = write ? base()->StartWrite(h, slot, err) : base()->StartRead(h, slot, err);
      // On refusal the size is put back and nothing is recorded, so the caller gets the slot as it
      // passed it, with err from the base.
      if (!ok) {
        slot->size = original;
        return false;
      }
      // Recorded before the state check so that Restore, here or at reaping, finds the size that
      // was asked for.
      shortenedSlots[slot] = original;
      // The base may already have finished the transfer when the start returns; the size is
      // restored at once rather than relying on a later WaitIo.
      if (slot->state == IoState::kDone) Restore(slot);
      return true;
    }
    // The transfer fails as the system would report it: at completion.
    slot->done = 0;
    slot->err = ErrOf(FaultCode(kind));
    slot->state = IoState::kDone;
    return true;
  }

  // A slot that was never shortened is not in the map, so WaitIo and CancelIo may call this for
  // any slot.
  void Restore(IoSlot* slot) {
    auto it = shortenedSlots.find(slot);
    if (it == shortenedSlots.end()) return;
    slot->size = it->second;
    shortenedSlots.erase(it);
  }

  FaultFileSys* owner;
  // The size each shortened slot asked for, keyed by the slot's address, from a successful
  // shortened start until the slot is reaped.
  std::map<IoSlot*, uint32_t> shortenedSlots;
};

}  // namespace

// The switch names every kind; the return after it covers a value outside the enumerators.
int FaultCode(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNoSpace: return ENOSPC;
    case FaultKind::kVanished: return ENOENT;
    case FaultKind::kIoError:
    case FaultKind::kShortTransfer: return EIO;
  }
  return EIO;
}

// Taken under the same lock as Decide, so a rule added during a run applies from the next decided
// call. Rules are kept in the order added, and that order decides which one wins in Decide.
void FaultFileSys::AddFault(const FaultRule& rule) {
  std::lock_guard<std::mutex> guard(countsLock);
  rules.push_back(rule);
}

// find rather than operator[], so a const query never inserts; an op that has not been seen reads
// 0.
uint64_t FaultFileSys::Calls(FaultOp op) const {
  std::lock_guard<std::mutex> guard(countsLock);
  auto it = callCounts.find(op);
  return it == callCounts.end() ? 0 : it->second;
}

uint64_t FaultFileSys::Injected() const {
  std::lock_guard<std::mutex> guard(countsLock);
  return injectedCount;
}

// The counter is raised on every call, failed or not, so nth counts all calls of op. The first
// matching rule in added order wins: with rules {kWrite, nth 3, sticky} then {kWrite, nth 5,
// kNoSpace}, the fifth write gets the first rule's kind. A non-sticky rule with nth 0 never
// matches, since n starts at 1.
bool FaultFileSys::Decide(FaultOp op, FaultKind* kind) {
  std::lock_guard<std::mutex> guard(countsLock);
  uint64_t n = ++callCounts[op];
  for (const FaultRule& rule : rules) {
    if (rule.op != op) continue;
    if (n == rule.nth || (rule.sticky && n > rule.nth)) {
      *kind = rule.kind;
      ++injectedCount;
      return true;
    }
  }
  return false;
}

// err may be null; the call is then still counted and still fails, only without an error written.
bool FaultFileSys::Inject(FaultOp op, SysErr* err) {
  FaultKind kind;
  if (!Decide(op, &kind)) return false;
  if (err != nullptr) *err = ErrOf(FaultCode(kind));
  return true;
}

// Each forwarding method decides before calling the base, so a failed call never reaches the base
// and its outputs are left as they were.
bool FaultFileSys::OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts,
                            FileHandle* out, SysErr* err) {
  return Forward(FaultOp::kOpenFile, err,
                 [&] { return FileSysWrapper::OpenFile(dir, name, opts, out, err); });
}
bool FaultFileSys::OpenDir(const DirHandle& dir, std::string_view name, bool followLinks,
                           DirHandle* out, SysErr* err) {
  return Forward(FaultOp::kOpenDir, err,
                 [&] { return FileSysWrapper::OpenDir(dir, name, followLinks, out, err); });
}
bool FaultFileSys::ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) {
  return Forward(FaultOp::kListDir, err, [&] { return FileSysWrapper::ListDir(dir, out, err); });
}
bool FaultFileSys::StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) {
  return Forward(FaultOp::kStat, err, [&] { return FileSysWrapper::StatHandle(h, out, err); });
}
// StatAt shares the kStat counter with StatHandle, so nth counts both kinds of stat together.
bool FaultFileSys::StatAt(const DirHandle& dir, std::string_view name, bool followLinks,
                          EntryInfo* out, SysErr* err) {
  return Forward(FaultOp::kStat, err,
                 [&] { return FileSysWrapper::StatAt(dir, name, followLinks, out, err); });
}
bool FaultFileSys::SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) {
  return Forward(FaultOp::kMetadata, err, [&] { return FileSysWrapper::SetTimes(h, times, err); });
}
bool FaultFileSys::SetTimesAt(const DirHandle& dir, std::string_view name, const FileTimes& times,
                              SysErr* err) {
  return Forward(FaultOp::kMetadata, err,
                 [&] { return FileSysWrapper::SetTimesAt(dir, name, times, err); });
}
bool FaultFileSys::SetMode(const SysHandle& h, uint32_t mode, SysErr* err) {
  return Forward(FaultOp::kMetadata, err, [&] { return FileSysWrapper::SetMode(h, mode, err); });
}
bool FaultFileSys::SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode,
                             SysErr* err) {
  return Forward(FaultOp::kMetadata, err,
                 [&] { return FileSysWrapper::SetModeAt(dir, name, mode, err); });
}
bool FaultFileSys::SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid, SysErr* err) {
  return Forward(FaultOp::kMetadata, err,
                 [&] { return FileSysWrapper::SetOwner(h, uid, gid, err); });
}
bool FaultFileSys::SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid,
                              uint32_t gid, SysErr* err) {
  return Forward(FaultOp::kMetadata, err,
                 [&] { return FileSysWrapper::SetOwnerAt(dir, name, uid, gid, err); });
}
bool FaultFileSys::ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block, SysErr* err) {
  return Forward(FaultOp::kExtra, err,
                 [&] { return FileSysWrapper::ReadExtra(h, kind, block, err); });
}
bool FaultFileSys::ReadExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                               std::string* block, SysErr* err) {
  return Forward(FaultOp::kExtra, err,
                 [&] { return FileSysWrapper::ReadExtraAt(dir, name, kind, block, err); });
}
bool FaultFileSys::ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block,
                              SysErr* err) {
  return Forward(FaultOp::kExtra, err,
                 [&] { return FileSysWrapper::ApplyExtra(h, kind, block, err); });
}
bool FaultFileSys::ApplyExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                                std::string_view block, SysErr* err) {
  return Forward(FaultOp::kExtra, err,
                 [&] { return FileSysWrapper::ApplyExtraAt(dir, name, kind, block, err); });
}
// ReadXattr and RemoveXattr are not overridden and pass through uncounted; only xattr writes count
// under kExtra.
bool FaultFileSys::WriteXattr(const SysHandle& h, const std::string& attrName,
                              std::string_view value, SysErr* err) {
  return Forward(FaultOp::kExtra, err,
                 [&] { return FileSysWrapper::WriteXattr(h, attrName, value, err); });
}
bool FaultFileSys::MakeSymlinkAt(const DirHandle& dir, std::string_view name,
                                 std::string_view target, SysErr* err) {
  return Forward(FaultOp::kLink, err,
                 [&] { return FileSysWrapper::MakeSymlinkAt(dir, name, target, err); });
}
bool FaultFileSys::MakeSpecialAt(const DirHandle& dir, std::string_view name, EntryKind kind,
                                 uint32_t mode, uint64_t rdev, SysErr* err) {
  return Forward(FaultOp::kLink, err,
                 [&] { return FileSysWrapper::MakeSpecialAt(dir, name, kind, mode, rdev, err); });
}
bool FaultFileSys::LinkEntry(const DirHandle& oldDir, std::string_view oldName,
                             const DirHandle& newDir, std::string_view newName, SysErr* err) {
  return Forward(FaultOp::kLink, err,
                 [&] { return FileSysWrapper::LinkEntry(oldDir, oldName, newDir, newName, err); });
}
bool FaultFileSys::SetSize(const FileHandle& h, int64_t size, SysErr* err) {
  return Forward(FaultOp::kSize, err, [&] { return FileSysWrapper::SetSize(h, size, err); });
}
bool FaultFileSys::Preallocate(const FileHandle& h, int64_t size, SysErr* err) {
  return Forward(FaultOp::kSize, err, [&] { return FileSysWrapper::Preallocate(h, size, err); });
}
bool FaultFileSys::SyncData(const FileHandle& h, SysErr* err) {
  return Forward(FaultOp::kSync, err, [&] { return FileSysWrapper::SyncData(h, err); });
}
// SyncVolume shares kSync with SyncData, so one rule's nth counts both.
bool FaultFileSys::SyncVolume(const SysHandle& h, SysErr* err) {
  return Forward(FaultOp::kSync, err, [&] { return FileSysWrapper::SyncVolume(h, err); });
}
bool FaultFileSys::MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Forward(FaultOp::kMakeDir, err, [&] { return FileSysWrapper::MakeDir(dir, name, err); });
}
bool FaultFileSys::MakeUserDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Forward(FaultOp::kMakeDir, err,
                 [&] { return FileSysWrapper::MakeUserDir(dir, name, err); });
}
bool FaultFileSys::RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Forward(FaultOp::kRemove, err, [&] { return FileSysWrapper::RemoveFile(dir, name, err); });
}
bool FaultFileSys::RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Forward(FaultOp::kRemove, err, [&] { return FileSysWrapper::RemoveDir(dir, name, err); });
}
bool FaultFileSys::RenameEntry(const DirHandle& oldDir, std::string_view oldName,
                               const DirHandle& newDir, std::string_view newName, bool replace,
                               SysErr* err) {
  return Forward(FaultOp::kRename, err, [&] {
    return FileSysWrapper::RenameEntry(oldDir, oldName, newDir, newName, replace, err);
  });
}

// Every queue wraps the base's queue and points back to this object, so all queues share one kRead
// and one kWrite counter: a kRead rule with nth 2 hits the second read across all queues.
std::unique_ptr<IoQueue> FaultFileSys::MakeIoQueue(uint32_t depth) {
  return std::make_unique<FaultIoQueue>(FileSysWrapper::MakeIoQueue(depth), this);
}

}  // namespace trx::test
