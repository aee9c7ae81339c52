// The writer thread: takes the requests of the ring in sequence order and
// creates and writes the destination: directories, files and their data, times,
// modes and extra data, links and special files.
//
// What the writer expects of the requests (besides the command table in req_header.h):
//   - REQ_FILE / REQ_FILE_EXT of a regular file: the first data of the file in the data area
//     (readSize bytes at file offset 0); the rest follows as REQ_DATA in order. A request
//     with REQF_HOLE stands for a hole of a sparse source (holeSize bytes, no data): never
//     written, the file being sized before its data.
//   - REQ_FILE / REQ_FILE_EXT of a symlink (kAttrReparse, not following links): the target
//     bytes in the data area (readSize bytes). Special files come with no data.
//   - REQ_ACL / REQ_EA: the security / EA block (file_sys.h format) in the data area.
//   - REQ_MKDIR / REQ_INTODIR with extra data: security block, EA block and link data back to
//     back in the data area, their sizes in the entry's aclSize, eaSize and reparseSize.
//     A directory that is a reparse point (a mount point when links are not followed) is not
//     entered: no children and no REQ_DIR_END follow it.
//   - REQ_HARDLINK: the source identity (FileId, 16 bytes) at the start of the entry's digest;
//     the writer links it to the first copy it wrote of that identity (CF_LINKDEST).
//   - REQ_DELETE (Sync): a destination entry of the directory the writer is in, to delete with
//     what it holds; a directory's filterState is its filter result.
// A file the writer failed (the cancel marker names it) may end early without REQ_FILE_END:
// the writer then takes the next request of another entry as the next thing to do.
//
// Thread contract: Run is the body of the one writer thread of a run. The object is made
// and destroyed by the engine's own thread while no writer thread runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error_text.h"
#include "engine/file_sys.h"
#include "engine/filters.h"
#include "engine/link_table.h"
#include "engine/req_pipeline.h"
#include "engine/run_context.h"
#include "engine/write_verifier.h"
#include "engine/writeback_flush.h"
#include "foundation/page_buf.h"

namespace trx {

struct FileEntry;
struct ReqHeader;
struct RunPlan;
enum class Total : int;

class Writer {
 public:
  explicit Writer(const RunContext& context);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The writer thread's body: handles requests until REQ_EOF has been handled
  // or the run is aborted, releasing every request it took.
  void Run();

 private:
  // One level of the destination tree being written: the root, then one per directory
  // entered. Its entry copy lives in dstDirStatSv and its extra data in dstDirExtBuf.
  struct DirLevel {
    DirHandle handle;       // empty when the directory is missing or could not be opened
    SysErr missing;         // why handle is empty; the children report it as their own
    size_t pathLen = 0;     // dstPath length including this level's trailing "/"
    size_t statOffset = 0;  // start of its entry copy in dstDirStatSv
    size_t extOffset = 0;   // start of its extra data in dstDirExtBuf
    bool madeHere = false;  // created by this run
  };

  // One asynchronous write of a file.
  struct WriteSlot {
    IoSlot io;
    ReqHeader* req = nullptr;  // the request whose data it writes
    bool viaTail = false;      // written through the buffered tail handle
    bool direct = false;       // written unbuffered (the main handle was direct when it began)
  };

  // The file being written (one at a time).
  struct FileJob {
    const FileEntry* entry = nullptr;  // the writer's copy (entryCopy), valid for the file
    std::string name;                  // destination name (with a duplicate number)
    // An existing destination is replaced by a new file written under this temporary name and
    // renamed over name as its last step; empty when the file is created as name directly.
    std::string tempName;
    DirLevel* dir = nullptr;  // the level it is written in
    int32_t cmd = 0;
    int64_t size = 0;
    bool isReparse = false;      // a link recreated as a link
    bool unbuffered = false;     // written without the system cache where the file allows it
    bool sparseDest = false;     // holes of the source stay holes
    bool truncateTail = false;   // an unaligned tail is padded, then cut (CF_WRITE_TRUNCATE)
    bool opened = false;         // the destination file was created (and must go on failure)
    bool quiet = false;          // failed by the reader (REQ_DATA_ERR): no report, no count
    bool failed = false;         // FailFile has run
    bool securityTried = false;  // the security block was applied (it sets the whole mode)
    uint64_t reportsBefore = 0;  // the writer's reportCount when the file was begun
    FileHandle file;
    FileHandle tail;        // second, buffered open of the same name
    IoQueue* io = nullptr;  // the queue its writes go through (set with the first write)
    int64_t done = 0;       // bytes written (holes included)
    int64_t inFlight = 0;   // bytes issued, not yet complete
    int64_t padding = 0;    // bytes written past the end (cut off at the end)
    SysErr tailErr;

