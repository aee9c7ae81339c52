#include "engine/force_ops.h"

#include <chrono>
#include <functional>
#include <thread>

namespace trx {
namespace {

constexpr uint32_t kUserWrite = 0200;
constexpr uint32_t kUserReadWrite = 0600;
constexpr uint32_t kUserAll = 0700;
constexpr uint32_t kUserWriteSearch = 0300;

// One attempt of the forced operation; fills *err on failure.
using Attempt = std::function<bool(SysErr*)>;

bool IsDenied(const SysErr& err) { return err.cls == ErrClass::kAccessDenied; }

// What is at name, without following a link. False when nothing can be seen there.
bool LookAt(FileSys* fs, const DirHandle& dir, std::string_view name, EntryInfo* info) {
  return fs->StatAt(dir, name, false, info, nullptr);
}

// Opens the entry itself (never a link) for attribute calls; false when it cannot be opened.
bool OpenEntry(FileSys* fs, const DirHandle& dir, std::string_view name, const EntryInfo& info,
               SysHandle* out) {
  if (info.kind == EntryKind::kDir) {
    DirHandle h;
    if (!fs->OpenDir(dir, name, false, &h, nullptr)) return false;
    *out = std::move(h);
    return true;
  }
  if (info.kind != EntryKind::kFile) return false;
  FileHandle h;
  OpenOpts opts;
  if (!fs->OpenFile(dir, name, opts, &h, nullptr)) return false;
  *out = std::move(h);
  return true;
}

// Escalation 0x1: the entry loses its access ACL, so its mode bits alone decide again.
void ResetAcl(FileSys* fs, const DirHandle& dir, std::string_view name) {
  EntryInfo info;
  if (!LookAt(fs, dir, name, &info) || info.kind == EntryKind::kSymlink) return;
  SysHandle h;
  if (!OpenEntry(fs, dir, name, info, &h)) return;
  (void)fs->RemoveXattr(h, "system.posix_acl_access", nullptr);
}

void ClearImmutable(FileSys* fs, const SysHandle& h) {
  uint32_t inodeFlags = 0;
  if (!fs->ReadInodeFlags(h, &inodeFlags, nullptr)) return;
  uint32_t cleared = inodeFlags & ~(kInodeImmutable | kInodeAppendOnly);
  if (cleared != inodeFlags) (void)fs->WriteInodeFlags(h, cleared, nullptr);
}

// Escalation 0x2: immutable and append-only go from the entry and its parent, and the owner
// gets read and write (and search on a directory). Only with the capability to do so.
void GrantAccess(FileSys* fs, const DirHandle& dir, std::string_view name) {
  if (!fs->HeldCapabilities().linuxImmutable) return;
  ClearImmutable(fs, dir);
  EntryInfo info;
  if (!LookAt(fs, dir, name, &info) || info.kind == EntryKind::kSymlink) return;
  SysHandle h;
  if (OpenEntry(fs, dir, name, info, &h)) ClearImmutable(fs, h);
  uint32_t want = info.kind == EntryKind::kDir ? kUserAll : kUserReadWrite;
  if ((info.mode & want) != want) {
    (void)fs->SetModeAt(dir, name, (info.mode | want) & kModePermMask, nullptr);
  }
}

// Escalation 0x100 for name operations: the parent gets u+wx for one retry, then its mode back.
bool RetryWithWritableParent(FileSys* fs, const DirHandle& dir, const Attempt& attempt,
                             SysErr* err) {
  EntryInfo parent;
  if (!fs->StatHandle(dir, &parent, nullptr)) return false;
  uint32_t mode = parent.mode & kModePermMask;
  if ((mode & kUserWriteSearch) == kUserWriteSearch) return false;
  if (!fs->SetMode(dir, mode | kUserWriteSearch, nullptr)) return false;
  bool ok = attempt(err);
  (void)fs->SetMode(dir, mode, nullptr);
  return ok;
}

// The common order of the access steps: 0x1, then 0x2, then the operation's own 0x100 step.
// lastErr is the refusal of the plain attempt.
bool Escalate(FileSys* fs, const DirHandle& dir, std::string_view name, uint32_t flags,
              const Attempt& attempt, const std::function<bool(SysErr*)>& clearAttrsStep,
              SysErr* lastErr) {
  if (flags == 0 || !IsDenied(*lastErr)) return false;
  if ((flags & kForceAclReset) != 0) {
    ResetAcl(fs, dir, name);
    if (attempt(lastErr)) return true;
    if ((flags & ~kForceAclReset) == 0 || !IsDenied(*lastErr)) return false;
    flags &= ~kForceAclReset;
  }
  if ((flags & kForceGrantAccess) != 0) {
    GrantAccess(fs, dir, name);
    if (attempt(lastErr)) return true;
    flags &= ~kForceGrantAccess;
    if (flags == 0 || !IsDenied(*lastErr)) return false;
  }
  if ((flags & kForceClearAttrs) != 0) return clearAttrsStep(lastErr);
  return false;
}

void Store(SysErr* err, const SysErr& value) {
  if (err != nullptr) *err = value;
}

// Tries attempt on name; when refused, escalates as flags allow, with a writable parent as the
// step that clears the way.
bool AttemptWithWritableParent(FileSys* fs, const DirHandle& dir, std::string_view name,
                               uint32_t flags, const Attempt& attempt, SysErr* err) {
  SysErr lastErr;
  if (attempt(&lastErr)) return true;
  auto parentStep = [&](SysErr* e) { return RetryWithWritableParent(fs, dir, attempt, e); };
  bool ok = Escalate(fs, dir, name, flags & ~kForceWaitEmpty, attempt, parentStep, &lastErr);
  if (!ok) Store(err, lastErr);
  return ok;
}

}  // namespace

bool ForceDeleteFile(FileSys* fs, const DirHandle& dir, std::string_view name, uint32_t flags,
                     SysErr* err) {
  Attempt remove = [&](SysErr* e) { return fs->RemoveFile(dir, name, e); };
  return AttemptWithWritableParent(fs, dir, name, flags, remove, err);
}

bool ForceRemoveDir(FileSys* fs, const DirHandle& dir, std::string_view name, uint32_t flags,
                    SysErr* err) {
  Attempt remove = [&](SysErr* e) { return fs->RemoveDir(dir, name, e); };
  SysErr lastErr;
  if (remove(&lastErr)) return true;
  if (flags == 0) {
    Store(err, lastErr);
    return false;
  }
  if ((flags & kForceWaitEmpty) != 0 && lastErr.cls == ErrClass::kNotEmpty) {
    // Other threads may still be deleting its last entries.
    for (int i = 0; i < kWaitEmptyTries && lastErr.cls == ErrClass::kNotEmpty; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitEmptyStepMs));
      if (remove(&lastErr)) return true;
    }
  }
  auto parentStep = [&](SysErr* e) { return RetryWithWritableParent(fs, dir, remove, e); };
  bool ok = Escalate(fs, dir, name, flags & ~kForceWaitEmpty, remove, parentStep, &lastErr);
  if (!ok) Store(err, lastErr);
  return ok;
}

