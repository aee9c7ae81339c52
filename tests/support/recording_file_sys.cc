// The recording layer: one log entry when a call begins and one when it ends.
#include "tests/support/recording_file_sys.h"

#include <algorithm>
#include <set>

namespace trx::test {

namespace {

// Uses the steady clock, so timeNs values within one run only move forward, whatever happens to
// the wall clock.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs each transfer from its start until its completion is reaped.
class RecordingIoQueue : public IoQueueWrapper {
 public:
  RecordingIoQueue(std::unique_ptr<IoQueue> base, RecordingFileSys* log)
      : IoQueueWrapper(std::move(base)), recorder(log) {}

  // Reads and writes share Start; only the flag differs, which picks the op name, the kind and the
  // base call.
  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Start(h, slot, false, err);
  }
  bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Start(h, slot, true, err);
  }
  // Only a kDone result closes the record. Any other result leaves the transfer pending, so a
  // later WaitIo or CancelIo can close it.
  IoWait WaitIo(IoSlot* slot, int timeoutMs) override {
    IoWait r = base()->WaitIo(slot, timeoutMs);
    if (r == IoWait::kDone) Finish(slot);
    return r;
  }
  // The base may complete slots while cancelling, so every pending slot now in kDone gets its
  // kEnd. Slots are collected first because Finish erases from pendingSlots, which would
  // invalidate the loop's iterator.
  void CancelIo(const FileHandle& h) override {
    base()->CancelIo(h);
    std::vector<IoSlot*> done;
    for (auto& [slot, id] : pendingSlots) {
      if (slot->state == IoState::kDone) done.push_back(slot);
    }
    for (IoSlot* slot : done) Finish(slot);
  }

 private:
  bool Start(const FileHandle& h, IoSlot* slot, bool write, SysErr* err) {
    SysErr local;
    // A local SysErr stands in when the caller passes null, so a failure code can still be logged.
    SysErr* e = err != nullptr ? err : &local;
    // kBegin is logged before the base call, so its time covers the submission. The offset and
    // size logged are the ones asked for.
    uint64_t id =
        recorder->Begin(write ? "Write" : "Read", write ? CallKind::kWrite : CallKind::kRead,
                        std::string_view(), slot->offset, slot->size);
    bool ok = write ? base()->StartWrite(h, slot, e) : base()->StartRead(h, slot, e);
    if (!ok) {
      // A refused start gets its kEnd at once and is never added to pendingSlots.
      recorder->End(id, false, e->code);
      return false;
    }
    // The slot is registered before the done check, so Finish can find its id even when the
    // transfer is already complete.
    pendingSlots[slot] = id;
    // When the base finished the transfer inside the start call, its record is closed here with
    // the slot's result.
    if (slot->state == IoState::kDone) Finish(slot);  // the synchronous path
    return true;
  }

  // Closes a slot's record with its outcome and slot->done, the bytes moved. A slot that is not
  // pending is ignored, so a second Finish for the same slot logs nothing.
  void Finish(IoSlot* slot) {
    auto it = pendingSlots.find(slot);
    if (it == pendingSlots.end()) return;
    recorder->End(it->second, !slot->err.Failed(), slot->err.code, slot->done);
    pendingSlots.erase(it);
  }

  RecordingFileSys* recorder;
  // Transfers started but not yet finished: slot -> call id returned by Begin.
  std::map<IoSlot*, uint64_t> pendingSlots;
};

}  // namespace

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kRead: return "read";
    case CallKind::kWrite: return "write";
    case CallKind::kMetadata: return "metadata";
    case CallKind::kNamespace: return "namespace";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

uint64_t RecordingFileSys::Begin(std::string_view op, CallKind kind, std::string_view name,
                                 int64_t offset, uint32_t bytes) {
  // Everything but seq and callId is filled outside the lock. timeNs is read before locking, so
  // records from two threads may be ordered differently by seq than by timeNs.
  CallRecord r;
  r.phase = CallPhase::kBegin;
  r.kind = kind;
  r.op.assign(op.data(), op.size());
  r.name.assign(name.data(), name.size());
  r.thread = std::this_thread::get_id();
  r.offset = offset;
  r.bytes = bytes;
  r.timeNs = NowNs();
  std::lock_guard<std::mutex> guard(logLock);
  // seq and callId are taken under the lock, so seq matches each record's position in callLog.
  r.seq = nextSeq++;
  r.callId = nextCallId++;
  // openCalls keeps the kBegin record so End can copy its op, kind, name and offset into the kEnd
  // record.
  openCalls[r.callId] = r;
  callLog.push_back(r);
  return r.callId;
}

