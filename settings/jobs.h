// Records kept in the settings file beside the main section: saved jobs, finish actions and the
// history lists, with the rules by which entries are added, replaced and removed.
//
// File sections: job n in "job_<n>", finish action n in "finaction_<n>", each history list in its
// own section with the keys "0", "1", ... (most recent first).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trx {

class TInifile;

// Longest source text (and history value) kept: 8192 UTF-16 units of the original format, as
// UTF-8 bytes (three per unit).
constexpr size_t kMaxSourceTextBytes = 3 * 8192;
// Longest string value read from the settings file.
constexpr size_t kMaxIniStringBytes = 32767;
// Most jobs and finish actions loaded.
constexpr int kMaxListEntries = 1000;

// A saved run definition, started from the command line by its title.
struct JobRecord {
  std::string title;  // required, unique ignoring ASCII case
  std::string src;    // sources in the "; "-joined form (JoinSources)
  std::string dst;    // destination directory
  std::string cmd;    // mode name
  std::string include_filter;
  std::string exclude_filter;
  std::string fromdate_filter;
  std::string todate_filter;
  std::string minsize_filter;
  std::string maxsize_filter;
  int estimate_mode = 0;
  int disk_mode = 0;  // 0 automatic, 1 same disk, 2 different disks
  int ignore_error = 1;
  int overwrite_del = 0;
  int acl = 0;
  int stream = 0;
  int verify = 0;
  int filter = 0;  // the filter fields apply
  // Deletion limits of the run (-1: none) and whether an empty source may empty the destination.
  int64_t max_delete = -1;
  int max_delete_pct = -1;
  int force_sync_empty = 0;
};

// Finish-action flag bits.
constexpr int kFinActBuiltin = 0x1;           // cannot be deleted; title follows the language
constexpr int kFinActSoundOnError = 0x2;      // play the sound only when the run had errors
constexpr int kFinActCmdOnError = 0x4;        // run the commands only when the run had errors
constexpr int kFinActPowerSkipOnError = 0x8;  // skip the power action when the run had errors
constexpr int kFinActWaitCmd = 0x10;          // wait for each command to finish
constexpr int kFinActForcePower = 0x20;       // do not let applications refuse the power action
constexpr int kFinActStandby = 0x40;
constexpr int kFinActHibernate = 0x80;
constexpr int kFinActShutdown = 0x100;
constexpr int kFinActCmdOnSuccess = 0x200;    // run the commands only when the run had no errors
constexpr int kFinActWebhook = 0x400;         // send the webhook notification
constexpr int kFinActWebhookOnError = 0x800;  // send it only when the run had errors

// A named thing to do when a run ends.
struct FinishActionRecord {
  std::string title;       // required, unique (exact comparison)
  std::string sound;       // sound file
  std::string cmd;         // commands separated by ";"
  int shutdown_time = -1;  // power-action countdown in seconds; -1 none, 0 no countdown
  int flags = 0;           // kFinAct* bits
};

// The four built-in actions at positions 0-3 ("Normal", "Standby", "Hibernate", "Shutdown").
constexpr int kBuiltinFinActCount = 4;
FinishActionRecord BuiltinFinAct(int position);

// The history lists, in file order.
enum HistoryKind {
  kSrcHistory,
  kDstHistory,
  kDelHistory,
  kIncludeHistory,
  kExcludeHistory,
  kFromDateHistory,
  kToDateHistory,
  kMinSizeHistory,
  kMaxSizeHistory,
  kHistoryKinds
};
const char* HistorySection(HistoryKind kind);
using HistoryLists = std::array<std::vector<std::string>, kHistoryKinds>;

// --- list rules -------------------------------------------------------------------------------

// True when text can be stored as an ini value (no CR, LF or NUL).
bool IsStorableText(std::string_view text);

// Adds or replaces (same title ignoring case) a job, keeping the list sorted by title ignoring
// case. False, list unchanged, when the title is empty, src reaches kMaxSourceTextBytes, or a
// field could not be stored in the file (CR, LF, NUL, longer than kMaxIniStringBytes).
bool AddJob(std::vector<JobRecord>* jobs, const JobRecord& job);
// Index of the job with this title ignoring ASCII case, or -1.
int FindJob(const std::vector<JobRecord>& jobs, std::string_view title);
// Removes the job with this title; false when absent.
bool DelJob(std::vector<JobRecord>* jobs, std::string_view title);

// Replaces the action of exactly the same title (which keeps its old built-in bit) or appends it.
// False, list unchanged, when the title is empty or a field cannot be stored.
bool AddFinAct(std::vector<FinishActionRecord>* acts, const FinishActionRecord& act);
// Removes the action at index; false when out of range or built-in.
bool DelFinAct(std::vector<FinishActionRecord>* acts, int index);
// Puts the built-in actions into a freshly loaded list: each built-in position the list does not
// reach yet is added; an entry marked built-in at a built-in position gets that position's title.
void AddBuiltinFinActs(std::vector<FinishActionRecord>* acts);
// The finish action a "/postproc=" name selects: "FALSE" (ignoring case) gives -1; otherwise the
// first action titled exactly name; failing that "Standby", "Hibernate", "Shutdown" give 1, 2, 3.
// A position is used only when the list reaches it. Returns false (*index untouched) when the
// name selects nothing; true with *index set otherwise.
bool ResolvePostProc(const std::vector<FinishActionRecord>& acts, std::string_view name,
                     int* index);

// Puts value at the front of list (maxHistory places): an equal entry moves to the front in its
// stored spelling, else the last place is dropped. Entries compare bytes exactly, or ignoring ASCII
// case while the process-wide path switch (PathCaseSensitive) is off. False, list unchanged, for an
// empty value, one reaching kMaxSourceTextBytes or one holding CR, LF or NUL. maxHistory <= 0
// leaves the list as it is (true).
bool AddHistoryValue(std::vector<std::string>* list, int maxHistory, std::string_view value);

// --- source text --------------------------------------------------------------------------------

// Joins sources with "; " for display and for the ini values holding source text. An entry that
// holds ";", a blank, a tab or a double quote, or is empty, is put in double quotes with each of
// its double quotes doubled. False (*out untouched) when a source holds CR, LF or NUL: such a
// text cannot be stored.
bool JoinSources(const std::vector<std::string>& sources, std::string* out);
// The inverse of JoinSources: splits at ";" outside double quotes; blanks around entries are
// dropped; a quoted entry ends at a quote not followed by another one ("" inside stands for one
// quote). Empty unquoted items are skipped.
std::vector<std::string> SplitSources(std::string_view text);

// --- file sections ------------------------------------------------------------------------------

// Reads jobs from "job_0", "job_1", ... until one has no title.
void LoadJobs(TInifile* ini, std::vector<JobRecord>* jobs);
// Writes every job to its section and removes the section after the last one.
void SaveJobs(TInifile* ini, const std::vector<JobRecord>& jobs);
void LoadFinActs(TInifile* ini, std::vector<FinishActionRecord>* acts);
void SaveFinActs(TInifile* ini, const std::vector<FinishActionRecord>& acts);
// Reads each list as maxHistory places and deletes stale keys beyond them.
void LoadHistories(TInifile* ini, int maxHistory, HistoryLists* lists);
void SaveHistories(TInifile* ini, int maxHistory, const HistoryLists& lists);

}  // namespace trx
