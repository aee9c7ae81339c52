// The engine's only way to the file system. Everything the reader, writer, deleter and digest
// threads ask of the system goes through FileSys and the IoQueue it makes: opening relative to
// directory handles, enumeration with metadata, identity, times, modes, owners, the security and
// EA blocks, links, special files, sizes, sparse ranges, syncing, the namespace operations,
// volume queries and asynchronous data I/O.
//
// Only the project's own types cross this interface: byte-string names (UTF-8 or whatever bytes
// the system holds; never validated or re-encoded), file times in 100 ns units since 1601 UTC,
// the entry record below, opaque handles, I/O slots and SysErr. The Linux implementation lives
// in file_sys_posix.h and the *_posix.cc files.
//
// Thread contract: every FileSys method may be called from several threads at once. A handle is
// used by one thread at a time. An IoQueue belongs to the one thread that made it.
//
// Error contract: a method that can fail returns false (or an empty handle) and stores the
// system's code and class in *err (err may be null when the caller does not care). On success
// *err is left untouched. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drives/mount_info.h"
#include "foundation/sys_err.h"

namespace trx {

class FileSys;

// ---------------------------------------------------------------------------------------------
// Entry record

// Derived file attributes, numbered as the engine stores and compares them.
constexpr uint32_t kAttrReadOnly = 0x1;    // none of the three write permission bits is set
constexpr uint32_t kAttrHidden = 0x2;      // the name begins with "."
constexpr uint32_t kAttrDirectory = 0x10;  // a directory (also a mount point)
constexpr uint32_t kAttrNormal = 0x80;     // none of the others
constexpr uint32_t kAttrReparse = 0x400;   // a symlink, or a mount point

// Reparse tags reported with kAttrReparse. Both carry the name-surrogate bit, so every walk
// treats them as "a name for something else" and never as a plain directory.
constexpr uint32_t kReparseNameSurrogate = 0x20000000;

constexpr uint32_t kReparseTagSymlink = 0xA000000C;
constexpr uint32_t kReparseTagMountPoint = 0xA0000003;

// Only name surrogates (links, mount points) are kept as reparse points: an entry with any
// other reparse mark is an ordinary file or directory, so the mark is cleared. The Linux file
// system reports only the two tags above, so on Linux this never changes anything; the entry
// builders call it so that the rule holds for whatever a FileSys reports.
inline void DropPlainReparseMark(uint32_t* attr, uint32_t* reparseTag) {
  if ((*attr & kAttrReparse) != 0 && (*reparseTag & kReparseNameSurrogate) == 0) {
    *attr &= ~kAttrReparse;
    *reparseTag = 0;
  }
}

// What an entry is. Special files (fifo, socket, devices) are never opened for reading.
enum class EntryKind : uint8_t {
  kUnknown = 0,
  kFile,
  kDir,
  kSymlink,
  kFifo,
  kSocket,
  kCharDev,
  kBlockDev,
};

// Identity of a file on the system: (device, inode) on Linux. Two names with equal FileIds are
// links of one file. 16 bytes, the key of the hard-link table.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;

  friend bool operator==(const FileId&, const FileId&) = default;
};
static_assert(sizeof(FileId) == 16, "FileId is stored as 16 bytes");

// One directory entry or one opened file, as the system reports it.
struct EntryInfo {
  std::string name;  // entry name (enumeration and StatAt only; empty from StatHandle)
  EntryKind kind = EntryKind::kUnknown;
  int64_t size = 0;        // bytes; 0 for directories and special files
  int64_t allocated = 0;   // bytes the file occupies on disk (blocks x 512)
  int64_t accessTime = 0;  // file times (100 ns since 1601 UTC)
  int64_t writeTime = 0;   // last modification
  int64_t createTime = 0;  // birth time, 0 when the file system does not report one
  int64_t changeTime = 0;  // last status change (the modified check compares it)
  // Nanoseconds below the 100 ns unit of accessTime and writeTime (0..99): comparisons ignore
  // them, but a copy is given its source's times to the nanosecond.
  uint8_t accessTimeNs = 0;
  uint8_t writeTimeNs = 0;
  uint32_t attr = 0;        // kAttr* bits derived from mode, name and mount state
  uint32_t reparseTag = 0;  // kReparseTag* when attr has kAttrReparse, else 0
  uint32_t mode = 0;        // system mode: type and permission bits (incl. setuid/setgid/sticky)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t linkCount = 0;
  uint64_t rdev = 0;     // device number of a character or block device, else 0
  uint64_t mountId = 0;  // mount the entry lives on (0 when the system does not say)
  FileId id;
  bool isMountPoint = false;  // a directory on which another mount sits (a bind mount too)
};

