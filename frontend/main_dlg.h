// The controller of the one run a process makes: it holds the settings, the
// run parameters and the command table, reads the command line, reports errors,
// and (from the main thread's event loop) drives the run to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coordination/instance_coordinator.h"
#include "engine/copy_engine.h"
#include "engine/engine.h"
#include "foundation/str_util.h"
#include "frontend/auto_slow.h"
#include "frontend/command_table.h"
#include "frontend/event_loop.h"
#include "frontend/file_log.h"
#include "frontend/io_pressure.h"
#include "frontend/json_result.h"
#include "frontend/loop_notifier.h"
#include "frontend/main_log.h"
#include "frontend/progress_meter.h"
#include "frontend/run_form.h"
#include "settings/settings.h"

namespace trx {

class FileSys;

// Messages the controller posts to itself on the event loop.
inline constexpr uint32_t kStartMessage = 0x8082;
// The start message's argument: it is posted twice, so that everything queued while the
// controller was created is handled before the command line.
enum class StartPass : int64_t { kHandleCommandLine = 1, kPostAgain = 2 };
inline constexpr uint32_t kCloseMessage = 0x0010;
// The engine's notifications arrive as this message, the kind in its argument.
inline constexpr uint32_t kNotifyMessage = 0x8064;
// The poll timer.
inline constexpr uint32_t kPollTimerId = 100;
// BeginRun flags.
inline constexpr uint32_t kBeginListing = 0x2;
inline constexpr uint32_t kBeginCommandLine = 0x4;

// The texts of a run's block in the main log, built once when the run ends: the block is
// logged from them and the finish action's report is made of the same texts.
struct RunLogBlock {
  std::string header;
  std::string errors;  // the run's error text not passed on before
  std::string footer;
};

class TMainDlg : public LoopHandler {
 public:
  // fileSys reaches the file systems for the engine (never deleted here).
  TMainDlg(EventLoop* loop, FileSys* fileSys);
  ~TMainDlg() override;

  // Start-up of the controller: splits off the settings location from the
  // arguments (/ini=), loads the settings and takes the run parameters from them.
  // args[0] is the program. Returns false after having reported why the process
  // must end at once with status -1.
  bool Create(std::vector<std::string> args);
  // Queues the start: the command line is handled once the loop runs.
  void PostStart();

  // Handles the command line once the loop runs: banner and usage, an option
  // error, information only, or a run. Posts the close request unless a run is
  // under way.
  void RunCommandLine();

  // Fills the run parameters from the options. Returns false after having
  // reported an option error; the result of BeginRun when it began a run (then
  // *attempted is set); true when it only set state.
  bool ParseCommandLine(const std::vector<std::string>& args, bool* attempted);

  // Begins the run the form describes. false when it could not be begun (the
  // reason has been reported).
  virtual bool BeginRun(uint32_t flags);

  // Cancels the run on a console control event. true when a cancel was carried out.
  bool CancelCopy();

  // Reports an error on standard error and in the main log; the titled form joins
  // "title: message". Virtual so tests can collect the reports.
  virtual void ReportError(std::string_view message);
  void ReportError(std::string_view message, std::string_view title);

  // The process exit status once the loop has ended: 0 or -1.
  int ExitStatus() const { return runOk ? 0 : -1; }

  // Opens the per-file log (when asked for), starts the engine and the poll
  // timer. false when the engine could not be started.
  bool LaunchEngine();
  // Ends a run after the engine's EndNotify: final statistics, error text and
  // logs, the engine's clean-up, the exit status and the close request.
  void FinishRun();
  // Runs the finish action of a run that has ended (not of a cancelled run, nor of a listing
  // of a copy command); block is the run's main-log block, the webhook's report.
  void DoFinishAction(const RunLogBlock& block);
  // A line of the finish action for standard error and, as a block of its own, the main log.
  void LogFinishActionLine(std::string_view line);

  // LoopHandler
  void OnMessage(const LoopMessage& msg) override;
  void OnTimer(uint32_t timerId) override;
  void OnSignal(int signalNumber) override;