bool ForceCreateFile(FileSys* fs, const DirHandle& dir, std::string_view name, const OpenOpts& opts,
                     uint32_t flags, FileHandle* out, SysErr* err) {
  Attempt open = [&](SysErr* e) { return fs->OpenFile(dir, name, opts, out, e); };
  SysErr lastErr;
  if (open(&lastErr)) return true;
  // A read-only file gets u+w (kept when the open then works: the final mode is set after
  // the data); a refused creation gets a writable parent for one retry.
  auto clearStep = [&](SysErr* e) {
    EntryInfo info;
    if (LookAt(fs, dir, name, &info) && info.kind == EntryKind::kFile &&
        (info.mode & kUserWrite) == 0) {
      uint32_t mode = info.mode & kModePermMask;
      if (fs->SetModeAt(dir, name, mode | kUserWrite, nullptr)) {
        if (open(e)) return true;
        (void)fs->SetModeAt(dir, name, mode, nullptr);
        if (!IsDenied(*e)) return false;
      }
    }
    return RetryWithWritableParent(fs, dir, open, e);
  };
  bool ok = Escalate(fs, dir, name, flags & ~kForceWaitEmpty, open, clearStep, &lastErr);
  if (!ok) Store(err, lastErr);
  return ok;
}

bool ForceReplaceEntry(FileSys* fs, const DirHandle& dir, std::string_view oldName,
                       std::string_view newName, uint32_t flags, SysErr* err) {
  Attempt rename = [&](SysErr* e) { return fs->RenameEntry(dir, oldName, dir, newName, true, e); };
  return AttemptWithWritableParent(fs, dir, newName, flags, rename, err);
}

}  // namespace trx