// True when the file has fewer bytes allocated than its size: its data ranges are then taken
// from NextDataRange and its holes are not read.
inline bool IsSparseEntry(const EntryInfo& e) {
  return e.kind == EntryKind::kFile && e.allocated < e.size;
}

// Permission and type bits of EntryInfo::mode (the Linux values; a Win32 layer synthesizes them).
constexpr uint32_t kModePermMask = 07777;  // rwx of user, group, other + setuid, setgid, sticky
constexpr uint32_t kModeWriteBits = 0222;

// Leaves a time unchanged in SetTimes. A real time of exactly 1601-01-01 cannot be set.
constexpr int64_t kTimeUnchanged = 0;

// The times SetTimes applies. There is no creation time: Linux cannot set one.
struct FileTimes {
  int64_t accessTime = kTimeUnchanged;
  int64_t writeTime = kTimeUnchanged;
  uint8_t accessTimeNs = 0;  // nanoseconds added to each (0..99), where the system keeps them
  uint8_t writeTimeNs = 0;
};

// ---------------------------------------------------------------------------------------------
// Handles

// An open file or directory of some FileSys: closed when it goes out of scope (errors of that
// close are lost; call FileSys::CloseHandle to see them). Movable, not copyable.
class SysHandle {
 public:
  SysHandle() = default;
  SysHandle(const SysHandle&) = delete;
  SysHandle& operator=(const SysHandle&) = delete;
  SysHandle(SysHandle&& other) noexcept { TakeFrom(other); }
  SysHandle& operator=(SysHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  ~SysHandle() { Reset(); }

  // True when the handle refers to something (an open object, or the working directory).
  bool IsOpen() const { return nativeHandle != kNoNative; }
  // The system's value (a descriptor on Linux). Only the FileSys that made it interprets it.
  int64_t Native() const { return nativeHandle; }
  // Closes the handle now (silently); the handle is then empty.
  void Reset();

 protected:
  friend class FileSys;
  static constexpr int64_t kNoNative = INT64_MIN;

  SysHandle(FileSys* owner, int64_t native) : ownerFs(owner), nativeHandle(native) {}
  void TakeFrom(SysHandle& other) {
    ownerFs = other.ownerFs;
    nativeHandle = other.nativeHandle;
    isDirect = other.isDirect;
    memAlign = other.memAlign;
    offsetAlign = other.offsetAlign;
    listedBefore = other.listedBefore;
    other.ownerFs = nullptr;
    other.nativeHandle = kNoNative;
    other.listedBefore = false;
  }

  FileSys* ownerFs = nullptr;  // closes the native value; null for the working directory
  int64_t nativeHandle = kNoNative;
  // File handles only: unbuffered state and its alignment (see FileHandle).
  bool isDirect = false;
  uint32_t memAlign = 0;
  uint32_t offsetAlign = 0;
  // Directory handles only: a listing has moved the read position, so the next one rewinds
  // first (a fresh handle starts at the top and needs no rewind).
  mutable bool listedBefore = false;
};

// An open regular file.
class FileHandle : public SysHandle {
 public:
  FileHandle() = default;

  // True when transfers bypass the system cache (O_DIRECT on Linux). Buffers, offsets and
  // lengths must then be multiples of MemAlign() / OffsetAlign() or the transfer fails with
  // kInvalidParam.
  bool IsDirect() const { return isDirect; }
  // Alignment of buffer addresses for unbuffered transfers; 0 when buffered.
  uint32_t MemAlign() const { return memAlign; }
  // Alignment of file offsets and lengths for unbuffered transfers; 0 when buffered.
  uint32_t OffsetAlign() const { return offsetAlign; }

 private:
  friend class FileSys;
  FileHandle(FileSys* owner, int64_t native) : SysHandle(owner, native) {}
};

// An open directory: the base of every name-relative operation.
class DirHandle : public SysHandle {
 public:
  DirHandle() = default;