void RecordingFileSys::End(uint64_t callId, bool ok, int errCode, uint32_t bytes) {
  int64_t now = NowNs();
  std::lock_guard<std::mutex> guard(logLock);
  auto it = openCalls.find(callId);
  // An unknown id adds nothing: one already ended, one removed by Clear, or one never issued.
  if (it == openCalls.end()) return;
  CallRecord r = it->second;
  openCalls.erase(it);
  r.seq = nextSeq++;
  r.phase = CallPhase::kEnd;
  r.thread = std::this_thread::get_id();
  r.ok = ok;
  r.errCode = errCode;
  // For transfers, bytes is always replaced: a Read that asked 4096 and moved 1000 logs 1000, and
  // one that moved 0 logs 0. For other kinds, a 0 keeps the kBegin value.
  if (bytes != 0 || r.kind == CallKind::kRead || r.kind == CallKind::kWrite) r.bytes = bytes;
  r.timeNs = now;
  callLog.push_back(std::move(r));
}

std::vector<CallRecord> RecordingFileSys::Records() const {
  std::lock_guard<std::mutex> guard(logLock);
  return callLog;
}

void RecordingFileSys::Clear() {
  std::lock_guard<std::mutex> guard(logLock);
  callLog.clear();
  // Dropping openCalls means calls running now log no kEnd. nextSeq and nextCallId keep counting,
  // so ids are not reused after a Clear.
  openCalls.clear();
}

// Only kEnd records count, so calls still running and unmatched Begin markers are left out.
size_t RecordingFileSys::CountCalls(std::string_view op) const {
  std::lock_guard<std::mutex> guard(logLock);
  return static_cast<size_t>(
      std::count_if(callLog.begin(), callLog.end(),
                    [&](const CallRecord& r) { return r.phase == CallPhase::kEnd && r.op == op; }));
}

bool KindsOverlap(const std::vector<CallRecord>& records, CallKind a, CallKind b) {
  // Walk the log in order keeping the calls of each kind that are running.
  std::set<uint64_t> runningA;
  // Records must be in log order, as Records returns them. A call with no kEnd stays in its set to
  // the end of the walk.
  std::set<uint64_t> runningB;
  for (const CallRecord& r : records) {
    bool isA = r.kind == a;
    bool isB = r.kind == b;
    if (r.phase == CallPhase::kBegin) {
      // A begin of one kind while a call of the other kind is running is an overlap. For example,
      // Read begins (a), then Write begins (b) before Read's kEnd, which gives true.
      if (isA && !runningB.empty()) return true;
      if (isB && !runningA.empty()) return true;
      if (isA) runningA.insert(r.callId);
      if (isB) runningB.insert(r.callId);
      if (isA && isB && runningA.size() > 1) return true;  // a == b: two of one kind at once
    } else {
      // End records erase from both sets; erasing an id that is not present does nothing.
      runningA.erase(r.callId);
      runningB.erase(r.callId);
    }
  }
  return false;
}

// --- the recorded calls --------------------------------------------------------------------------