  // Controller state (read by tests and by the run controller).
  Settings settings;
  RunForm form;
  std::vector<CommandRow> activeTable;
  bool runOk = true;
  std::vector<std::string> args;  // the command line, args[0] = program
  std::string runText;
  std::string fileLogName, lastFileLogName;
  LocalTime startTime{};
  int64_t runStartFileTime = 0;  // startTime as a file time, for the JSON result
  // The current run.
  RunRequest request;
  RunStats stats;
  bool listing = false;
  bool listToFileLog = false;
  bool unattended = false;
  bool runActive = false;
  bool waitingForSlot = false;  // prepared, waiting for other running copies
  bool userCancelled = false;
  size_t errorTextShown = 0;  // bytes of the engine's error text passed on so far
  uint32_t tickCount = 0;     // poll ticks since the engine started
  ProgressMeter progress;     // the status line of a run whose totals are known
  // Messages this controller reported during the run (ReportError), for the JSON result.
  std::vector<std::string> reportedErrors;
  LocalTime runEndTime{};
  // The texts the summary and the logs show (rebuilt on every status update).
  std::string statusText;
  std::string resultText;
  std::string errorCountText = "(ErrFiles : 0 / ErrDirs : 0)";

 protected:
  const CommandRow* SelectedRow() const;
  void PostClose();
  void DoKeyWait();
  // The log header with the controller's start time, run text and per-file log names.
  std::string LogHeaderText(bool withFileLog, bool withLastFileLog) const;
  // Writes the log header to the open main log, and when onConsole in console
  // mode on standard output.
  void WriteLogHeader(bool withFileLog, bool withLastFileLog, bool onConsole = true);
  // The title of the finish action the form names; empty when it names none.
  std::string FinishActionTitle() const;
  // Takes the engine's error text not yet passed on.
  std::string TakeErrorText();
  // Appends the engine's error text not yet passed on to the main log and shows
  // it on standard error. Returns whether there was any.
  bool PassOnErrors();
  // The texts of the ending run's main-log block; takes the error text not yet passed on.
  RunLogBlock TakeRunLogBlock();
  // The steps of BeginRun.
  // Builds the filters and has the engine prepare the run. false after a report.
  bool PrepareEngineRun(const std::vector<std::string>& srcList,
                        const std::vector<std::string>& dstList);
  // Records the run's sources, destination and filters in the histories and saves the settings.
  void SaveHistory(const CommandRow& row, const std::vector<std::string>& srcList);
  // The run's description for the logs' headers.
  std::string DescribeRun(const CommandRow& row, const std::vector<std::string>& srcList) const;
  // Records a run that could not be prepared or started in the main log.
  void FailRun();
  // Opens the block the running copies share, once; a block that cannot be used is
  // remembered and said once, when the run would wait.
  void OpenCoordination();
  // Asks for the run slot (the run's disks, processors, the run limit and the start mode).
  // true when the run may start now; then its threads' processors are set.
  bool RunSlotGranted();
  // Shows the waiting line and asks again on each 500 ms poll.
  void WaitForRunSlot();
  void PollRunSlot();
  void HandleNotify(NotifyKind kind, void* data);
  // Takes a statistics snapshot and rebuilds the summary texts.
  void UpdateStatus(bool final);
  // Moves the engine's listing and per-file log lines out: to the console when listing, to
  // the per-file log when it is open. Unless all, a real run's lines wait until 512 KiB
  // have gathered (the engine asks with ListNotify before its buffer is full).
  void DrainListing(bool all);
  // The engine's speed level and low-I/O switch from the run parameters.
  void ApplySpeed(bool fromTimer);
  // Automatic slow-down: starts watching the I/O pressure (says once when it cannot), and the
  // engine level it asks for; a timer call first takes the last interval's sample.
  void StartAutoSlow();
  int32_t AutoSlowWaitLevel(bool fromTimer);
  // Halfway through a probe: the I/O the run had in flight has ended, so the probe's figure
  // starts from here.
  void AutoSlowProbeSettled();
  void OpenFileLog();
  // Opens the main log the form names, when logging is on and it is not open yet.
  void OpenMainLog();
  void CloseFileLog();
  // True when the run's progress can be shown: a run that writes, not a listing.
  bool ShowsProgress() const;
  // Writes the JSON result when /json= asked for one; a result that cannot be written is
  // reported and fails the run.
  void WriteJsonResultFile(RunOutcome outcome);

  EventLoop* loop;
  MainLog mainLog;
  LoopNotifier notifier;
  FileLog fileLog;
  // Declared before the engine, which gives its disks their bits through it.
  std::unique_ptr<InstanceCoordinator> coordinator;
  bool coordinationOpened = false;
  std::string coordinationProblem;  // why the runs are not coordinated; cleared once said
  std::unique_ptr<CopyEngine> engine;
  IoPressureMonitor ioPressure;
  AutoSlowLoop autoSlow;
  bool autoSlowByPressure = false;  // the pressure could be read when the run started
};

}  // namespace trx
