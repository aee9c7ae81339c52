// The reader thread: walks every source tree depth-first, lists the matching
// destination directories, decides entry by entry what the writer must do, and
// reads the files it copies into requests of the ring.
//
// What the writer receives, in order, for each pass:
//   REQ_NEWSRC (NewSrcPayload) before each source, REQ_ROOTDIR after the first
//   one's (not in Exist); per directory that must exist at the destination
//   REQ_MKDIR (create) or REQ_INTODIR (exists), both created lazily just before
//   the first entry that needs them, and REQ_DIR_END when leaving it (a mount
//   point gets REQ_MKDIR only: it is never entered); per file REQ_FILE or
//   REQ_FILE_EXT, then REQ_DATA for each further piece, REQ_ACL / REQ_EA /
//   REQ_FILE_END after a REQ_FILE_EXT file, or REQ_DATA_ERR when reading failed
//   after data was sent; REQ_HARDLINK (digest = the 16-byte FileId) for the
//   second and later links of a file under CF_LINKDEST; REQ_CASE_RENAME; in Sync on
//   different disks REQ_DELETE (the destination entry, its filterState the filter result) for
//   each extra destination entry and, in the CF_DEL_SYNC deletion pass, for each destination
//   file that will be replaced; and REQ_EOF at the very end.
//
// Data requests: ReqHeader::offset is the file offset of data[0] and readSize
// the bytes there. A request with REQF_HOLE covers a hole of a sparse source:
// it has no data area (holeSize bytes of zeros) and the writer skips it. Files on
// pseudo file systems (proc, sysfs...) are read to their end whatever size they
// report, and sent with the size read. Symlinks carry their
// target bytes as data (reparseSize = their length); special files carry none.
// Every payload is a copy of the source entry; dupNo is set when the copy gets a
// numbered name.
//
// The writer decides where the first copy of a hard-linked file went: it keeps
// the destination path of every file it writes whose linkCount is above 1 under
// CF_LINKDEST, keyed by the entry's id; REQ_HARDLINK only ever follows the
// REQ_FILE of the same id.
//
// Thread contract: Run is the reader thread's body; OpenQueued runs on the open
// workers, each on a slot the reader queued and does not touch until the slot's
// openDone flag is set (OpenQueue::WaitOpen) or OpenQueue::WaitOpens has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/compare_rules.h"
#include "engine/delete_limits.h"
#include "engine/dest_listing.h"
#include "engine/file_sys.h"
#include "engine/filters.h"
#include "engine/open_queue.h"
#include "engine/reader_entry_buf.h"
#include "engine/run_context.h"
#include "engine/sync_guard.h"

namespace trx {

class LiveTotals;
struct ReqHeader;
struct RunPlan;
struct SourceRecord;
enum class Total : int;

// The reader also opens the files its open-ahead queue holds: the open workers
// call OpenQueued on their own threads.
class Reader : public FileOpener {
 public:
  // Deepest directory level walked (each level is one recursion of the walk on
  // the thread's 8 MiB stack); below it a directory is reported and skipped.
  static constexpr int kMaxWalkDepth = 4000;
  // Stack the recursive walk may use (engine threads have 8 MiB).
  static constexpr size_t kWalkStackBudget = 6u << 20;
  // Small files read at once, one read each, across the files of the open list.
  static constexpr int kSmallReadsInFlight = 32;

  explicit Reader(const RunContext& context);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The reader thread's body: every pass over every source, then REQ_EOF, the
  // final drain, CloseWorkThreads and the EndNotify to the controller. Returns
  // when the run has ended or was aborted (it still ends the run cleanly).
  void Run();

  // Opens one queued file for reading (an open worker's thread).
  void OpenQueued(const OpenDat& job) override;

 private:
  // One file of the open list: the entry, what its open produced, and the
  // handle the data is read from.
  struct OpenSlot {
    FileEntry* entry = nullptr;
    bool queued = false;    // handed to the open workers
    FileHandle handle;      // open file (regular files only)
    bool statOk = false;    // opened: its state at open time follows
    EntryInfo atOpen;       // size, times at open (the modified check compares)
    std::string acl;        // security block (ACL copying)
    std::string ea;         // EA block
    SysErr extraErr;        // reading the blocks failed
    bool followed = false;  // opened through a symlink (CF_FOLLOW_REPARSE)
    bool pseudo = false;    // on a pseudo file system: its size says nothing
  };

