// The copy engine: one object, owned by the run controller for the life of the process, that
// prepares and runs one run at a time.
//
// Calling order: PrepareRun -> StartRun -> (GetStats, AbortRun, answers to notifications) ->
// EndNotify -> GetStats -> EndRun. A new run may follow on the same object.
//
// Thread contract: PrepareRun, StartRun, GetStats, AbortRun and EndRun are called by the
// controller's thread. ReportError and IsAborted may be called by any engine thread at any time.
// waitLv and lowIo are written by the controller and read by the engine threads without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_table.h"
#include "engine/dest_listing.h"
#include "engine/dst_digest_exchange.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/file_sys.h"
#include "engine/filters.h"
#include "engine/link_table.h"
#include "engine/list_lines.h"
#include "engine/open_queue.h"
#include "engine/req_pipeline.h"
#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "engine/thread_control.h"

namespace trx {

class Reader;
class Writer;
class Deleter;
class MoveList;
class SrcDigester;
class DstDigester;
class SrcReReads;
class TestThread;
struct RunContext;

class Tarvonix : public FatalReporter {
 public:
  // The thread roles work on the run's private state.
  friend class Reader;
  friend class Writer;
  friend class Deleter;
  friend class MoveList;
  friend class SrcDigester;
  friend class WriteVerifier;
  friend class DstDigester;
  friend class SrcReReads;
  friend class CalcFeeder;
  friend class TestThread;

  // fileSys and driveTable are not owned and must outlive the engine.
  Tarvonix(FileSys* fileSys, DriveTable* driveTable);
  ~Tarvonix() override;
  Tarvonix(const Tarvonix&) = delete;
  Tarvonix& operator=(const Tarvonix&) = delete;

  // Validates and prepares a run: checks the request, resolves the paths and volumes, decides
  // which sources share the destination's disk. Touches nothing on disk. Returns true and writes
  // dupMode back into *req; false after a fatal error line has been recorded (the abort flag is
  // then set and nothing may be started). req->notifyWnd receives the error's ConfirmNotify
  // unless errorPolicy has AutoStop.
  [[nodiscard]] bool PrepareRun(RunRequest* req, const std::vector<std::string>& srcList,
                                const std::vector<std::string>& dstList,
                                const std::vector<std::string>& includeList,
                                const std::vector<std::string>& excludeList);

  // Starts the run: clears the totals, starts the clock, allocates the list buffer when a file
  // log or listing is asked for, and starts the threads of the mode (Delete: the deleter and its
  // workers; otherwise the request ring, the open workers, the writer and the reader, plus the
  // deleter in Sync and the move list in Move). *initial (when not null) receives the first
  // snapshot. TestWrite starts the writer with the test thread in the reader's place. Returns
  // false after recording the fatal error line; everything started is then cleaned up as EndRun
  // does.
  [[nodiscard]] bool StartRun(RunStats* initial);
  // Holds the reader, writer and digest threads at their next speed or bounded
  // wait (after their current I/O). false when no run or already suspended.
  bool SuspendRun();
  // Lets them go on; the suspended time does not count as run time. false when
  // no run or not suspended.
  bool ResumeRun();

  // A snapshot for progress and the summary. withPath also fills curDstPath.
  void GetStats(RunStats* stats, bool withPath) const;

  // Asks every thread to stop. The first call of a run records " Aborted by User", with
  // " (automatic)" when automatic.
  void AbortRun(bool automatic);
  // How a thread enters and leaves background priority (speed levels, low I/O).
  // Called once before the first run; without it the mode is only recorded.
  void SetBackgroundHooks(SpeedControl::BackgroundFn begin, SpeedControl::BackgroundFn end) {
    speed.SetBackgroundHooks(begin, end);
  }

  // Ends the run: marks it aborted, frees the per-run state, empties the path lists and gives
  // the process-wide case switch its value from before PrepareRun.
  void EndRun();

  // The error report of every engine thread: records the error line (kErr* flags; err is the
  // system error of the failed step, ignored with kErrNoSysText) and decides how to go on.
  // kStop means the run is aborted. Silent (kStop) once the run is aborted; silent (kContinue)
  // for a non-fatal error during the estimate pass.
  ErrorOutcome ReportError(std::string_view message, std::string_view path, uint32_t flags,
                           SysErr err = SysErr());

  bool IsAborted() const { return aborted.load(std::memory_order_relaxed) != 0; }

  // Listing and per-file log lines (formats in engine/list_lines.h). Any engine thread.
  // List output exists (CF_FILELOG or CF_LISTING) and no estimate pass runs.
  bool ListOn() const;
  // One entry line, or the text as it is with LK_RAW. mtime is a file time, -1 for none; size
  // -1 for none. false when no line was made (no list output, estimate pass, buffer full).
  bool ListLine(std::string_view pathOrText, uint32_t kind, int64_t mtime = -1, int64_t size = -1,
                const ListDigest* digest = nullptr);
  // One verify-result line; text is the stream text (UTF-8), empty for none.
  bool VerifyLine(std::string_view name, std::string_view text, uint32_t resultFlags);

  // The processors the reader (first) and the writer (second) bind themselves to when the next
  // run's threads start; -1 for none.
  void SetThreadProcessors(int first, int second) { threads.SetProcessors(first, second); }