  // The process's working directory. Names relative to it may be whole paths (absolute or
  // relative), and symlinks on the way to their last component are followed, as for any path
  // the user gives. Never closed.
  static DirHandle Cwd();

 private:
  friend class FileSys;
  DirHandle(FileSys* owner, int64_t native) : SysHandle(owner, native) {}
};

// ---------------------------------------------------------------------------------------------
// Opening

enum class OpenAccess : uint8_t { kRead, kWrite, kReadWrite };

enum class OpenCreate : uint8_t {
  kOpenExisting,  // fails with kNotFound when the name is missing
  kCreateAlways,  // creates or truncates (O_CREAT | O_TRUNC)
  kCreateNew,     // fails with kAlreadyExists when the name exists (O_CREAT | O_EXCL)
  kOpenAlways,    // creates when missing, keeps the contents otherwise (O_CREAT)
};

struct OpenOpts {
  OpenAccess access = OpenAccess::kRead;
  OpenCreate create = OpenCreate::kOpenExisting;
  // Unbuffered transfers when the file allows them (see FileHandle::IsDirect); a file or a
  // volume that refuses them is opened buffered instead, which is not an error.
  bool direct = false;
  // Hint that the file is read or written front to back.
  bool sequential = false;
  // Opens the target of a symlink at the name. Off: a symlink at the name fails the open
  // (kOther, ELOOP) and is never written through.
  bool followLinks = false;
  // Mode of a created file until the final mode is set with SetMode (the umask applies).
  uint32_t createMode = 0600;
  // When set, filled with the opened file's metadata as StatHandle gives it, so that a caller
  // needing both does not ask the system twice.
  EntryInfo* info = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Security and EA blocks
//
// A block is a run of records, each laid out (little-endian, no padding) as:
//   u32 kind         3 = security item, 2 = EA item
//   u32 attributes   0
//   u64 size         bytes of value
//   u32 nameLength   bytes of name
//   name, then value
// The security block holds first a record named "posix.owner" whose 12-byte value is
// {u32 uid, u32 gid, u32 mode & 07777}, then the ACL attributes (system.posix_acl_access,
// system.posix_acl_default) and security.* attributes. The EA block holds user.* attributes
// (without user.tx_verify) and trusted.* ones when the process may see them. The engine keeps
// blocks as opaque bytes and hands them back to ApplyExtra.
enum class ExtraKind : uint32_t { kEa = 2, kSecurity = 3 };

constexpr size_t kExtraRecordHeaderSize = 20;

// ---------------------------------------------------------------------------------------------
// Volumes

struct VolumeInfo {
  uint64_t fsType = 0;     // statfs f_type magic (0xEF53 ext2/3/4, 0x01021994 tmpfs, ...)
  uint32_t blockSize = 0;  // statfs f_bsize: the cluster size
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // available to this process (f_bavail x f_frsize)
  uint64_t mountId = 0;    // the mount (0 when the system does not say)
  uint64_t dev = 0;        // device number of the files on it (FileId::dev)
  bool readOnly = false;
};

// Flags of FS_IOC_GETFLAGS / FS_IOC_SETFLAGS.
constexpr uint32_t kInodeImmutable = 0x10;
constexpr uint32_t kInodeAppendOnly = 0x20;
constexpr uint32_t kInodeCasefold = 0x40000000;

// Privileges of the process (the effective capability set on Linux).
struct Capabilities {
  uint64_t effective = 0;       // the raw CapEff mask
  bool backup = false;          // read anything: CAP_DAC_READ_SEARCH + CAP_DAC_OVERRIDE
  bool restore = false;         // write anything, set owners: + CAP_FOWNER + CAP_CHOWN
  bool security = false;        // security.* and trusted.* attributes: CAP_SYS_ADMIN
  bool makeDevices = false;     // CAP_MKNOD
  bool linuxImmutable = false;  // may clear immutable / append-only flags
  bool manageVolume = true;     // always held on Linux
  bool symlinks = true;         // always held on Linux
};

// ---------------------------------------------------------------------------------------------
// Asynchronous data I/O

enum class IoState : uint8_t { kIdle, kPending, kDone };

// One asynchronous transfer (the system part of one engine I/O slot). The caller fills buf,
// size and offset and starts it on an IoQueue; the buffer belongs to the queue until the slot
// is reported done by WaitIo or CancelIo, also after a cancel or an error.
struct IoSlot {
  void* buf = nullptr;
  uint32_t size = 0;   // bytes asked
  int64_t offset = 0;  // file offset of the first byte
  // Reads: once this many bytes are in, a short read ends the transfer instead of asking again
  // (0: only the end of the file does). It spares the read that would only meet the end of a
  // file whose size is known.
  uint32_t enough = 0;
  // Results, valid once state is kDone.
  uint32_t done = 0;  // bytes moved. A read that meets the end of the file, and a write that
                      // the system stops short without an error, end with done < size.
  SysErr err;         // the failure, or code 0
  IoState state = IoState::kIdle;