  // One request of the file being read and the read filling it: the region of the file it holds
  // and the I/O slot reading into it (-1: nothing being read: a hole, a read already completed,
  // or a request whose read never started, kept in line to be given back with the rest).
  struct ReadInFlight {
    ReqHeader* req = nullptr;
    int slot = -1;
    int64_t offset = 0;
    int64_t expect = 0;       // bytes of the file this request holds
    uint32_t directUnit = 0;  // the offset unit of an unbuffered read; 0: read through the cache
  };

  // Why reading a file's data ended before its end.
  enum class ReadHalt : uint8_t {
    kNone,      // still reading, or read to the end
    kStopped,   // aborted, cancelled by the writer, or refused by the ring: nothing to report
    kFailed,    // a read or a check failed: DataRead::haltErr says why
    kModified,  // the file changed while it was read
  };

  // The data of one open file being read: where the next piece starts, the file's data ranges,
  // and how reading ends. Its reads in flight are in readsInFlight.
  struct DataRead {
    OpenSlot* file = nullptr;
    IoQueue* queue = nullptr;  // the asynchronous queue, or plain reads for one at a time
    size_t inFlightMax = 1;
    int64_t size = 0;
    int64_t next = 0;  // file offset of the next piece
    // Sparse sources: the data range at or after next (dataStart < 0: only a hole is left).
    bool sparse = false;
    int64_t dataStart = 0;
    int64_t dataEnd = 0;
    bool anySent = false;  // the writer got a request of this file
    ReadHalt halt = ReadHalt::kNone;
    SysErr haltErr;
    int64_t startReadSize = 0;  // the ring's read size when the file began
    bool readSizeReduced = false;
  };

  // The bytes of the file the next request holds: data to read, or a hole to skip.
  struct Piece {
    int64_t size = 0;
    bool hole = false;
  };

  // A small file whose one read is in flight beside other files' reads (its request is the one
  // of readsInFlight at the same position).
  struct SmallRead {
    DataRead rd;
    size_t index = 0;  // in the open list
  };

  // How starting a small file's read beside others went.
  enum class SmallStart : uint8_t {
    kStarted,   // in flight
    kEnded,     // the writer cancelled the file: nothing to read or report
    kBlocked,   // the ring has no room until the oldest read is sent
    kOrdinary,  // read it the ordinary way once nothing else is in flight
  };

  // A directory waiting in mkdirQueVec until something inside needs it.
  struct MkdirItem {
    FileEntry* entry = nullptr;
    const DirHandle* parent = nullptr;  // the directory holding it (alive while queued)
    size_t srcPathLen = 0;              // srcPath length up to and including its "/"
    bool readExtra = false;             // its security / EA blocks travel with it
    bool create = false;                // absent at the destination: REQ_MKDIR
    bool isLink = false;                // a mount point: created empty, never entered
  };

  // One directory level of the walk.
  struct Level {
    DirHandle srcDir;
    DirHandle dstDir;       // open when the destination directory exists
    bool dstKnown = false;  // compare on: dstDir open = the destination directory exists
    // The destination directory may exist: the walk of this level opens it into dstDir and
    // lists it (dstParent null: dstName is a path from the working directory).
    bool dstPending = false;
    const DirHandle* dstParent = nullptr;
    std::string dstName;
    bool dstFollow = false;  // a symlink named dstName is followed
    FilterResult filterState = FilterResult::kIncluded;
    int depth = 0;
    // Top of a source that is a single entry (a file, a link, a directory copied
    // itself): the level lists only this name of srcDir.
    std::string onlyName;
    // Identity of the directory (loops through followed links are refused).
    FileId id;
    // Sync deletes nothing here or below: the destination directory is a mount point or was
    // reached through a symlink.
    bool dstNoDelete = false;
  };

  // --- passes and sources (reader.cc) ----------------------------------------
  bool SetUp();
  void RunPasses();
  bool WalkSources();
  void WalkSource(int index);
  void EndOfRun();

