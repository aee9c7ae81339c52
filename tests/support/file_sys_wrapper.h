// A FileSys that forwards every call to another one, and an IoQueue that forwards to another
// queue: the base of the recording and fault-injecting layers, which override only what they
// watch or break. Handles come from the base FileSys and stay owned by it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_sys.h"

namespace trx::test {

// Owns the base queue and passes every call through unchanged; a subclass overrides what it alters
// and reaches the real queue through base().
class IoQueueWrapper : public IoQueue {
 public:
  // Takes ownership: the base queue is destroyed with the wrapper.
  explicit IoQueueWrapper(std::unique_ptr<IoQueue> base) : inner(std::move(base)) {}

  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return inner->StartRead(h, slot, err);
  }
  bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return inner->StartWrite(h, slot, err);
  }
  // The base's result and the timeout in milliseconds pass through unchanged.
  IoWait WaitIo(IoSlot* slot, int timeoutMs) override { return inner->WaitIo(slot, timeoutMs); }
  void CancelIo(const FileHandle& h) override { inner->CancelIo(h); }
  // These report the base's state, so a transfer that a subclass completes without calling the
  // base, as FaultIoQueue does for an injected failure, is never counted in InFlight or Stats.
  uint32_t InFlight() const override { return inner->InFlight(); }
  bool IsAsync() const override { return inner->IsAsync(); }
  IoQueueStats Stats() const override { return inner->Stats(); }

 protected:
  // The wrapper keeps ownership; the returned pointer is valid only while the wrapper lives.
  IoQueue* base() { return inner.get(); }

 private:
  std::unique_ptr<IoQueue> inner;
};