    // The name the data is written under.
    const std::string& WrittenName() const { return tempName.empty() ? name : tempName; }
  };

  // --- requests (writer.cc) ---
  // Releases what is finished, then takes the next request (the one held back, else the head
  // of the writer queue, waiting for it); lists the destination directory the reader posted,
  // if any, first and while it waits. Returns nullptr when the run is aborted.
  ReqHeader* RecvRequest();
  // Moves the current request to the in-flight list and releases, in sequence order, every
  // in-flight request older than the oldest pending write. pipe is the run's pipeline.
  void ReleaseFinished(ReqPipeline& pipe) REQUIRES(pipe.ReqCond());
  bool Check(const ReqHeader* req);

  // --- the tree (writer.cc) ---
  void Dispatch(ReqHeader* req, bool* atEnd);
  void TakeSourceParams();
  void OpenRoot();
  void MakeParentDirs();
  bool EnterDir(ReqHeader* req);
  void LeaveDir();
  // Sync: removes a symlink standing where a directory goes and makes the directory instead.
  bool ReplaceLinkByDir(const DirLevel& parent, const std::string& name, SysErr* err);
  // The "+" line of a directory made (or, listing, to be made) at dstPath.
  void ListDirMade(const FileEntry& e);
  bool SetDirExtData(DirLevel& level, const FileEntry& entry, std::string_view acl,
                     std::string_view ea);
  void CaseRename(ReqHeader* req);
  // Sync on different disks: deletes the extra entry a REQ_DELETE names (writer_delete.cc).
  void DeleteEntry(ReqHeader* req);

  // --- files (writer_file.cc) ---
  void WriteFileEntry(ReqHeader* req);
  // Queues the finished file (or a destination only to be checked, REQ_RECOPY) for its
  // read-back check, and verifies the batch when it is full or the move deletes one by one.
  void QueueVerify(const FileEntry& e, WriteVerifier::Item::Kind kind, int64_t size);
  // Reads back what is queued (before the writer waits, when the batch is full, at the end of
  // the run).
  void FlushVerify(WriteVerifier::FlushMode mode);
  bool OpenDstFile(FileJob& job, ReqHeader* first);
  // Opens the file to write: created under its name when nothing is there, else a replacement
  // beside it (CreateReplacement); a directory there is refused.
  bool CreateOrReplace(FileJob& job, OpenOpts opts, uint32_t escalate, SysErr* err);
  // Creates the new file under a fresh temporary name beside job.name (job.tempName).
  bool CreateReplacement(FileJob& job, const OpenOpts& opts, uint32_t escalate, SysErr* err);
  bool WriteFileData(FileJob& job, ReqHeader* first);
  bool IssuePiece(FileJob& job, ReqHeader* req, const char* data, int64_t len, int64_t offset,
                  bool last);
  // 1 started, 0 failed (reported), -1 the write size was reduced: issue again, smaller.
  int IssueChunk(FileJob& job, ReqHeader* req, const char* data, uint32_t len, int64_t offset,
                 bool viaTail);
  bool OpenTail(FileJob& job);
  bool WaitSlots(FileJob& job, bool all);
  bool CompleteSlot(FileJob& job, WriteSlot& slot);
  void CancelWrites(FileJob& job);
  bool WriteExtraData(FileJob& job, bool fileOk);
  bool FinishFileMeta(FileJob& job);
  void FailFile(FileJob& job, bool removePartial);
  bool RefuseSameFile(FileJob& job);