  // Owned by the queue while the transfer is pending.
  int64_t fileNative = -1;
  bool isWrite = false;
  bool cancelled = false;
  uint32_t retries = 0;
};

// Result of a bounded wait.
enum class IoWait : uint8_t { kDone, kTimeout };

// Counters a queue keeps for tests and traces.
struct IoQueueStats {
  uint32_t maxInFlight = 0;  // most transfers pending at once since the queue was made
  uint64_t started = 0;      // transfers started
  uint64_t continued = 0;    // short transfers continued at their new offset
};

// A queue of asynchronous transfers, made by FileSys::MakeIoQueue. On Linux it is an io_uring
// ring, or a synchronous path where each transfer completes inside Start* (io_uring refused,
// or switched off).
//
// Thread contract: NOT safe for concurrent use. Each engine thread makes its own queue and is
// the only one to start, wait for and cancel its transfers.
class IoQueue {
 public:
  virtual ~IoQueue() = default;

  // Starts reading slot->size bytes at slot->offset into slot->buf. Returns true when the
  // transfer was started (it may already be done); false with *err when it could not be started
  // (the slot stays idle and its buffer is the caller's again).
  // REQUIRES: slot not pending; h open for reading and kept open until the slot is done.
  [[nodiscard]] virtual bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) = 0;
  // Starts writing; as StartRead.
  [[nodiscard]] virtual bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) = 0;

  // Waits up to timeoutMs (0 = just look) for the slot to finish. kDone: slot->done and
  // slot->err hold the result and the buffer is the caller's again (also for an idle slot).
  // kTimeout: still pending; the caller re-checks its abort flag and waits again.
  virtual IoWait WaitIo(IoSlot* slot, int timeoutMs) = 0;

  // Cancels every pending transfer on h started through this queue and waits until each has
  // finished (cancelled ones end with kCancelled, others with their real result), so every
  // buffer is the caller's again when it returns.
  virtual void CancelIo(const FileHandle& h) = 0;

  // While on, transfers go to the system in small groups: a start only queues its request, and
  // the queued ones go together once a few are queued, or at the next wait that has to sleep.
  // For a caller that starts many small transfers and soon waits for them: one system call and
  // one device notification a group rather than a transfer. Off (the default): each start goes
  // at once, with whatever is queued.
  virtual void GroupStarts(bool /*on*/) {}

  // Transfers started and not yet reported done.
  virtual uint32_t InFlight() const = 0;
  // True when transfers really run asynchronously (io_uring); false on the synchronous path.
  virtual bool IsAsync() const = 0;
  virtual IoQueueStats Stats() const = 0;
};

// ---------------------------------------------------------------------------------------------
// The interface

class FileSys {
 public:
  virtual ~FileSys() = default;

  // The build's system implementation; process-wide, never deleted. Thread-safe.
  static FileSys* Default();

  // --- handles --------------------------------------------------------------------------------