// Every virtual call is passed to the base as is, so a subclass that overrides one call can hand
// it on by calling FileSysWrapper's version, as FaultFileSys does after deciding.
class FileSysWrapper : public FileSys {
 public:
  // base is not owned and must outlive the wrapper.
  explicit FileSysWrapper(FileSys* base) : inner(base) {}

  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override {
    return inner->OpenFile(dir, name, opts, out, err);
  }
  bool OpenDir(const DirHandle& dir, std::string_view name, bool followLinks, DirHandle* out,
               SysErr* err) override {
    return inner->OpenDir(dir, name, followLinks, out, err);
  }
  // Closing goes to the base, which opened the handle.
  bool CloseHandle(SysHandle* h, SysErr* err) override { return inner->CloseHandle(h, err); }
  // The switch calls take the handle by pointer so the base can change it in place; the wrapper
  // passes the same pointer through.
  bool SwitchToBuffered(FileHandle* h, SysErr* err) override {
    return inner->SwitchToBuffered(h, err);
  }
  bool SwitchVolumeToBuffered(FileHandle* h, SysErr* err) override {
    return inner->SwitchVolumeToBuffered(h, err);
  }
  bool SwitchToDirect(FileHandle* h, SysErr* err) override { return inner->SwitchToDirect(h, err); }
  // No error output here; the base's answer is returned as is.
  bool IsCached(const FileHandle& h, int64_t offset, int64_t length) override {
    return inner->IsCached(h, offset, length);
  }
  bool ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) override {
    return inner->ListDir(dir, out, err);
  }
  bool StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) override {
    return inner->StatHandle(h, out, err);
  }
  bool StatAt(const DirHandle& dir, std::string_view name, bool followLinks, EntryInfo* out,
              SysErr* err) override {
    return inner->StatAt(dir, name, followLinks, out, err);
  }
  bool SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) override {
    return inner->SetTimes(h, times, err);
  }
  bool SetTimesAt(const DirHandle& dir, std::string_view name, const FileTimes& times,
                  SysErr* err) override {
    return inner->SetTimesAt(dir, name, times, err);
  }
  bool SetMode(const SysHandle& h, uint32_t mode, SysErr* err) override {
    return inner->SetMode(h, mode, err);
  }
  bool SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode, SysErr* err) override {
    return inner->SetModeAt(dir, name, mode, err);
  }
  bool SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid, SysErr* err) override {
    return inner->SetOwner(h, uid, gid, err);
  }
  bool SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid, uint32_t gid,
                  SysErr* err) override {
    return inner->SetOwnerAt(dir, name, uid, gid, err);
  }
  bool ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block, SysErr* err) override {
    return inner->ReadExtra(h, kind, block, err);
  }
  bool ReadExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind, std::string* block,
                   SysErr* err) override {
    return inner->ReadExtraAt(dir, name, kind, block, err);
  }
  bool ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block,
                  SysErr* err) override {
    return inner->ApplyExtra(h, kind, block, err);
  }
  bool ApplyExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                    std::string_view block, SysErr* err) override {
    return inner->ApplyExtraAt(dir, name, kind, block, err);
  }
  // Passed through; FaultFileSys overrides only WriteXattr among the xattr calls.
  bool ReadXattr(const SysHandle& h, const std::string& attrName, size_t maxBytes,
                 std::string* value, SysErr* err) override {
    return inner->ReadXattr(h, attrName, maxBytes, value, err);
  }
  bool WriteXattr(const SysHandle& h, const std::string& attrName, std::string_view value,
                  SysErr* err) override {
    return inner->WriteXattr(h, attrName, value, err);
  }
  bool RemoveXattr(const SysHandle& h, const std::string& attrName, SysErr* err) override {
    return inner->RemoveXattr(h, attrName, err);
  }
  bool ReadInodeFlags(const SysHandle& h, uint32_t* flags, SysErr* err) override {
    return inner->ReadInodeFlags(h, flags, err);
  }
  bool WriteInodeFlags(const SysHandle& h, uint32_t flags, SysErr* err) override {
    return inner->WriteInodeFlags(h, flags, err);
  }
  bool ReadLinkAt(const DirHandle& dir, std::string_view name, std::string* target,
                  SysErr* err) override {
    return inner->ReadLinkAt(dir, name, target, err);
  }
  bool MakeSymlinkAt(const DirHandle& dir, std::string_view name, std::string_view target,
                     SysErr* err) override {
    return inner->MakeSymlinkAt(dir, name, target, err);
  }
  bool MakeSpecialAt(const DirHandle& dir, std::string_view name, EntryKind kind, uint32_t mode,
                     uint64_t rdev, SysErr* err) override {
    return inner->MakeSpecialAt(dir, name, kind, mode, rdev, err);
  }
  bool LinkEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                 std::string_view newName, SysErr* err) override {
    return inner->LinkEntry(oldDir, oldName, newDir, newName, err);
  }
  bool SetSize(const FileHandle& h, int64_t size, SysErr* err) override {
    return inner->SetSize(h, size, err);
  }
  bool Preallocate(const FileHandle& h, int64_t size, SysErr* err) override {
    return inner->Preallocate(h, size, err);
  }
  // The data range that the base reports after offset is returned through the same pointers.
  bool NextDataRange(const FileHandle& h, int64_t offset, int64_t* dataStart, int64_t* dataEnd,
                     SysErr* err) override {
    return inner->NextDataRange(h, offset, dataStart, dataEnd, err);
  }
  bool SyncData(const FileHandle& h, SysErr* err) override { return inner->SyncData(h, err); }
  bool SyncVolume(const SysHandle& h, SysErr* err) override { return inner->SyncVolume(h, err); }
  bool DropCache(const FileHandle& h, SysErr* err) override { return inner->DropCache(h, err); }
  bool MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return inner->MakeDir(dir, name, err);
  }
  bool MakeUserDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return inner->MakeUserDir(dir, name, err);
  }
  bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return inner->RemoveFile(dir, name, err);
  }
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return inner->RemoveDir(dir, name, err);
  }
  bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                   std::string_view newName, bool replace, SysErr* err) override {
    return inner->RenameEntry(oldDir, oldName, newDir, newName, replace, err);
  }
  // The volume and mount queries, SectorSize and HeldCapabilities all describe the base, so code
  // above a wrapper sees the real volume's geometry and rights.
  bool QueryVolume(const SysHandle& h, VolumeInfo* out, SysErr* err) override {
    return inner->QueryVolume(h, out, err);
  }
  bool FindMount(const SysHandle& h, MountEntry* out, SysErr* err) override {
    return inner->FindMount(h, out, err);
  }
  uint32_t SectorSize(const SysHandle& h) override { return inner->SectorSize(h); }
  Capabilities HeldCapabilities() override { return inner->HeldCapabilities(); }
  // The base's queue is returned without a wrapper; subclasses that watch transfers wrap it, as
  // FaultFileSys does with FaultIoQueue.
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    return inner->MakeIoQueue(depth);
  }

 protected:
  // The same pointer the constructor was given; it is not owned.
  FileSys* base() { return inner; }
  // Handles are the base's; a wrapper never owns one.
  void CloseNative(int64_t) override {}

 private:
  // Every call dereferences it, so it must be set and must outlive the wrapper.
  FileSys* inner;
};

}  // namespace trx::test
