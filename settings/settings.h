// The program's persistent configuration: the settings file with one field per key of its main
// section, plus the jobs, finish actions and history lists kept in further sections.
//
// A default-constructed Settings holds every default, so the front end can run without a file.
// Load fills it once at start-up; Save writes it back (at the start of each run and after edits).
// Strings are UTF-8. Thread contract: owned and used by the main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ini_file.h"
#include "settings/jobs.h"

namespace trx {

class Settings : public TInifile {
 public:
  Settings();

  // Locates the user directory (userDir when given, else the Linux user configuration directory,
  // created when missing), loads fileName (default "Tarvonix2.ini") from it, reads and corrects
  // every key, the histories, jobs and finish actions (the built-in actions included), and writes
  // the file at once when it did not exist. A file of an older format (ini_version below 2) is
  // moved to "<file>.bak" and defaults are used. oldDir is kept but has no use on Linux.
  // Returns false when no user directory can be found or created, or fileName is not a plain
  // file name ("", ".", "..", or holding "/" or "\"); the fields then keep their defaults.
  // The directory is opened once (see OpenUserDir). A directory refused there (a link, or unsafe
  // for root) is neither read nor written: Load returns true with the defaults, UserDirFd() is
  // -1 (no settings file, main log or per-file logs in it) and locationProblem says why. A
  // settings file that cannot be read (a link included) gives the defaults, is left as it is,
  // and is named in locationProblem too.
  bool Load(const char* userDir, const char* oldDir, const char* fileName);
  // Writes the main section, histories, jobs and finish actions back and replaces the file.
  // Returns false when WriteIni failed; the in-memory settings stay valid either way.
  // flush false: not synced to the disk (the first file of defaults, which a later start
  // would write again).
  bool Save(bool flush = true);

  // Index of the job titled title ignoring ASCII case; -1 when absent.
  int FindJob(std::string_view title) const;
  // Adds or replaces a job (see jobs.h AddJob); the caller saves.
  bool AddJob(const JobRecord& job);
  bool DelJob(std::string_view title);
  bool AddFinAct(const FinishActionRecord& act);
  bool DelFinAct(int index);
  // See jobs.h ResolvePostProc.
  bool ResolvePostProc(std::string_view name, int* index) const;
  // Puts value at the front of one history list (max_history places). False when rejected.
  bool AddHistory(HistoryKind kind, std::string_view value);

  // --- main-section keys, in the order Save writes them -------------------------------------
  int ini_version = 2;
  int bufsize = 512;  // MB
  int max_runnum = 5;
  int max_ovlnum3 = 8;
  int max_ovlsize = 1;  // MB
  int max_openfiles = 256;
  int max_attrsize2 = 8192;  // MB
  int max_dirsize2 = 8192;   // MB
  int max_movesize = 128;    // MB
  int max_digestsize = 128;  // MB
  int max_clustersize = 16384;
  int min_clustersize = 512;
  int write_truncate = 1;
  int64_t nonbuf_minsize_ntfs2 = 64;  // KB
  int64_t nonbuf_minsize_fat = 128;   // KB
  int64_t timediff_grace = 0;         // ms
  int is_readosbuf = 0;
  int writeshare_open = 0;
  int max_history = 10;
  std::string def_copy_mode = "diff";
  std::string shl_copy_mode = "diff";
  std::string drg_copy_mode = "diff";
  int64_t default_copy_flags = 0;
  int64_t default_copy_unflags = 0;
  int skip_empty_dir = 1;
  int force_start = 0;
  int ignore_error = 1;
  int estimate_mode = 0;
  int disk_mode = 0;
  int netdrv_mode = 0;
  int acl_reset = 0;
  int is_toplevel = 0;
  int is_errlog = 1;
  int filelog_mode = 1;
  int filelog_flags = 3;
  int aclerr_log = 0;
  int streamerr_log = 0;
  int debug_flags = 0;
  int debug_main_flags = 0;
  int test_mode = 0;
  int is_samedir_rename = 1;
  int exec_confirm = 0;
  int lcid = -1;
  int wait_lv = 5;
  int is_autoslow_io2 = 1;
  int speed_level = 11;
  int priority = -1;
  int lowIo = 0;
  int overwrite_del = 0;
  int acl = 0;
  int stream = 0;
  int verify = 0;
  int no_sacl = 0;
  int notate2 = 0;
  int cpuAffinity = 2;
  int preAlloc2 = 3;
  int sdcard_ovl = 0;
  int use_overlapio = 1;
  int hash_mode3 = 6;
  int verifyMode = 1;
  int verifyRemove = 0;
  int verifyTimestamp = 0;
  int verifyRecopySkip = 0;
  int verifyInfo = 0;
  int hashAdd = 0;
  int nsa_del = 0;
  int deldir_with_filter = 0;
  int move_attr = 0;
  int serial_move = 1;
  int serial_verify_move = 1;
  int del_sync = 0;
  int reparse2 = 1;
  int linkdest = 0;
  int max_linkhash = 300000;
  int allow_cont_fsize = 1073741824;
  int recreate = 0;
  int extend_filter = 0;
  int taskbarMode = 0;
  int finish_notify = 1;
  int finish_notify_tout = 20;
  int prevent_sleep = 1;
  int dlsvt = 0;
  int large_fetch = 1;
  int dirsel = 0;
  int updCheck = 1;
  int64_t lastUpdCheck = 0;  // seconds since 1970; the constructor sets the current time
  int infoSpan2 = 1;
  std::string hookurl;
  std::string hookpost;
  std::set<std::string> disp_modes;  // the displayed modes, sorted; saved comma-joined
  std::array<int, 4> win_pos = {kWinPosUnset, kWinPosUnset, kWinPosUnset, kWinPosUnset};
  std::string driveMap;  // at most 1023 bytes
  std::string raidMap;   // at most 1023 bytes
  std::string status_font2;
  int status_fontsize = 0;
  std::string sound_cmd;  // player command for finish-action sounds; removed when empty
  // CA certificates the webhook trusts instead of the system's; removed when empty.
  std::string hook_cafile;
  // Seconds the webhook's request may take in all; 0: 30 s to connect, 120 s in all. Removed
  // when 0.
  int hook_timeout = 0;
  // A file read instead of /proc/pressure/io by the automatic slow-down (scripted pressure in
  // tests); removed when empty.
  std::string io_pressure_file;
  std::string logfile = "Tarvonix.log";

  static constexpr int kWinPosUnset = -10000;

  // --- location and lists -------------------------------------------------------------------
  std::string userDir;          // without a trailing "/"
  std::string oldDir;           // as passed to Load; unused on Linux
  std::string fileName;         // "Tarvonix2.ini" or the /ini= name
  std::string iniPath;          // full path of the settings file
  std::string logPath;          // full main-log path from "logfile"; in the user directory when the
                                // value holds no "/" (open it relative to UserDirFd() then)
  std::string locationProblem;  // set by Load: why the file or directory is not used, or ""
  // The open user directory, or -1 when there is none to use.
  int UserDirFd() const { return userDirFd.Get(); }
  std::vector<JobRecord> jobs;
  std::vector<FinishActionRecord> finishActions;
  HistoryLists histories;  // indexed by HistoryKind; max_history places each, most recent first

 private:
  UniqueFd userDirFd;
  void ReadMainSection();
  void WriteMainSection();
};

}  // namespace trx
