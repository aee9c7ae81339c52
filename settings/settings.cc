/*
 * Settings is loaded from and saved to the settings file through its TInifile base. Load opens the
 * user directory, reads the main section through the key table of MainSectionKeys, then the
 * histories, jobs and finish actions, and writes a first file of defaults when none exists.
 * ReadMainSection takes each missing key from a default-constructed Settings and then forces
 * values into their ranges. WriteMainSection compares against the same defaults to decide which
 * keys to write or remove. The main section is read before the lists because LoadHistories needs
 * the corrected max_history, and the main section is selected again after the loaders.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "foundation/sys_file.h"
#include "foundation/trace.h"
#include "settings/settings_keys.h"
#include "settings/settings_location.h"

namespace trx {
namespace {

constexpr char kMainSection[] = "main";
constexpr char kDefaultIniName[] = "Tarvonix2.ini";
constexpr int kMinIniVersion = 2;
constexpr int64_t kMiB = 1 << 20;

// Splits at commas and skips empty items without trimming blanks; the set sorts and drops
// duplicates, so "sync,,move,sync" gives {"move", "sync"}.
std::set<std::string> ParseDispModes(std::string_view text) {
  std::set<std::string> modes;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) modes.emplace(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return modes;
}

std::string JoinDispModes(const std::set<std::string>& modes) {
  std::string joined;
  for (const std::string& mode : modes) {
    if (!joined.empty()) joined += ',';
    joined += mode;
  }
  return joined;
}

// Up to four integers separated by commas, blanks or tabs; the missing ones stay unset.
std::array<int, 4> ParseWinPos(std::string_view text) {
  std::array<int, 4> pos = {Settings::kWinPosUnset, Settings::kWinPosUnset, Settings::kWinPosUnset,
                            Settings::kWinPosUnset};
  size_t count = 0;
  size_t i = 0;
  auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  // Stops after four numbers, so "10 20,30 40 50" gives {10, 20, 30, 40}, and "10" leaves the last
  // three at kWinPosUnset.
  while (count < pos.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    if (i >= text.size()) break;
    size_t end = i;
    while (end < text.size() && !isSep(text[end])) ++end;
    int64_t value = ParseLeadingInt64(text.substr(i, end - i));
    pos[count++] = static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
    i = end;
  }
  return pos;
}

// A cluster size must be a positive multiple of 512 (alignment and divisions depend on it).
int CorrectClusterSize(int value, int fallback) {
  return (value <= 0 || value % 512 != 0) ? fallback : value;
}

// Built once, on the first call, with the constructor's values; it is the fallback for every key
// read and the comparison for every key written.
const Settings& Defaults() {
  static const Settings defaults;
  return defaults;
}

}  // namespace

Settings::Settings() {
  lastUpdCheck = static_cast<int64_t>(time(nullptr));
  disp_modes = ParseDispModes(kDefaultDispModes);
  // Each list starts as max_history empty places (10 by default), the fixed-size form the history
  // rules work with.
  for (auto& list : histories) list.assign(static_cast<size_t>(max_history), std::string());
  AddBuiltinFinActs(&finishActions);
}

void Settings::ReadMainSection() {
  const Settings& defaults = Defaults();
  SetSection(kMainSection);
  for (const SettingKey& key : MainSectionKeys()) {
    switch (key.type) {
      case KeyType::kInt: this->*key.intField = GetInt(key.name, defaults.*key.intField); break;
      case KeyType::kInt64:
        this->*key.int64Field = GetInt64(key.name, defaults.*key.int64Field);
        break;
      case KeyType::kString:
        this->*key.stringField = GetString(key.name, defaults.*key.stringField, key.maxBytes);
        break;
      case KeyType::kDispModes:
        disp_modes = ParseDispModes(GetString(key.name, kDefaultDispModes, key.maxBytes));
        break;
      case KeyType::kWinPos: win_pos = ParseWinPos(GetString(key.name, "", key.maxBytes)); break;
    }
  }
  // Read again with the current time as fallback, overriding the table's fallback, which is the
  // time the defaults object was built.
  lastUpdCheck = GetInt64("lastUpdCheck", static_cast<int64_t>(time(nullptr)));

  // Ranges and derived values.
  max_ovlnum3 = std::clamp(max_ovlnum3, 1, 1000000);
  max_ovlsize = std::clamp(max_ovlsize, 1, 4095);
  // A missing or non-positive value is taken from the older key "max_attrsize", which is divided
  // down from bytes to MB; the floor of 8192 MB below still applies.
  if (max_attrsize2 <= 0) max_attrsize2 = static_cast<int>(GetInt("max_attrsize", 0) / kMiB);
  max_attrsize2 = std::max(max_attrsize2, 8192);
  if (max_dirsize2 <= 0) max_dirsize2 = static_cast<int>(GetInt("max_dirsize", 0) / kMiB);
  max_dirsize2 = std::max(max_dirsize2, 8192);
  max_movesize = std::max(max_movesize, 16);
  max_digestsize = std::max(max_digestsize, 16);
  max_clustersize = CorrectClusterSize(max_clustersize, defaults.max_clustersize);
  min_clustersize = CorrectClusterSize(min_clustersize, defaults.min_clustersize);
  // The unsigned cast turns negatives into huge values, so one comparison sends anything outside 0
  // to 1000 back to the default: -1 becomes 4294967295 and gives 10.
  if (static_cast<unsigned>(max_history) > 1000) max_history = defaults.max_history;
  if (static_cast<unsigned>(infoSpan2) > 2) infoSpan2 = defaults.infoSpan2;

  // The buffer must hold every overlapped request of one file: ovlnum x (2 x ovlsize + 32 KB).
  int64_t need = int64_t{max_ovlnum3} * (int64_t{max_ovlsize} * 2 * kMiB + 32 * 1024);
  // Rounds up to whole MB and caps at the int range; with the defaults, 8 x (2 MiB + 32 KiB) =
  // 17039360 bytes gives 17 MB, below the default bufsize of 512. The clamps above keep the
  // product within int64.
  int64_t minBuf = std::min<int64_t>((need + kMiB - 1) / kMiB, std::numeric_limits<int>::max());
  if (bufsize < minBuf) bufsize = static_cast<int>(minBuf);

  // Read with -1 rather than the default 6 so a missing key can be told apart; the older
  // hash_mode2 then counts only as 1 or 2.
  hash_mode3 = GetInt("hash_mode3", -1);
  if (hash_mode3 == -1) {
    int older = GetInt("hash_mode2", -1);
    if (older == 1 || older == 2) hash_mode3 = older;
  }
  // Values of 4, below 0 or above 8, including a -1 left when neither key exists, become 6.
  if (hash_mode3 == 4 || hash_mode3 < 0 || hash_mode3 > 8) hash_mode3 = 6;

  filelog_flags = 3;
  if (logfile.empty()) logfile = defaults.logfile;
  // A bare name such as "Tarvonix.log" gives "<userDir>/Tarvonix.log"; a value holding "/" is used
  // as written. Load sets userDir before calling this.
  logPath = logfile.find('/') == std::string::npos ? userDir + "/" + logfile : logfile;
}

void Settings::WriteMainSection() {
  const Settings& defaults = Defaults();
  SetSection(kMainSection);
  for (const SettingKey& key : MainSectionKeys()) {
    if (key.write == KeyWrite::kNever) continue;
    bool atDefault = false;
    switch (key.type) {
      case KeyType::kInt:
        atDefault = this->*key.intField == defaults.*key.intField;
        if (key.write == KeyWrite::kAlways || !atDefault) SetInt(key.name, this->*key.intField);
        break;
      case KeyType::kInt64:
        atDefault = this->*key.int64Field == defaults.*key.int64Field;
        if (key.write == KeyWrite::kAlways || !atDefault) {
          SetInt64(key.name, this->*key.int64Field);
        }
        break;
      case KeyType::kString:
        atDefault = this->*key.stringField == defaults.*key.stringField;
        if (key.write == KeyWrite::kAlways || !atDefault) {
          // A value the file cannot hold (CR, LF, NUL) leaves the stored one as it was.
          if (!SetStr(key.name, this->*key.stringField)) {
            Trace("Settings: value of %s not storable\n", key.name);
          }
        }
        break;
      case KeyType::kDispModes: SetStr(key.name, JoinDispModes(disp_modes)); break;
      case KeyType::kWinPos: {
        char text[64];
        // Four ints take at most 4 x 11 characters plus 3 commas, 47 bytes, so the 64-byte buffer
        // cannot truncate; unset places are written as -10000.
        snprintf(text, sizeof(text), "%d,%d,%d,%d", win_pos[0], win_pos[1], win_pos[2], win_pos[3]);
        SetStr(key.name, text);
        break;
      }
    }
    // kNever keys were skipped above, so they are neither written nor removed. disp_modes and
    // win_pos leave atDefault false, so they are written on every save.
    if (key.write == KeyWrite::kUnlessDefault && atDefault) DelKey(key.name);
  }
  KeyToTop("ini_version");
}

bool Settings::Load(const char* userDirArg, const char* oldDirArg, const char* fileNameArg) {
  std::string name = (fileNameArg && *fileNameArg) ? fileNameArg : kDefaultIniName;
  if (!IsPlainFileName(name)) return false;
  std::string dir;
  if (userDirArg && *userDirArg) {
    dir = userDirArg;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  } else if (!FindUserDir(&dir)) {
    return false;
  }
  UniqueFd dirHandle;
  UserDirState state = OpenUserDir(dir, &dirHandle);
  if (state == UserDirState::kUnavailable) return false;

  userDir = dir;
  oldDir = oldDirArg ? oldDirArg : "";
  fileName = name;
  iniPath = (dir == "/" ? std::string() : dir) + "/" + name;
  locationProblem.clear();
  if (state != UserDirState::kUsable) {
    // Nothing is read from or written to such a directory: the run goes on with the defaults.
    locationProblem =
        std::string("Settings directory not used (") +
        (state == UserDirState::kUnsafe ? "owned by another user or writable by group or others"
                                        : "a symbolic link or not a directory") +
        "): " + dir + "; running with the default settings";
    ReadMainSection();
    SetSection(kMainSection);
    AddBuiltinFinActs(&finishActions);
    return true;
  }
  userDirFd = std::move(dirHandle);
  const int base = userDirFd.Get();

  // One lock over load, format reset and the first write, so another process never sees the
  // file between them.
  InitAt(base, name, iniPath);
  // InitAt runs again once the lock is held, so what is read is the file as it stands under the
  // lock.
  Lock();
  InitAt(base, name, iniPath);
  SetSection(kMainSection);
  if (LoadFailed()) {
    locationProblem = "Settings file not used (" + LoadProblem() + "): " + iniPath +
                      "; running with the default settings";
  } else if (EntryExistsAt(base, name) && GetInt("ini_version", 0) < kMinIniVersion) {
    std::string backup = name + ".bak";
    // When the rename fails the old file is removed instead; InitAt then starts from an empty
    // file.
    if (RenameAt(base, name, backup).Failed()) RemoveFileAt(base, name);
    Trace("Settings: old format, moved to .bak\n");
    InitAt(base, name, iniPath);
  }

  // Main section first: LoadHistories needs max_history already corrected to 0..1000.
  ReadMainSection();
  LoadHistories(this, max_history, &histories);
  LoadJobs(this, &jobs);
  LoadFinActs(this, &finishActions);
  SetSection(kMainSection);
  // The first file holds only the defaults: lost in a crash, the next start writes it again,
  // so it is not worth two flushes to the disk before every first run.
  if (!EntryExistsAt(base, name) && !Save(false)) Trace("Settings: first save failed\n");
  UnLock();

  // The loaded list may hold fewer than four actions; missing built-in positions are added and
  // built-in entries get their titles.
  AddBuiltinFinActs(&finishActions);
  return true;
}

bool Settings::Save(bool flush) {
  WriteMainSection();
  SaveHistories(this, max_history, histories);
  SaveJobs(this, jobs);
  SaveFinActs(this, finishActions);
  SetSection(kMainSection);
  return WriteIni(flush);
}

int Settings::FindJob(std::string_view title) const { return trx::FindJob(jobs, title); }
bool Settings::AddJob(const JobRecord& job) { return trx::AddJob(&jobs, job); }
bool Settings::DelJob(std::string_view title) { return trx::DelJob(&jobs, title); }
bool Settings::AddFinAct(const FinishActionRecord& act) {
  return trx::AddFinAct(&finishActions, act);
}
bool Settings::DelFinAct(int index) { return trx::DelFinAct(&finishActions, index); }

bool Settings::ResolvePostProc(std::string_view name, int* index) const {
  return trx::ResolvePostProc(finishActions, name, index);
}

bool Settings::AddHistory(HistoryKind kind, std::string_view value) {
  // HistoryKind is a plain enum, so any int can be cast to it; the check keeps the array index in
  // range and rejects kHistoryKinds itself.
  if (kind < 0 || kind >= kHistoryKinds) return false;
  return AddHistoryValue(&histories[static_cast<size_t>(kind)], max_history, value);
}

}  // namespace trx