  // Opens the regular file name in dir. Never through a symlink unless opts.followLinks; a
  // directory fails (EISDIR), a special file fails (ENXIO) without blocking. Success: true and
  // *out open (buffered or direct as FileHandle says).
  [[nodiscard]] virtual bool OpenFile(const DirHandle& dir, std::string_view name,
                                      const OpenOpts& opts, FileHandle* out, SysErr* err) = 0;
  // Opens the directory name in dir for listing and for name-relative operations. A symlink
  // fails (ELOOP) unless followLinks. Success: true and *out open.
  [[nodiscard]] virtual bool OpenDir(const DirHandle& dir, std::string_view name, bool followLinks,
                                     DirHandle* out, SysErr* err) = 0;
  // Closes h and reports the system's close error (a late write error on some file systems).
  // The handle is empty afterwards either way.
  virtual bool CloseHandle(SysHandle* h, SysErr* err) = 0;
  // Turns unbuffered transfers off for h (after the system refused an aligned transfer).
  [[nodiscard]] virtual bool SwitchToBuffered(FileHandle* h, SysErr* err) = 0;
  // As SwitchToBuffered, for a refusal that holds for the whole volume of h (a file system
  // that takes O_DIRECT at the open and then fails every transfer): files of that volume
  // opened later stay buffered, as when the volume refuses unbuffered I/O at the open.
  [[nodiscard]] virtual bool SwitchVolumeToBuffered(FileHandle* h, SysErr* err) = 0;
  // Turns unbuffered transfers on for h where the file allows them; a file or a volume that
  // refuses them stays buffered, which is not an error (as OpenOpts::direct).
  [[nodiscard]] virtual bool SwitchToDirect(FileHandle* h, SysErr* err) = 0;
  // True when reading [offset, offset + length) of h through the cache costs no device I/O:
  // every byte of the range is in the system's cache now. False when any part is missing or
  // the system cannot tell. The range lies within the file; length 0 is always true.
  virtual bool IsCached(const FileHandle& h, int64_t offset, int64_t length) = 0;

  // --- enumeration and identity ---------------------------------------------------------------

