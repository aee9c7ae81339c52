// The run parameters of one run: what the options, a job and the settings ask
// for, and the command row they select. The option parser fills it; the run
// controller reads it when the run begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trx {

class Settings;

// Speed levels: 0 suspend, 1-9 = 10 %-90 %, 10 automatic slow-down, 11 full speed.
inline constexpr int kSpeedSuspend = 0;
inline constexpr int kSpeedAutoSlow = 10;
inline constexpr int kSpeedFull = 11;

// Which disks the run treats the source and destination as being on.
enum class DiskMode { kAuto = 0, kSame = 1, kDiff = 2 };
// When a one-hour difference of modification times counts as equal (daylight saving).
enum class DstTimeMode { kNever = 0, kWhenCoarse = 1, kAlways = 2 };
// Whether a run waits for a free slot among the copies already running.
enum class ForceStart { kWait = 0, kAtOnce = 1, kLimitOnly = 2 };
// The per-file log: none, a new file with a generated name, or the given name.
enum class FileLogMode { kOff = 0, kAutoName = 1, kGivenName = 2 };
// What happens to the process once the command line has been handled.
enum class CloseMode {
  kStay = 0,        // the default: close once the run has ended
  kAfterRun = 1,    // /auto_close, or a close request during a run
  kForce = 2,       // /force_close (a later /auto_close does not undo it)
  kUpdateOnly = 3,  // /upd_only: nothing else is done
  kInfoOnly = 4,    // /selfinfo: the information is shown, then the key wait
};

// The settings and job files keep these as numbers; a number outside the known ones reads as
// what the run did with it before it was typed (auto, never, wait, automatic name).
DiskMode DiskModeFromNumber(int number);
DstTimeMode DstTimeModeFromNumber(int number);
ForceStart ForceStartFromNumber(int number);
FileLogMode FileLogModeFromNumber(int number);

struct RunForm {
  // The selected row of the controller's command table.
  int commandRow = 1;
  // /cmd= named a verify mode.
  bool verifyCommand = false;
  CloseMode closeMode = CloseMode::kStay;
  // Sources in order, kept as an array of byte strings (never joined and re-split).
  std::vector<std::string> sources;
  std::string destDir;
  std::string includeText, excludeText;
  std::string fromDateText, toDateText;
  std::string minSizeText, maxSizeText;
  std::string bufferMiBText;
  bool nonstop = true;
  bool verify = false;
  bool estimate = false;
  bool acl = false;
  bool altStream = false;
  bool wipeDelete = false;
  bool filter = false;
  bool extendedFilter = false;
  std::string jobName;
  DiskMode diskMode = DiskMode::kAuto;
  int speedLevel = kSpeedFull;
  bool lowIo = false;
  bool skipEmptyDir = true;
  bool reparse = true;
  bool linkDest = false;
  int linkHashSize = 300000;
  bool recreate = false;
  bool verifyInfo = false;
  DstTimeMode dstTimeMode = DstTimeMode::kNever;
  int64_t timeAllowMs = 0;
  ForceStart forceStart = ForceStart::kWait;
  int maxRunOverride = 0;  // 0 = use the setting max_runnum
  bool logEnabled = true;
  std::string logPath;
  bool logInUserDir = false;  // logPath is the setting "logfile" inside the user directory
  FileLogMode fileLogMode = FileLogMode::kAutoName;
  std::string fileLogName;
  int finishAction = 0;  // index into the finish actions; negative = none
  bool noConfirmDel = false;
  bool noConfirmStop = false;
  bool balloon = true;
  // Sync and Delete: the deletion limits (-1: none) and the empty-source override.
  int64_t maxDelete = -1;
  int maxDeletePct = -1;
  bool forceSyncEmpty = false;
  // Where the run's JSON result goes (absolute); empty: none.
  std::string jsonPath;

  // The initial values of a controller: every field from its setting.
  void InitFromSettings(const Settings& settings);
};

}  // namespace trx