  // --- before Sync deletes anything (reader_count.cc) ------------------------
  // False after the error line that refuses the run: a source directory is empty while its
  // destination holds entries (unless forceSyncEmpty).
  bool SourcesNotEmpty();
  // The counting pass: walks every source as the deleting pass would, counting into delTally
  // what it would delete, and refuses the run (false) when that passes a limit.
  bool DeletionsWithinLimits();
  // The counting pass's forms of ProcessFiles and ProcessDirs: files only match their
  // destination entries; only directories the destination has are walked.
  void MatchFiles(Level& level, const std::vector<FileEntry*>& files);
  void CountDirs(Level& level, const std::vector<FileEntry*>& dirs);
  // Counts the deletion of the destination entry dst of level (state: its filter result).
  void CountDeletion(Level& level, FileEntry* dst, FilterResult state);
  void NotifyEnd();

  // --- the walk (reader_walk.cc) --------------------------------------------
  // WalkLevel and ProcessDirs recurse per directory level; the helpers they call
  // are kept out of line so their locals are not on the stack once per level.
  void WalkLevel(Level& level);
  bool ListSource(Level& level, std::vector<EntryInfo>* out);
  // The destination side of a level: on different disks the writer runs the job while the
  // reader lists the source; on one disk the reader runs it after the source.
  bool PostDestJob(Level& level, DestListJob* job);
  bool FinishDestJob(Level& level, DestListJob* job, bool posted);
  bool ListDest(Level& level, DestListJob& job, bool* caseInsensitive);
  bool PrepareEntry(Level& level, EntryInfo* info);
  void ProcessFiles(Level& level, const std::vector<FileEntry*>& files);
  void ProcessDirs(Level& level, const std::vector<FileEntry*>& dirs);
  // Opens the level of directory e (and its destination side); false after reporting why
  // it is not walked.
  bool OpenChild(Level& level, FileEntry* e, bool exists, Level* child);
  // Walks the directory e of level as a level of its own (exists: the destination has it)
  // and gives the open list its directory back after it.
  void WalkChild(Level& level, FileEntry* e, bool exists);
  // Appends the name of a subdirectory and "/" to the source and destination paths; returns
  // their lengths before, for DropDirPaths.
  std::pair<size_t, size_t> AddDirPaths(std::string_view name);
  void DropDirPaths(std::pair<size_t, size_t> before);
  bool DecideFile(FileEntry* e, FileEntry* dst);
  bool CompareEntry(FileEntry* e, FileEntry* dst, bool* illegal);
  void ReportExtraDest(Level& level);
  // Sync: deletes the extra destination entry dst of level (state: its filter result), itself
  // on one disk, through REQ_DELETE otherwise. false when the walk must stop.
  bool DeleteExtraDest(Level& level, FileEntry* dst, FilterResult state);
  // Takes the entry's own kind (not a followed link's target) before it is deleted. false
  // when it is gone.
  bool RestatDest(const Level& level, FileEntry* dst);
  void SetDupNumber(FileEntry* e);
  bool FlushMkdirQueue();
  bool SendDirRequest(const MkdirItem& item);

  // --- file reading (file_read.cc) -------------------------------------------
  bool AddToOpenList(FileEntry* e, bool followed);
  // OpenQueued's work: opens the file of the slot, takes its state and blocks.
  void OpenEntry(const OpenDat& job);
  void ReadQueuedFiles();
  void ReadOneEntry(OpenSlot& slot);
  // The entry takes the size and times the file had when it was opened.
  void ApplyOpenState(OpenSlot& slot);

  // --- small files, many reads in flight (file_read_small.cc) ----------------
  // Starts the read of the open list's entry index beside the others in flight.
  SmallStart StartSmallRead(size_t index);
  // The file's open failed, and reporting that sends nothing to the writer.
  bool OpenFailedAlone(const OpenSlot& slot) const;
  // The file fits one read of the asynchronous queue and needs nothing else sent with it.
  bool SmallReadFits(const OpenSlot& slot) const;
  // Completes the oldest small read and sends it. False when the run stops (*stop) or the
  // read failed or found the file changed (its DataRead says how: see EndFailedSmallRead).
  bool CompleteSmallRead(bool* stop);
  // The oldest small read has finished (without waiting).
  bool OldestSmallReadDone();
  // Reports the oldest small read's failure and ends it; the reads after it are pulled back
  // and *next (the open list index to start next) goes back to the first of them.
  void EndFailedSmallRead(size_t* next);
  // Ends the small reads in flight after the first keep, gives their requests back and
  // returns the open list index of the first of them (openCount when there was none).
  size_t PullBackSmallReads(size_t keep);
  bool ReadData(OpenSlot& slot, int32_t firstCmd, bool* anySent);
  bool ReadLinkData(OpenSlot& slot, int32_t cmd);
  // True when e (a regular file in openDir) lies on a pseudo file system; asked once per device.
  bool OnPseudoFs(const FileEntry* e, bool followed);
  // Reads a pseudo file-system file to its end and sends what was read (reader_pseudo.cc).
  bool ReadPseudoFile(OpenSlot& slot, int32_t cmd, bool* anySent);
  bool SendExtraBlocks(OpenSlot& slot);
  bool SendReadError(FileEntry* e, const char* label, SysErr err, bool modified, bool anySent);
  void CloseOpenList();