  // What PrepareRun decided (for the run threads and for tests).
  const RunPlan& Plan() const { return plan; }
  const ErrorText& Errors() const { return errorText; }
  const Filters& RunFilters() const { return filters; }
  // The run's listing buffer; null when the run has no list output (as in GetStats).
  ListBuf* ListOutput() const {
    return listAllocated.load(std::memory_order_relaxed) ? &listBuf : nullptr;
  }

  // Speed control, written by the controller at any time.
  std::atomic<int32_t> waitLv{0};
  std::atomic<bool> lowIo{false};

 private:
  bool CheckRequest();
  void ApplyDriveMaps();
  void CollectDiskMask();
  bool PreparePaths();
  bool PrepareDest(const std::string& dstText, size_t srcCount);
  // Reads the destination volume (or a wipe root's) into plan.dst: flags, sizes and the
  // smallest file written unbuffered. false when the run must stop.
  bool ReadDestVolume(const std::string& path);
  bool PrepareSource(int index, bool composeDest);
  bool PrepareDeleteRoot(int index);
  bool CheckSourceAgainstDest(SourceRecord* src, const std::string& composed);
  void UpdateSourceVolume(SourceRecord* src);
  void DecideDiskSharing(SourceRecord* src);
  void SetIoSizes(bool alternate);
  void SetTimeGrace();
  bool RegisterSourceFilter(int index, const SourceRecord& src);
  ErrorOutcome Fatal(std::string_view message, std::string_view path = {}, SysErr err = SysErr());
  // FatalReporter: a fatal error line without a system error.
  void ReportFatal(std::string_view message) override;
  // ListBuf's notify: sends ListNotify and waits for the controller's drain.
  static bool SendListNotify(void* ctx);
  // Allocates listBuf for runs with list output. false after a fatal line.
  bool StartListBuf();
  // Creates the run's buffers, queues and threads. false after a fatal line.
  bool StartThreads();
  // Wakes, joins and frees everything StartThreads made.
  void StopThreads();
  // Makes the deleter with its delete workers (Delete, Sync); context->deleter points at it.
  // false after a fatal line.
  bool StartDeleter(RunContext* context);
  // Delete: the deleter and its thread. false after a fatal line.
  bool StartDeleteThreads();

  FileSys* fileSys;
  DriveTable* driveTable;

  RunPlan plan;
  Filters filters;
  ErrorText errorText;
  LiveTotals preTotal;
  LiveTotals total;
  // The block counters go to: preTotal during the estimate pass, else total. The reader
  // switches it at the end of the estimate pass while GetStats reads it.
  std::atomic<LiveTotals*> curTotal{&total};
  std::atomic<uint32_t> errorPolicy{0};
  std::atomic<int32_t> aborted{0};
  std::atomic<bool> estimating{false};
  std::atomic<bool> syncDelPass{false};
  std::atomic<bool> walkDone{false};  // RunStats::walkDone
  // Whether reads and writes take turns for the source prepared last, for GetStats: the
  // reader prepares each source again while the controller takes snapshots.
  std::atomic<bool> sameDiskShown{false};
  std::atomic<uint64_t> startTick{0};  // 0 before StartRun; moved forward by answer waits
  std::atomic<uint64_t> execStartTick{0};
  std::atomic<uint64_t> endTick{0};  // 0 while the run goes on
  bool savedCaseSense = true;        // the process-wide case switch before PrepareRun
  bool prepared = false;             // PrepareRun has changed the case switch

  // The run's machinery, made once and initialised per run by StartRun.
  RunControl control{aborted, waitLv, lowIo, nullptr, this};
  SpeedControl speed{control};
  ReqPipeline pipeline{control, speed};
  OpenQueue openQueue{control};
  // Destination listings the reader hands to the writer when the disks differ.
  DestListExchange destList;
  DstDigestExchange
      dstDigests;  // the verify command on two disks: destinations digested by the writer
  // First copies of multiply-linked files (CF_LINKDEST): the writer records what it copies,
  // the reader what it finds already up to date; set up by the writer before threads start.
  LinkTable links;
  RunThreads threads{control, speed};
  std::unique_ptr<Reader> reader;          // exist from StartRun to EndRun
  std::unique_ptr<TestThread> testThread;  // TestWrite: in the reader's place
  // Test mode: set by the test thread while it runs, read by the writer (delete-on-close).
  std::atomic<bool> testMode{false};
  std::atomic<uint32_t> testOptions{0};  // kTestOpt* bits of the test running
  std::unique_ptr<Writer> writer;
  // Delete and Sync: the deletion primitives and the delete workers; from StartRun to EndRun.
  std::unique_ptr<Deleter> deleter;
  // Move: the sources waiting for their copy's result; from StartRun to EndRun.
  std::unique_ptr<MoveList> moveList;
  std::unique_ptr<SrcDigester> srcDigester;  // verification and VF_HASH_ONLY while copying
  std::unique_ptr<DstDigester> dstDigester;  // verification: the written files read back
  std::unique_ptr<SrcReReads> srcReReads;    // perfect verification: the sources read again
  // The run's listing buffer: allocated by StartRun for runs with list output, freed by EndRun.
  // It locks itself; GetStats hands it to the controller, which drains it.
  mutable ListBuf listBuf;
  std::atomic<bool> listAllocated{false};  // set before the threads start, cleared after join
};

}  // namespace trx
