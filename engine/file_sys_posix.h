// The Linux implementation of FileSys: directory-relative system calls, statx, xattrs and
// io_uring. FileSys::Default() returns one process-wide instance; tests make their own to
// force the synchronous I/O path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_sys.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

struct statx;

namespace trx {

struct PosixFileSysOptions {
  // Never use io_uring: every queue runs the synchronous pread/pwrite path.
  bool noIoUring = false;
};

// Thread-safe: the only shared state (volumes that refused unbuffered I/O, sector sizes, the
// capability set) sits behind one lock.
class PosixFileSys : public FileSys {
 public:
  explicit PosixFileSys(PosixFileSysOptions options = {});
  ~PosixFileSys() override = default;

  // True when the environment asks for the synchronous I/O path (TRX_NO_IO_URING=1).
  static bool IoUringOffByEnvironment();

  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override;
  bool OpenDir(const DirHandle& dir, std::string_view name, bool followLinks, DirHandle* out,
               SysErr* err) override;
  bool CloseHandle(SysHandle* h, SysErr* err) override;
  bool SwitchToBuffered(FileHandle* h, SysErr* err) override;
  bool SwitchVolumeToBuffered(FileHandle* h, SysErr* err) override;
  bool SwitchToDirect(FileHandle* h, SysErr* err) override;
  bool IsCached(const FileHandle& h, int64_t offset, int64_t length) override;

  bool ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) override;
  bool HasEntries(const DirHandle& dir, bool* any, SysErr* err) override;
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
  bool ReadXattr(const SysHandle& h, const std::string& attrName, size_t maxBytes,
                 std::string* value, SysErr* err) override;
  bool WriteXattr(const SysHandle& h, const std::string& attrName, std::string_view value,
                  SysErr* err) override;
  bool RemoveXattr(const SysHandle& h, const std::string& attrName, SysErr* err) override;
  bool ReadInodeFlags(const SysHandle& h, uint32_t* flags, SysErr* err) override;
  bool WriteInodeFlags(const SysHandle& h, uint32_t flags, SysErr* err) override;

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
  bool NextDataRange(const FileHandle& h, int64_t offset, int64_t* dataStart, int64_t* dataEnd,
                     SysErr* err) override;
  bool SyncData(const FileHandle& h, SysErr* err) override;
  bool SyncVolume(const SysHandle& h, SysErr* err) override;
  bool DropCache(const FileHandle& h, SysErr* err) override;

  bool MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool MakeUserDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override;
  bool RenameEntry(const DirHandle& oldDir, std::string_view oldName, const DirHandle& newDir,
                   std::string_view newName, bool replace, SysErr* err) override;

  bool QueryVolume(const SysHandle& h, VolumeInfo* out, SysErr* err) override;
  bool FindMount(const SysHandle& h, MountEntry* out, SysErr* err) override;
  uint32_t SectorSize(const SysHandle& h) override;
  Capabilities HeldCapabilities() override;

  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override;

  // True when the volume with this device number refused unbuffered I/O earlier.
  bool VolumeRefusesDirect(uint64_t dev);

 protected:
  void CloseNative(int64_t native) override;

 private:
  // The alignment unbuffered transfers of a file need.
  struct DirectAlign {
    uint32_t mem = 0;
    uint32_t offset = 0;
  };
  // Decides unbuffered transfers for an open file and switches them on.
  void EnableDirect(FileHandle* h);
  // Whether the file sx describes may be transferred unbuffered, and with which alignment
  // (from its STATX_DIOALIGN fields when sx has them, else the volume's sector size).
  bool DirectAlignOf(const struct statx& sx, DirectAlign* align);
  void NoteDirectRefused(uint64_t dev);
  uint32_t SectorSizeOfDev(uint64_t dev);

  PosixFileSysOptions fsOptions;
  Mutex cacheLock;
  std::set<uint64_t> directRefusedDevs GUARDED_BY(cacheLock);  // volumes that refused O_DIRECT
  // device -> logical sector size (0 = none)
  std::map<uint64_t, uint32_t> sectorSizes GUARDED_BY(cacheLock);
  bool heldCapsRead GUARDED_BY(cacheLock) = false;
  Capabilities heldCaps GUARDED_BY(cacheLock);
};

}  // namespace trx