  // Lists dir from its start: every entry but "." and "..", in the file system's order, with
  // its metadata (never following links; mount points flagged). An entry that vanishes between
  // listing and its query is left out. Any other failure fails the whole listing (a partial
  // list must never be taken as the directory's contents). Replaces *out. DirHandle::Cwd()
  // cannot be listed (EBADF): open the directory first.
  [[nodiscard]] virtual bool ListDir(const DirHandle& dir, std::vector<EntryInfo>* out,
                                     SysErr* err) = 0;
  // Whether dir holds any entry but "." and "..": *any. Asks for no entry's metadata, so it
  // costs one read of the directory however large it is. This default lists it whole.
  [[nodiscard]] virtual bool HasEntries(const DirHandle& dir, bool* any, SysErr* err) {
    std::vector<EntryInfo> list;
    if (!ListDir(dir, &list, err)) return false;
    *any = !list.empty();
    return true;
  }
  // Metadata of an open file or directory; out->name is left empty.
  [[nodiscard]] virtual bool StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) = 0;
  // Metadata of name in dir, of the link itself unless followLinks; mount points flagged.
  [[nodiscard]] virtual bool StatAt(const DirHandle& dir, std::string_view name, bool followLinks,
                                    EntryInfo* out, SysErr* err) = 0;

  // --- metadata -------------------------------------------------------------------------------

  // Sets access and modification times (to the nanosecond) of an open file or directory.
  [[nodiscard]] virtual bool SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) = 0;
  // Sets the times of name in dir; a symlink gets its own times (never its target's).
  [[nodiscard]] virtual bool SetTimesAt(const DirHandle& dir, std::string_view name,
                                        const FileTimes& times, SysErr* err) = 0;
  // Sets the permission bits (mode & 07777), not subject to the umask.
  [[nodiscard]] virtual bool SetMode(const SysHandle& h, uint32_t mode, SysErr* err) = 0;
  // As SetMode for name in dir. A symlink is never changed (success, nothing done).
  [[nodiscard]] virtual bool SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode,
                                       SysErr* err) = 0;
  // Sets owner and group by number. Without the privilege: kAccessDenied.
  [[nodiscard]] virtual bool SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid,
                                      SysErr* err) = 0;
  // As SetOwner for name in dir; a symlink's own owner is set.
  [[nodiscard]] virtual bool SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid,
                                        uint32_t gid, SysErr* err) = 0;

  // Builds the security or EA block (format above) of an open file or directory. Replaces
  // *block; an object with nothing to carry still gives a security block (the owner record)
  // and may give an empty EA block. kNotSupported never fails it (no attributes there).
  [[nodiscard]] virtual bool ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block,
                                       SysErr* err) = 0;
  // As ReadExtra for name in dir, never following a symlink (a link carries only trusted.* and
  // security.* attributes, and its owner).
  [[nodiscard]] virtual bool ReadExtraAt(const DirHandle& dir, std::string_view name,
                                         ExtraKind kind, std::string* block, SysErr* err) = 0;
  // Applies a block made by ReadExtra to an open file or directory. Security: owner and group,
  // then the whole mode, then the ACLs (an ACL missing from the block is removed), then
  // security.*. EA: the attributes of the block are set and other user.* / trusted.* ones are
  // removed (user.tx_verify is kept). Every step is tried; the result is false with the first
  // failure (EPERM for chown as non-root, for instance). A malformed block: EINVAL, nothing done.
  [[nodiscard]] virtual bool ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block,
                                        SysErr* err) = 0;
  // As ApplyExtra for name in dir without following a symlink (mode and ACLs are skipped for
  // a link, which cannot carry them).
  [[nodiscard]] virtual bool ApplyExtraAt(const DirHandle& dir, std::string_view name,
                                          ExtraKind kind, std::string_view block, SysErr* err) = 0;

  // One extended attribute of an open file (the verify tag "user.tx_verify"). A missing
  // attribute: false with kNotFound; unsupported: kNotSupported. At most maxBytes are read
  // (a larger value fails with ERANGE).
  [[nodiscard]] virtual bool ReadXattr(const SysHandle& h, const std::string& attrName,
                                       size_t maxBytes, std::string* value, SysErr* err) = 0;
  [[nodiscard]] virtual bool WriteXattr(const SysHandle& h, const std::string& attrName,
                                        std::string_view value, SysErr* err) = 0;
  // A missing attribute is success.
  [[nodiscard]] virtual bool RemoveXattr(const SysHandle& h, const std::string& attrName,
                                         SysErr* err) = 0;

  // Inode flags (kInode*) of an open file or directory. Unsupported: kNotSupported.
  [[nodiscard]] virtual bool ReadInodeFlags(const SysHandle& h, uint32_t* flags, SysErr* err) = 0;
  [[nodiscard]] virtual bool WriteInodeFlags(const SysHandle& h, uint32_t flags, SysErr* err) = 0;

  // --- links and special files ----------------------------------------------------------------

  // The target bytes of the symlink name in dir (up to 4095 bytes; longer: kPathTooLong).
  [[nodiscard]] virtual bool ReadLinkAt(const DirHandle& dir, std::string_view name,
                                        std::string* target, SysErr* err) = 0;
  // Creates the symlink name in dir pointing at target (bytes as given).
  [[nodiscard]] virtual bool MakeSymlinkAt(const DirHandle& dir, std::string_view name,
                                           std::string_view target, SysErr* err) = 0;
  // Creates a fifo, socket or device node (kind) with the given permission bits (the umask
  // applies; the final mode is set with SetModeAt) and device number. Devices need the
  // privilege (kAccessDenied otherwise). Other kinds: EINVAL.
  [[nodiscard]] virtual bool MakeSpecialAt(const DirHandle& dir, std::string_view name,
                                           EntryKind kind, uint32_t mode, uint64_t rdev,
                                           SysErr* err) = 0;
  // Makes newName in newDir another link of oldName in oldDir (never following a symlink).
  [[nodiscard]] virtual bool LinkEntry(const DirHandle& oldDir, std::string_view oldName,
                                       const DirHandle& newDir, std::string_view newName,
                                       SysErr* err) = 0;

  // --- sizes, sparse data and syncing ---------------------------------------------------------

  // Sets the exact length (truncates or extends with a hole).
  [[nodiscard]] virtual bool SetSize(const FileHandle& h, int64_t size, SysErr* err) = 0;
  // Reserves the blocks for size bytes and sets the length; where the file system cannot
  // reserve, sets the length only. Disk full: kDiskFull.
  [[nodiscard]] virtual bool Preallocate(const FileHandle& h, int64_t size, SysErr* err) = 0;
  // The next data range at or after offset: [*dataStart, *dataEnd). At the end of the data
  // *dataStart = *dataEnd = -1. Where the system cannot tell, the rest of the file is data.
  [[nodiscard]] virtual bool NextDataRange(const FileHandle& h, int64_t offset, int64_t* dataStart,
                                           int64_t* dataEnd, SysErr* err) = 0;
  // Writes the file's data (and the metadata needed to read it) to stable storage.
  [[nodiscard]] virtual bool SyncData(const FileHandle& h, SysErr* err) = 0;
  // Writes everything of the volume h lies on to stable storage.
  [[nodiscard]] virtual bool SyncVolume(const SysHandle& h, SysErr* err) = 0;
  // Drops the file's cached pages, so that the next buffered read goes to the device.
  [[nodiscard]] virtual bool DropCache(const FileHandle& h, SysErr* err) = 0;

  // --- namespace ------------------------------------------------------------------------------

  // Creates directory name in dir (mode 0700). When something exists there: a directory gives
  // kAlreadyExists (EEXIST); anything else (file, symlink, ...) gives ENOTDIR, and must not be
  // entered.
  [[nodiscard]] virtual bool MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) = 0;
  // As MakeDir, with the mode a user's own mkdir gives (0777 less the umask, or as the
  // parent's default ACL says): for directories that have no source to take a mode from.
  [[nodiscard]] virtual bool MakeUserDir(const DirHandle& dir, std::string_view name,
                                         SysErr* err) = 0;
  // Removes a non-directory (a symlink itself, never its target).
  [[nodiscard]] virtual bool RemoveFile(const DirHandle& dir, std::string_view name,
                                        SysErr* err) = 0;
  // Removes an empty directory. Not empty: kNotEmpty; a mount point: EBUSY (kOther).
  [[nodiscard]] virtual bool RemoveDir(const DirHandle& dir, std::string_view name,
                                       SysErr* err) = 0;
  // Renames oldName in oldDir to newName in newDir. replace false: an existing newName is never
  // replaced (kAlreadyExists); replace true: a file at newName is replaced atomically.
  [[nodiscard]] virtual bool RenameEntry(const DirHandle& oldDir, std::string_view oldName,
                                         const DirHandle& newDir, std::string_view newName,
                                         bool replace, SysErr* err) = 0;

  // --- volumes and privileges -----------------------------------------------------------------

  // The volume h lies on.
  [[nodiscard]] virtual bool QueryVolume(const SysHandle& h, VolumeInfo* out, SysErr* err) = 0;
  // The mount table entry of the volume h lies on (matched by mount id, else by device).
  [[nodiscard]] virtual bool FindMount(const SysHandle& h, MountEntry* out, SysErr* err) = 0;
  // The logical sector size of the block device under the volume of h; 0 when there is none
  // (tmpfs, network and other virtual file systems) or it cannot be found.
  virtual uint32_t SectorSize(const SysHandle& h) = 0;
  // The process's privileges, read once.
  virtual Capabilities HeldCapabilities() = 0;

  // --- asynchronous I/O -----------------------------------------------------------------------

  // Makes a queue for up to depth transfers in flight, for the calling thread. Never fails:
  // when the system refuses asynchronous I/O the queue works synchronously (IsAsync false).
  // Depth 0 asks for the synchronous queue: files too small to gain from overlapped I/O are
  // read and written with one plain call each.
  virtual std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) = 0;

 protected:
  // Wraps a system value into a handle owned by this FileSys (for implementations).
  FileHandle WrapFile(int64_t native) { return FileHandle(this, native); }
  DirHandle WrapDir(int64_t native) { return DirHandle(this, native); }
  static void SetDirectState(FileHandle* h, bool direct, uint32_t memAlign, uint32_t offsetAlign) {
    h->isDirect = direct;
    h->memAlign = direct ? memAlign : 0;
    h->offsetAlign = direct ? offsetAlign : 0;
  }
  // Takes the system value out of h, leaving it empty; the caller closes it.
  static int64_t ReleaseNative(SysHandle* h) {
    int64_t native = h->nativeHandle;
    h->ownerFs = nullptr;
    h->nativeHandle = SysHandle::kNoNative;
    h->isDirect = false;
    h->listedBefore = false;
    return native;
  }
  // Marks dir as listed; returns whether it had been listed before.
  static bool MarkListed(const DirHandle& dir) {
    bool before = dir.listedBefore;
    dir.listedBefore = true;
    return before;
  }
  static FileSys* OwnerOf(const SysHandle& h) { return h.ownerFs; }

  friend class SysHandle;
  // Closes a system value of this FileSys without reporting (handle destructor).
  virtual void CloseNative(int64_t native) = 0;
};

inline void SysHandle::Reset() {
  if (ownerFs != nullptr && nativeHandle != kNoNative) ownerFs->CloseNative(nativeHandle);
  ownerFs = nullptr;
  nativeHandle = kNoNative;
  isDirect = false;
  memAlign = 0;
  offsetAlign = 0;
  listedBefore = false;
}

}  // namespace trx