  // --- a file's data, with several reads in flight (file_read_data.cc) ------
  // Steps of ReadData. Those returning bool return false once rd.halt is set, except where
  // said otherwise.
  DataRead BeginDataRead(OpenSlot& slot);
  bool MayStartPiece(const DataRead& rd) const;
  // The next piece from rd.next, following the data ranges of a sparse file.
  Piece NextPiece(DataRead& rd);
  // Starts reading the next piece (a hole is queued as it is). Also true when the piece is to be
  // tried again; false without a halt when only this file's own requests are in the way.
  bool StartNextPiece(DataRead& rd);
  // A request for piece, or nullptr (*blockedByOwn: only this file's unsent requests are in the
  // way; otherwise rd.halt is set).
  ReqHeader* TakeRequest(DataRead& rd, const Piece& piece, bool* blockedByOwn);
  // Starts reading up to len bytes at rd.next into req (as many as its buffer holds).
  bool StartRead(DataRead& rd, ReqHeader* req, int64_t len);
  // The bytes to ask for to read len bytes at offset into req: unbuffered reads round up to the
  // unit (ReadUnitOf); a read those rules cannot take switches the file to the cache.
  bool FitReadToHandle(FileHandle& h, const ReqHeader& req, int64_t offset, int64_t len,
                       int64_t* ask, SysErr* err);
  // The offset and length unit of unbuffered reads of h.
  int64_t ReadUnitOf(const FileHandle& h) const;
  // The system refused an unbuffered read of h aligned to unitUsed: a larger unit is tried
  // next while it is below the largest cluster size, then the cache, for h and its volume.
  // False when h cannot be switched.
  bool TakeReadRefusal(FileHandle& h, int64_t unitUsed);
  // True when a read that could not start is worth another try (a smaller read size, a larger
  // unit or the cache); req is then given back.
  bool RetryStart(DataRead& rd, ReqHeader* req, const SysErr& err);
  // A completed read that the unbuffered rules refused is started again into the same request
  // and slot (TakeReadRefusal decides how). True when it is in flight again; false leaves
  // the failure in io.
  bool RedoRefusedRead(DataRead& rd, ReadInFlight& read, IoSlot& io);
  // The index of a read slot no read in flight holds.
  size_t FreeReadSlot() const;
  // Completes the oldest read in flight, checks it and sends its request.
  bool CompleteOldest(DataRead& rd, int32_t firstCmd);
  bool FinishRead(DataRead& rd, ReadInFlight& read);
  // The file is still what was opened: its last piece must not mix versions.
  bool StillAsOpened(DataRead& rd);
  bool SendOldest(DataRead& rd, int32_t firstCmd);
  // Between two requests of a file: the speed wait, the batch hand-over, the move list.
  void PaceReads();
  // Gives back what is still in flight, notes a reduced read size and reports a failure. The
  // result of ReadData.
  bool EndDataRead(DataRead& rd);

  // --- requests (reader.cc) --------------------------------------------------
  // Sends a request without data carrying e (or no payload when e is null).
  bool SendPlain(int32_t cmd, const FileEntry* e);
  bool SendNewSource(int index, bool sameDisk);
  // Sends cmd for e with bytes as its data (one request). *tooBig when they do not fit.
  bool SendWithData(int32_t cmd, const FileEntry* e, std::string_view bytes, bool* tooBig);
  // Speed wait and, on one disk, the hand-over of a nearly full batch.
  void BetweenRequests();

