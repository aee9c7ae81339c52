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

class IoQueueWrapper : public IoQueue {
 public:
  explicit IoQueueWrapper(std::unique_ptr<IoQueue> base) : base_(std::move(base)) {}

  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return base_->StartRead(h, slot, err);
  }
  bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return base_->StartWrite(h, slot, err);
  }
  IoWait WaitIo(IoSlot* slot, int timeoutMs) override { return base_->WaitIo(slot, timeoutMs); }
  void CancelIo(const FileHandle& h) override { base_->CancelIo(h); }
  uint32_t InFlight() const override { return base_->InFlight(); }
  bool IsAsync() const override { return base_->IsAsync(); }
  IoQueueStats Stats() const override { return base_->Stats(); }

 protected:
  IoQueue* base() { return base_.get(); }

 private:
  std::unique_ptr<IoQueue> base_;
};

class FileSysWrapper : public FileSys {
 public:
  // base is not owned and must outlive the wrapper.
  explicit FileSysWrapper(FileSys* base) : base_(base) {}

  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override {
    return base_->OpenFile(dir, name, opts, out, err);
  }
  bool OpenDir(const DirHandle& dir, std::string_view name, bool followLinks, DirHandle* out,
               SysErr* err) override {
    return base_->OpenDir(dir, name, followLinks, out, err);
  }
  bool CloseHandle(SysHandle* h, SysErr* err) override { return base_->CloseHandle(h, err); }
  bool SwitchToBuffered(FileHandle* h, SysErr* err) override {
    return base_->SwitchToBuffered(h, err);
  }
  bool ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) override {
    return base_->ListDir(dir, out, err);
  }
  bool StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) override {
    return base_->StatHandle(h, out, err);
  }
  bool StatAt(const DirHandle& dir, std::string_view name, bool followLinks, EntryInfo* out,
              SysErr* err) override {
    return base_->StatAt(dir, name, followLinks, out, err);
  }
  bool SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) override {
    return base_->SetTimes(h, times, err);
  }
  bool SetTimesAt(const DirHandle& dir, std::string_view name, const FileTimes& times,
                  SysErr* err) override {
    return base_->SetTimesAt(dir, name, times, err);
  }
  bool SetMode(const SysHandle& h, uint32_t mode, SysErr* err) override {
    return base_->SetMode(h, mode, err);
  }
  bool SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode, SysErr* err) override {
    return base_->SetModeAt(dir, name, mode, err);
  }
  bool SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid, SysErr* err) override {
    return base_->SetOwner(h, uid, gid, err);
  }
  bool SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid, uint32_t gid,
                  SysErr* err) override {
    return base_->SetOwnerAt(dir, name, uid, gid, err);
  }
  bool ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block, SysErr* err) override {
    return base_->ReadExtra(h, kind, block, err);
  }
  bool ReadExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind, std::string* block,
                   SysErr* err) override {
    return base_->ReadExtraAt(dir, name, kind, block, err);
  }
  bool ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block,
                  SysErr* err) override {
    return base_->ApplyExtra(h, kind, block, err);
  }
  bool ApplyExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                    std::string_view block, SysErr* err) override {
    return base_->ApplyExtraAt(dir, name, kind, block, err);
  }
  bool ReadXattr(const SysHandle& h, const std::string& attrName, size_t maxBytes,
                 std::string* value, SysErr* err) override {
    return base_->ReadXattr(h, attrName, maxBytes, value, err);
  }
  bool WriteXattr(const SysHandle& h, const std::string& attrName, std::string_view value,
                  SysErr* err) override {
    return base_->WriteXattr(h, attrName, value, err);
  }
  bool RemoveXattr(const SysHandle& h, const std::string& attrName, SysErr* err) override {
    return base_->RemoveXattr(h, attrName, err);
  }
  bool ReadInodeFlags(const SysHandle& h, uint32_t* flags, SysErr* err) override {
    return base_->ReadInodeFlags(h, flags, err);
  }
  bool WriteInodeFlags(const SysHandle& h, uint32_t flags, SysErr* err) override {
    return base_->WriteInodeFlags(h, flags, err);
  }
  bool ReadLinkAt(const DirHandle& dir, std::string_view name, std::string* target,
                  SysErr* err) override {
    return base_->ReadLinkAt(dir, name, target, err);
  }
  bool MakeSymlinkAt(const DirHandle& dir, std::string_view name, std::string_view target,
                     SysErr* err) override {
    return base_->MakeSymlinkAt(dir, name, target, err);
  }
  bool MakeSpecialAt(const DirHandle& dir, std::string_view name, EntryKind kind, uint32_t mode,
                     uint64_t rdev, SysErr* err) override {
    return base_->MakeSpecialAt(dir, name, kind, mode, rdev, err);
  }
  bool LinkEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                 std::string_view newName, SysErr* err) override {
    return base_->LinkEntry(oldDir, oldName, newDir, newName, err);
  }
  bool SetSize(const FileHandle& h, int64_t size, SysErr* err) override {
    return base_->SetSize(h, size, err);
  }
  bool Preallocate(const FileHandle& h, int64_t size, SysErr* err) override {
    return base_->Preallocate(h, size, err);
  }
  bool NextDataRange(const FileHandle& h, int64_t offset, int64_t* dataStart, int64_t* dataEnd,
                     SysErr* err) override {
    return base_->NextDataRange(h, offset, dataStart, dataEnd, err);
  }
  bool SyncData(const FileHandle& h, SysErr* err) override { return base_->SyncData(h, err); }
  bool SyncVolume(const SysHandle& h, SysErr* err) override { return base_->SyncVolume(h, err); }
  bool DropCache(const FileHandle& h, SysErr* err) override { return base_->DropCache(h, err); }
  bool MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return base_->MakeDir(dir, name, err);
  }
  bool MakeUserDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return base_->MakeUserDir(dir, name, err);
  }
  bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return base_->RemoveFile(dir, name, err);
  }
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    return base_->RemoveDir(dir, name, err);
  }
  bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                   std::string_view newName, bool replace, SysErr* err) override {
    return base_->RenameEntry(oldDir, oldName, newDir, newName, replace, err);
  }
  bool QueryVolume(const SysHandle& h, VolumeInfo* out, SysErr* err) override {
    return base_->QueryVolume(h, out, err);
  }
  bool FindMount(const SysHandle& h, MountEntry* out, SysErr* err) override {
    return base_->FindMount(h, out, err);
  }
  uint32_t SectorSize(const SysHandle& h) override { return base_->SectorSize(h); }
  Capabilities HeldCapabilities() override { return base_->HeldCapabilities(); }
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    return base_->MakeIoQueue(depth);
  }

 protected:
  FileSys* base() { return base_; }
  // Handles are the base's; a wrapper never owns one.
  void CloseNative(int64_t) override {}

 private:
  FileSys* base_;
};

}  // namespace trx::test