bool RecordingFileSys::OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts,
                                FileHandle* out, SysErr* err) {
  // Opening an existing entry counts as metadata. Any create mode counts as namespace, because the
  // open may make an entry.
  CallKind kind =
      opts.create == OpenCreate::kOpenExisting ? CallKind::kMetadata : CallKind::kNamespace;
  return Record("OpenFile", kind, name, err,
                [&](SysErr* e) { return FileSysWrapper::OpenFile(dir, name, opts, out, e); });
}
bool RecordingFileSys::OpenDir(const DirHandle& dir, std::string_view name, bool followLinks,
                               DirHandle* out, SysErr* err) {
  return Record("OpenDir", CallKind::kMetadata, name, err,
                [&](SysErr* e) { return FileSysWrapper::OpenDir(dir, name, followLinks, out, e); });
}
bool RecordingFileSys::CloseHandle(SysHandle* h, SysErr* err) {
  // Handle-based calls have no name argument and log an empty name.
  return Record("CloseHandle", CallKind::kMetadata, {}, err,
                [&](SysErr* e) { return FileSysWrapper::CloseHandle(h, e); });
}
bool RecordingFileSys::ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) {
  // Listings count as reads, so they take part in read/write overlap checks.
  return Record("ListDir", CallKind::kRead, {}, err,
                [&](SysErr* e) { return FileSysWrapper::ListDir(dir, out, e); });
}
bool RecordingFileSys::StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) {
  return Record("StatHandle", CallKind::kMetadata, {}, err,
                [&](SysErr* e) { return FileSysWrapper::StatHandle(h, out, e); });
}
bool RecordingFileSys::StatAt(const DirHandle& dir, std::string_view name, bool followLinks,
                              EntryInfo* out, SysErr* err) {
  return Record("StatAt", CallKind::kMetadata, name, err,
                [&](SysErr* e) { return FileSysWrapper::StatAt(dir, name, followLinks, out, e); });
}
bool RecordingFileSys::SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) {
  return Record("SetTimes", CallKind::kMetadata, {}, err,
                [&](SysErr* e) { return FileSysWrapper::SetTimes(h, times, e); });
}
bool RecordingFileSys::SetTimesAt(const DirHandle& dir, std::string_view name,
                                  const FileTimes& times, SysErr* err) {
  return Record("SetTimesAt", CallKind::kMetadata, name, err,
                [&](SysErr* e) { return FileSysWrapper::SetTimesAt(dir, name, times, e); });
}
bool RecordingFileSys::SetMode(const SysHandle& h, uint32_t mode, SysErr* err) {
  return Record("SetMode", CallKind::kMetadata, {}, err,
                [&](SysErr* e) { return FileSysWrapper::SetMode(h, mode, e); });
}
bool RecordingFileSys::SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode,
                                 SysErr* err) {
  return Record("SetModeAt", CallKind::kMetadata, name, err,
                [&](SysErr* e) { return FileSysWrapper::SetModeAt(dir, name, mode, e); });
}
bool RecordingFileSys::SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid, SysErr* err) {
  return Record("SetOwner", CallKind::kMetadata, {}, err,
                [&](SysErr* e) { return FileSysWrapper::SetOwner(h, uid, gid, e); });
}
bool RecordingFileSys::SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid,
                                  uint32_t gid, SysErr* err) {
  return Record("SetOwnerAt", CallKind::kMetadata, name, err,
                [&](SysErr* e) { return FileSysWrapper::SetOwnerAt(dir, name, uid, gid, e); });
}
bool RecordingFileSys::ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block,
                                 SysErr* err) {
  return Record("ReadExtra", CallKind::kRead, {}, err,
                [&](SysErr* e) { return FileSysWrapper::ReadExtra(h, kind, block, e); });
}
bool RecordingFileSys::ReadExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                                   std::string* block, SysErr* err) {
  return Record("ReadExtraAt", CallKind::kRead, name, err,
                [&](SysErr* e) { return FileSysWrapper::ReadExtraAt(dir, name, kind, block, e); });
}
bool RecordingFileSys::ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block,
                                  SysErr* err) {
  return Record("ApplyExtra", CallKind::kWrite, {}, err,
                [&](SysErr* e) { return FileSysWrapper::ApplyExtra(h, kind, block, e); });
}
bool RecordingFileSys::ApplyExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                                    std::string_view block, SysErr* err) {
  return Record("ApplyExtraAt", CallKind::kWrite, name, err,
                [&](SysErr* e) { return FileSysWrapper::ApplyExtraAt(dir, name, kind, block, e); });
}
bool RecordingFileSys::ReadLinkAt(const DirHandle& dir, std::string_view name, std::string* target,
                                  SysErr* err) {
  return Record("ReadLinkAt", CallKind::kRead, name, err,
                [&](SysErr* e) { return FileSysWrapper::ReadLinkAt(dir, name, target, e); });
}
bool RecordingFileSys::MakeSymlinkAt(const DirHandle& dir, std::string_view name,
                                     std::string_view target, SysErr* err) {
  return Record("MakeSymlinkAt", CallKind::kNamespace, name, err,
                [&](SysErr* e) { return FileSysWrapper::MakeSymlinkAt(dir, name, target, e); });
}
bool RecordingFileSys::MakeSpecialAt(const DirHandle& dir, std::string_view name, EntryKind kind,
                                     uint32_t mode, uint64_t rdev, SysErr* err) {
  return Record("MakeSpecialAt", CallKind::kNamespace, name, err, [&](SysErr* e) {
    return FileSysWrapper::MakeSpecialAt(dir, name, kind, mode, rdev, e);
  });
}
bool RecordingFileSys::LinkEntry(const DirHandle& oldDir, std::string_view oldName,
                                 const DirHandle& newDir, std::string_view newName, SysErr* err) {
  // Link and rename calls log only the new name.
  return Record("LinkEntry", CallKind::kNamespace, newName, err, [&](SysErr* e) {
    return FileSysWrapper::LinkEntry(oldDir, oldName, newDir, newName, e);
  });
}
bool RecordingFileSys::SetSize(const FileHandle& h, int64_t size, SysErr* err) {
  // Size changes, preallocation and syncs are logged as writes.
  return Record("SetSize", CallKind::kWrite, {}, err,
                [&](SysErr* e) { return FileSysWrapper::SetSize(h, size, e); });
}
bool RecordingFileSys::Preallocate(const FileHandle& h, int64_t size, SysErr* err) {
  return Record("Preallocate", CallKind::kWrite, {}, err,
                [&](SysErr* e) { return FileSysWrapper::Preallocate(h, size, e); });
}
bool RecordingFileSys::SyncData(const FileHandle& h, SysErr* err) {
  return Record("SyncData", CallKind::kWrite, {}, err,
                [&](SysErr* e) { return FileSysWrapper::SyncData(h, e); });
}
bool RecordingFileSys::SyncVolume(const SysHandle& h, SysErr* err) {
  return Record("SyncVolume", CallKind::kWrite, {}, err,
                [&](SysErr* e) { return FileSysWrapper::SyncVolume(h, e); });
}
bool RecordingFileSys::MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Record("MakeDir", CallKind::kNamespace, name, err,
                [&](SysErr* e) { return FileSysWrapper::MakeDir(dir, name, e); });
}
bool RecordingFileSys::RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Record("RemoveFile", CallKind::kNamespace, name, err,
                [&](SysErr* e) { return FileSysWrapper::RemoveFile(dir, name, e); });
}
bool RecordingFileSys::RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  return Record("RemoveDir", CallKind::kNamespace, name, err,
                [&](SysErr* e) { return FileSysWrapper::RemoveDir(dir, name, e); });
}
bool RecordingFileSys::RenameEntry(const DirHandle& oldDir, std::string_view oldName,
                                   const DirHandle& newDir, std::string_view newName, bool replace,
                                   SysErr* err) {
  return Record("RenameEntry", CallKind::kNamespace, newName, err, [&](SysErr* e) {
    return FileSysWrapper::RenameEntry(oldDir, oldName, newDir, newName, replace, e);
  });
}

std::unique_ptr<IoQueue> RecordingFileSys::MakeIoQueue(uint32_t depth) {
  // The recording queue keeps a raw pointer to this file system for Begin and End, so this object
  // must outlive every queue it makes.
  return std::make_unique<RecordingIoQueue>(FileSysWrapper::MakeIoQueue(depth), this);
}

// Scans from the start, so the first matching record wins, which is normally the call's kBegin. No
// match gives a default id, which compares unequal to the id of any running thread.
std::thread::id ThreadOf(const std::vector<CallRecord>& records, std::string_view op) {
  for (const CallRecord& r : records) {
    if (r.op == op) return r.thread;
  }
  return std::thread::id();
}

}  // namespace trx::test
