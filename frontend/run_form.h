// The run parameters of one run: what the options, a job and the settings ask
// for. The option parser fills it; the run controller reads it when the run begins.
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

struct RunForm {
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
  int diskMode = 0;  // 0 auto, 1 same, 2 different
  int speedLevel = kSpeedFull;
  bool lowIo = false;
  bool skipEmptyDir = true;
  bool reparse = true;
  bool linkDest = false;
  int linkHashSize = 300000;
  bool recreate = false;
  bool verifyInfo = false;
  int dstTimeMode = 0;
  int64_t timeAllowMs = 0;
  int forceStart = 0;      // 0 wait, 1 start at once, 2 limit only
  int maxRunOverride = 0;  // 0 = use the setting max_runnum
  bool logEnabled = true;
  std::string logPath;
  bool logInUserDir = false;  // logPath is the setting "logfile" inside the user directory
  int fileLogMode = 1;  // 0 off, 1 automatic name, 2 given name
  std::string fileLogName;
  int finishAction = 0;  // index into the finish actions; negative = none
  bool noConfirmDel = false;
  bool noConfirmStop = false;
  bool balloon = true;

  // The initial values of a controller: every field from its setting.
  void InitFromSettings(const Settings& settings);
};

}  // namespace trx