  // --- helpers ---------------------------------------------------------------
  bool Aborted() const;
  LiveTotals& Totals() const;
  void Count(Total which, int64_t n);
  // Reports through the engine; false when the run must stop.
  bool Report(std::string_view message, std::string_view path, uint32_t flags, SysErr err);

  // --- the verify commands (reader_verify.cc) ---
  // Verify: a file equal by size and date is compared by the digests of both sides; any other
  // is logged as skipped. False when the run stops.
  bool VerifyFile(Level& level, FileEntry* e, FileEntry* dst);
  bool CompareDigests(Level& level, const FileEntry& e, const FileEntry& dst);
  // verify_read / verify_check: shows, or checks the file against, its verify information.
  bool CheckVerifyInfo(Level& level, const FileEntry& e);
  struct VerifyTools;
  VerifyTools& Tools();
  std::unique_ptr<VerifyTools> verifyTools;  // made on first use
  // Move: puts source e (in the directory srcPath names) on the move list with state (a
  // MoveList::MoveState). false when the run is stopping. (reader_move.cc)
  bool AddToMoveList(const FileEntry* e, int32_t state);
  // Move: deletes the sources whose copies are done; force waits for every result.
  bool FlushMoveList(bool force);
  std::string SrcPathOf(std::string_view name) const;
  std::string DstPathOf(std::string_view name) const;

  RunContext ctx;
  Tarvonix* engine;
  FileSys* fs;
  RunPlan& plan;

  // Pass state.
  bool realPass = false;
  bool delPass = false;      // the CF_DEL_SYNC deletion pass is running
  bool delPassDone = false;  // it has run: the copy pass leaves extra entries alone
  // The counting pass is running: nothing is sent, deleted, counted or reported.
  bool countPass = false;
  DeleteTally delTally;  // what the counting pass found
  bool compareOn = false;
  bool followLinks = false;
  bool linkDest = false;
  bool skipEmptyDirs = false;
  bool dupMode = false;
  int srcIndex = 0;
  const SourceRecord* curSrc = nullptr;
  uint64_t entrySeq = 0;
  CompareVolumes compareVols;

  // Path buffers: for error lines, filters and the open queue only; every system
  // call works relative to a directory handle.
  std::string srcPath;
  std::string dstPath;
  FilterSide srcFilter;
  FilterSide dstFilter;  // the same filters seen from dstPath (Sync deletion)
  SyncGuard syncGuard;   // sources Sync must never delete (built for Sync runs)

  EntryBuf fileStatBuf;
  EntryBuf dirStatBuf;
  EntryBuf dstStatBuf;
  DestIndex dstIndex;
  std::vector<MkdirItem> mkdirQueVec;
  std::vector<FileId> levelIds;        // identities of the directories being walked
  const char* walkStackTop = nullptr;  // frame address where the walk of a source began

  // The open list of the current directory and its slots.
  std::vector<OpenSlot> openList;
  size_t openCount = 0;
  const DirHandle* openDir = nullptr;  // the directory the queued files lie in

  // Reading.
  std::unique_ptr<IoQueue> ioQueue;
  std::unique_ptr<IoQueue> syncIo;  // files read one request at a time
  std::vector<IoSlot> readSlots;
  std::vector<bool> readSlotBusy;  // the slot belongs to a read in flight
  // Requests of the file being read, oldest first: they go to the writer in this order.
  std::deque<ReadInFlight> readsInFlight;
  size_t fileReadDepth = 1;  // reads of one large file in flight at most
  // Unbuffered reads are aligned to at least this: raised each time the system refuses reads
  // aligned to less (0: the file's own unit), for the source volume of directReadUnitMount.
  int64_t directReadUnit = 0;
  uint64_t directReadUnitMount = 0;
  // Small files being read, oldest first: they go to the writer in this order.
  std::deque<SmallRead> smallReads;
  // Per open list slot: its queued open is done (set by the open worker, after the slot).
  std::unique_ptr<std::atomic<bool>[]> openDone;

  // Hard links already sent (CF_LINKDEST).
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return id.dev * 0x9E3779B97F4A7C15ull ^ id.ino; }
  };
  std::unordered_set<FileId, FileIdHash> linkIds;
  std::unordered_map<uint64_t, bool> pseudoDevs;  // device -> on a pseudo file system
};

}  // namespace trx
