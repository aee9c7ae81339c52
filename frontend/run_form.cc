/*
 * Maps the numbers stored in settings to the run's enum values, and fills a RunForm's initial
 * state from a Settings object.
 */
#include "frontend/run_form.h"

#include "settings/settings.h"

namespace trx {

DiskMode DiskModeFromNumber(int number) {
  if (number == 1) return DiskMode::kSame;
  if (number == 2) return DiskMode::kDiff;
  return DiskMode::kAuto;
}

DstTimeMode DstTimeModeFromNumber(int number) {
  if (number == 1) return DstTimeMode::kWhenCoarse;
  if (number == 2) return DstTimeMode::kAlways;
  return DstTimeMode::kNever;
}

ForceStart ForceStartFromNumber(int number) {
  if (number == 1) return ForceStart::kAtOnce;
  // Any number above 1 selects kLimitOnly; zero and negative numbers fall through to kWait.
  if (number > 1) return ForceStart::kLimitOnly;
  return ForceStart::kWait;
}

FileLogMode FileLogModeFromNumber(int number) {
  if (number == 0) return FileLogMode::kOff;
  if (number == 2) return FileLogMode::kGivenName;
  return FileLogMode::kAutoName;
}

void RunForm::InitFromSettings(const Settings& settings) {
  *this = RunForm();
  const std::vector<std::string>& destinations = settings.histories[kDstHistory];
  // The first entry of the destination history becomes the destination; an empty history leaves
  // destDir empty.
  if (!destinations.empty()) destDir = destinations.front();
  bufferMiBText = std::to_string(settings.bufsize);
  nonstop = settings.ignore_error != 0;
  verify = settings.verify != 0;
  estimate = settings.estimate_mode != 0;
  acl = settings.acl != 0;
  altStream = settings.stream != 0;
  wipeDelete = settings.overwrite_del != 0;
  filter = false;
  extendedFilter = settings.extend_filter != 0;
  diskMode = DiskModeFromNumber(settings.disk_mode);
  speedLevel = settings.speed_level;
  lowIo = settings.lowIo != 0;
  skipEmptyDir = settings.skip_empty_dir != 0;
  reparse = settings.reparse2 != 0;
  linkDest = settings.linkdest != 0;
  linkHashSize = settings.max_linkhash;
  recreate = settings.recreate != 0;
  verifyInfo = settings.verifyInfo != 0;
  dstTimeMode = DstTimeModeFromNumber(settings.dlsvt);
  timeAllowMs = settings.timediff_grace;
  forceStart = ForceStartFromNumber(settings.force_start);
  maxRunOverride = 0;
  logEnabled = settings.is_errlog != 0;
  logPath = settings.logPath;
  // A logfile setting with no slash is taken as a bare name inside the user directory.
  logInUserDir = settings.logfile.find('/') == std::string::npos;
  fileLogMode = FileLogModeFromNumber(settings.filelog_mode);
  finishAction = 0;
  balloon = settings.finish_notify != 0;
}

}  // namespace trx