  // --- test mode (writer_test_mode.cc) ---
  // Test mode with delete-on-close: the files and directories the test makes go when done.
  bool TestDeleteOnClose() const;
  // Removes the closed file of job (the name lived as long as the file was open). true when
  // it went.
  bool DeleteClosedTestFile(const FileJob& job);
  // REQ_DELETE of test mode: removes the test directory the request names, now empty.
  void DeleteTestDir(ReqHeader* req);
  // Where a piece of req is written from: its data, or in test mode with option 0x2 the start
  // of the ring (the written bytes are then not the request's).
  const char* TestPieceData(const ReqHeader* req) const;
  bool TestWritesRingStart() const;

  // --- links and special files (writer_links.cc) ---
  bool WriteSymlink(FileJob& job, std::string_view target);
  bool WriteSpecial(FileJob& job);
  bool WriteHardLink(FileJob& job);
  void RememberFirstLink(const FileJob& job);
  bool OpenRelDir(std::string_view relPath, DirHandle* out, std::string* leaf, SysErr* err);

  // --- helpers (writer.cc) ---
  ErrorOutcome Report(std::string_view message, uint32_t flags, SysErr err = SysErr());
  ErrorOutcome ReportAt(std::string_view message, std::string_view path, uint32_t flags,
                        SysErr err = SysErr());
  void Count(Total which, int64_t n);
  bool RealPass() const;
  bool Aborted() const;
  void NotBuilt(std::string_view what);
  // True when err says the destination cannot hold extended attributes at all: the run then
  // says so once, instead of an error line for each entry.
  bool ExtraUnsupported(const SysErr& err);
  void SayExtraUnsupported(const SysErr& err);
  // Move: the writer's result for the source with entrySeq (a file, or a directory once left).
  // Nothing in other modes. (writer_move.cc)
  void ReportMove(uint64_t entrySeq, bool done);
  std::string_view DisplayPath() const;
  static std::string DupName(std::string_view name, int32_t dupNo);
  // A fresh hidden name ".trx-<kind>-<random>" for a file written beside the one it replaces.
  static std::string TempName(std::string_view kind);
  static uint32_t ModeMask(bool withSecurity);
  void SetCancelMarker(uint64_t entrySeq);

  RunContext ctx;
  FileSys* fs = nullptr;
  const RunPlan* plan = nullptr;
  std::unique_ptr<IoQueue> ioQueue;
  std::unique_ptr<IoQueue> syncIo;  // files written without overlapped I/O

  std::string dstPath;           // the destination path of the entry being written
  std::vector<DirLevel> levels;  // levels[0] is the destination root
  PageBuf dstDirStatSv;          // entry copies of the open directories
  PageBuf dstDirExtBuf;          // their extra data (security, EA, link data)

  std::vector<WriteSlot> slots;
  std::vector<int> freeSlots;
  std::vector<int> busySlots;  // in issue order; the oldest first
  int64_t writeSize = 0;       // largest single write; reduced when the system is short

  ReqHeader* current = nullptr;     // the request being handled
  ReqHeader* heldNext = nullptr;    // taken but left for the dispatcher
  bool drain = false;               // wait for every write before asking for the next request
  std::vector<uint64_t> entryCopy;  // the file's entry while its requests are released
  LinkTable& links;                 // the engine's table of first copies (CF_LINKDEST)
  bool linksReady = true;           // the table could be set up
  // Per source, from the plan at REQ_NEWSRC.
  bool linkDest = false;
  bool aclCopy = false;
  int64_t minSize = INT64_MAX;  // smallest file written unbuffered
  int srcIndex = 0;
  bool notBuiltReported = false;
  std::unique_ptr<WriteVerifier> verifier;    // written files read back (VF_VERIFY, VF_VERIFY_BOTH)
  std::unique_ptr<WritebackFlush> writeback;  // flushes of what went through the cache
  bool lastWriteCached = false;               // the last file written went through the cache
  std::string srcBase;                        // the walked source directory, with its "/"
  bool extraUnsupportedSaid = false;
  uint64_t reportCount = 0;  // errors this writer has reported in the run
  FilterSide dstFilter;      // the filters seen from dstPath (REQ_DELETE), per source
};

}  // namespace trx
