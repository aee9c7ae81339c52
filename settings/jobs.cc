/*
 * Keeps the settings lists in memory and moves them to and from the settings file. Jobs are kept
 * sorted by case-folded title, finish actions in the order they were added, and each history
 * newest first. The Add functions check that every string field would read back unchanged before
 * storing it. The Load functions rebuild the lists through the Add functions, so a bad entry is
 * skipped and loading goes on. Save writes sections numbered from 0 and deletes the one just past
 * the end, since Load stops at the first section without a title.
 */
#include "settings/jobs.h"

#include <algorithm>
#include <cstdio>

#include "foundation/ini_file.h"
#include "foundation/load_str.h"
#include "foundation/path_array.h"

namespace trx {
namespace {

// Only A to Z are folded; bytes from 0x80 up compare as they are.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Three-way comparison ignoring ASCII case.
int CompareNoCase(std::string_view a, std::string_view b) {
  // Compares the shared prefix first; on a tie the shorter string comes first, so "job" sorts
  // before "Job1".
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(FoldAscii(a[i]));
    unsigned char cb = static_cast<unsigned char>(FoldAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

// A string field that reads back unchanged from the settings file.
bool IsStorableField(std::string_view text) {
  // Longer text would come back cut by the byte limit that the Load functions pass to GetString.
  return text.size() <= kMaxIniStringBytes && IsStorableText(text);
}

std::string SectionName(const char* prefix, size_t index) {
  char name[48];
  // For example, the prefix job_ with index 3 gives job_3.
  snprintf(name, sizeof(name), "%s%zu", prefix, index);
  return name;
}

bool NeedsQuotes(std::string_view source) {
  // Empty text, a semicolon, a blank or a quote forces quotes, so that SplitSources reads the
  // entry back as one source.
  return source.empty() || source.find_first_of("; \t\"") != std::string_view::npos;
}

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

// Section names, indexed by HistoryKind value.
constexpr const char* kHistorySections[kHistoryKinds] = {
    "src_history",      "dst_history",    "del_history",     "include_history", "exclude_history",
    "fromdate_history", "todate_history", "minsize_history", "maxsize_history",
};

struct BuiltinSpec {
  int titleId;
  int flags;
  int shutdownTime;
};

// A built-in's place in this table is its place in the list. The normal action's -1 is also what
// LoadFinActs gives when shutdown_time is absent.
constexpr BuiltinSpec kBuiltins[kBuiltinFinActCount] = {
    {kStrFinActNormal, kFinActBuiltin, -1},
    {kStrFinActStandby, kFinActBuiltin | kFinActStandby, 60},
    {kStrFinActHibernate, kFinActBuiltin | kFinActHibernate, 60},
    {kStrFinActShutdown, kFinActBuiltin | kFinActShutdown, 60},
};

// The English names that select the built-in power actions whatever their shown titles are.
constexpr const char* kPowerNames[] = {"Standby", "Hibernate", "Shutdown"};

}  // namespace

bool IsStorableText(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const char* HistorySection(HistoryKind kind) {
  // A kind outside 0 to kHistoryKinds - 1 gives null.
  if (kind < 0 || kind >= kHistoryKinds) return nullptr;
  return kHistorySections[kind];
}

FinishActionRecord BuiltinFinAct(int position) {
  FinishActionRecord act;
  // A position out of range gives a default record.
  if (position < 0 || position >= kBuiltinFinActCount) return act;
  const BuiltinSpec& builtin = kBuiltins[position];
  const char* title = LoadStr(builtin.titleId);
  // A null string resource leaves the title empty.
  act.title = title ? title : "";
  act.flags = builtin.flags;
  act.shutdown_time = builtin.shutdownTime;
  return act;
}

// --- jobs ----------------------------------------------------------------------------------------

bool AddJob(std::vector<JobRecord>* jobs, const JobRecord& job) {
  // The title is the key, so an empty title is refused. src must also stay under
  // kMaxSourceTextBytes.
  if (job.title.empty() || job.src.size() >= kMaxSourceTextBytes) return false;
  // A field that could not be written would lose the job, and every job after it, on reload.
  for (const std::string* field :
       {&job.title, &job.src, &job.dst, &job.cmd, &job.include_filter, &job.exclude_filter,
        &job.fromdate_filter, &job.todate_filter, &job.minsize_filter, &job.maxsize_filter}) {
    if (!IsStorableField(*field)) return false;
  }
  // A job whose title matches ignoring case is replaced where it stands. Its case-folded title is
  // unchanged, so the sort order still holds.
  int found = FindJob(*jobs, job.title);
  if (found >= 0) {
    (*jobs)[static_cast<size_t>(found)] = job;
    return true;
  }
  // Otherwise the job is inserted before the first title that sorts after it: adding b to [A, C]
  // gives [A, b, C].
  auto pos = std::find_if(jobs->begin(), jobs->end(), [&](const JobRecord& other) {
    return CompareNoCase(other.title, job.title) > 0;
  });
  jobs->insert(pos, job);
  return true;
}

// A linear scan that returns the first title equal ignoring ASCII case, or -1.
int FindJob(const std::vector<JobRecord>& jobs, std::string_view title) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (EqualNoCase(jobs[i].title, title)) return static_cast<int>(i);
  }
  return -1;
}

bool DelJob(std::vector<JobRecord>* jobs, std::string_view title) {
  int found = FindJob(*jobs, title);
  if (found < 0) return false;
  jobs->erase(jobs->begin() + found);
  return true;
}

// --- finish actions ------------------------------------------------------------------------------

bool AddFinAct(std::vector<FinishActionRecord>* acts, const FinishActionRecord& act) {
  if (act.title.empty()) return false;
  if (!IsStorableField(act.title) || !IsStorableField(act.sound) || !IsStorableField(act.cmd)) {
    return false;
  }
  // Unlike jobs, finish-action titles match exactly, case included, and a new action goes to the
  // end.
  for (FinishActionRecord& existing : *acts) {
    if (existing.title != act.title) continue;
    int builtinBit = existing.flags & kFinActBuiltin;
    existing = act;
    // The built-in bit always comes from the existing record, never from act. An edit cannot make
    // a user action built-in, and it cannot clear a built-in's bit.
    existing.flags = (act.flags & ~kFinActBuiltin) | builtinBit;
    return true;
  }
  acts->push_back(act);
  return true;
}

bool DelFinAct(std::vector<FinishActionRecord>* acts, int index) {
  if (index < 0 || static_cast<size_t>(index) >= acts->size()) return false;
  // Built-in actions are refused, so positions 0 to 3 stay in place.
  if ((*acts)[static_cast<size_t>(index)].flags & kFinActBuiltin) return false;
  acts->erase(acts->begin() + index);
  return true;
}

void AddBuiltinFinActs(std::vector<FinishActionRecord>* acts) {
  // Starting from an empty list this leaves the four built-ins at positions 0 to 3. For a list
  // loaded with them already, it only refreshes their titles from the string table.
  for (int p = 0; p < kBuiltinFinActCount; ++p) {
    size_t pos = static_cast<size_t>(p);
    // Adds the built-in only when the list is too short to reach position p.
    if (acts->size() < pos + 1) AddFinAct(acts, BuiltinFinAct(p));
    // Replacing an action of the same title elsewhere does not lengthen the list.
    if (acts->size() > pos && ((*acts)[pos].flags & kFinActBuiltin)) {
      (*acts)[pos].title = BuiltinFinAct(p).title;
    }
  }
}

bool ResolvePostProc(const std::vector<FinishActionRecord>& acts, std::string_view name,
                     int* index) {
  // FALSE, in any case, means no action and resolves to -1.
  if (EqualNoCase(name, "FALSE")) {
    *index = -1;
    return true;
  }
  int position = -1;
  // An exact title match comes first; the English power names are tried only when no title
  // matches.
  for (size_t i = 0; i < acts.size(); ++i) {
    if (acts[i].title == name) {
      position = static_cast<int>(i);
      break;
    }
  }
  for (int i = 0; position < 0 && i < 3; ++i) {
    // Standby, Hibernate and Shutdown map to positions 1, 2 and 3, their places in kBuiltins.
    if (name == kPowerNames[i]) position = i + 1;
  }
  // Fails when the name is unknown or the list is too short to have that position; *index is left
  // untouched then.
  if (position < 0 || static_cast<size_t>(position) >= acts.size()) return false;
  *index = position;
  return true;
}

// --- histories -----------------------------------------------------------------------------------

bool AddHistoryValue(std::vector<std::string>* list, int maxHistory, std::string_view value) {
  // An empty value, one of kMaxSourceTextBytes or more, or one holding CR, LF or NUL is refused.
  if (value.empty() || value.size() >= kMaxSourceTextBytes || !IsStorableText(value)) {
    return false;
  }
  // A limit of zero or less keeps nothing, yet still reports success.
  if (maxHistory <= 0) return true;
  // Pads with empty strings, or drops the oldest entries, so the list has exactly maxHistory
  // places.
  list->resize(static_cast<size_t>(maxHistory));
  // Histories hold names and patterns: they compare like the path lists of a run.
  const bool caseSense = PathCaseSensitive();
  auto found = std::find_if(list->begin(), list->end(), [&](const std::string& entry) {
    return caseSense ? entry == value : EqualNoCase(entry, value);
  });
  // A new value drops the last place and goes first: [a, b, c] with d gives [d, a, b].
  if (found == list->end()) {
    list->pop_back();
    list->insert(list->begin(), std::string(value));
  } else {
    // A value already present moves to the front, and the entries before it shift down one: [a, b,
    // c] with c gives [c, a, b].
    std::rotate(list->begin(), found, found + 1);
  }
  return true;
}

// --- source text ---------------------------------------------------------------------------------

bool JoinSources(const std::vector<std::string>& sources, std::string* out) {
  std::string joined;
  for (const std::string& source : sources) {
    // A CR, LF or NUL fails the whole join and leaves *out as it was.
    if (!IsStorableText(source)) return false;
    if (!joined.empty()) joined += "; ";
    if (!NeedsQuotes(source)) {
      joined += source;
      continue;
    }
    joined += '"';
    for (char c : source) {
      joined += c;
      // A quote inside is doubled, so a"b is written "a""b".
      if (c == '"') joined += '"';
    }
    joined += '"';
  }
  *out = std::move(joined);
  return true;
}

std::vector<std::string> SplitSources(std::string_view text) {
  std::vector<std::string> sources;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (IsBlankChar(text[pos]) || text[pos] == ';')) ++pos;
    if (pos >= text.size()) break;
    std::string entry;
    bool quoted = text[pos] == '"';
    if (quoted) {
      ++pos;
      for (;;) {
        // Inside quotes a semicolon is literal and a doubled quote stands for one quote: "a;""b"
        // gives a;"b.
        size_t close = text.find('"', pos);
        if (close == std::string_view::npos) {  // unclosed: runs to the end
          entry.append(text.substr(pos));
          pos = text.size();
          break;
        }
        entry.append(text.substr(pos, close - pos));
        pos = close + 1;
        if (pos < text.size() && text[pos] == '"') {
          entry += '"';
          ++pos;
          continue;
        }
        break;
      }
    }
    // Text after a closing quote, or an unquoted entry, runs to the next ";".
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    // Only trailing blanks are trimmed here; leading ones were skipped before the entry began.
    std::string_view rest = text.substr(pos, end - pos);
    while (!rest.empty() && IsBlankChar(rest.back())) rest.remove_suffix(1);
    entry.append(rest);
    pos = end;
    // A quoted entry is kept even when empty, so the "" that JoinSources writes for an empty
    // source reads back. An unquoted entry is kept only when it is not empty.
    if (quoted || !entry.empty()) sources.push_back(std::move(entry));
  }
  return sources;
}

// --- file sections -------------------------------------------------------------------------------

void LoadJobs(TInifile* ini, std::vector<JobRecord>* jobs) {
  jobs->clear();
  // Reads job_0, job_1 and so on, up to kMaxListEntries, and stops at the first section without a
  // title, so a gap ends the list.
  for (size_t n = 0; n < static_cast<size_t>(kMaxListEntries); ++n) {
    ini->SetSection(SectionName("job_", n).c_str());
    JobRecord job;
    job.title = ini->GetString("title", "", kMaxIniStringBytes);
    if (job.title.empty()) break;
    job.src = ini->GetString("src", "", kMaxIniStringBytes);
    job.dst = ini->GetString("dst", "", kMaxIniStringBytes);
    job.cmd = ini->GetString("cmd", "", kMaxIniStringBytes);
    job.include_filter = ini->GetString("include_filter", "", kMaxIniStringBytes);
    job.exclude_filter = ini->GetString("exclude_filter", "", kMaxIniStringBytes);
    job.fromdate_filter = ini->GetString("fromdate_filter", "", kMaxIniStringBytes);
    job.todate_filter = ini->GetString("todate_filter", "", kMaxIniStringBytes);
    job.minsize_filter = ini->GetString("minsize_filter", "", kMaxIniStringBytes);
    job.maxsize_filter = ini->GetString("maxsize_filter", "", kMaxIniStringBytes);
    // These defaults apply when a key is absent: ignore_error defaults to 1, and max_delete and
    // max_delete_pct default to -1.
    job.estimate_mode = ini->GetInt("estimate_mode", 0);
    job.disk_mode = ini->GetInt("disk_mode", 0);
    job.ignore_error = ini->GetInt("ignore_error", 1);
    job.overwrite_del = ini->GetInt("overwrite_del", 0);
    job.acl = ini->GetInt("acl", 0);
    job.stream = ini->GetInt("stream", 0);
    job.verify = ini->GetInt("verify", 0);
    job.filter = ini->GetInt("filter", 0);
    job.max_delete = ini->GetInt64("max_delete", -1);
    job.max_delete_pct = ini->GetInt("max_delete_pct", -1);
    job.force_sync_empty = ini->GetInt("force_sync_empty", 0);
    // Going through AddJob re-sorts the loaded list by title, and a repeated title replaces the
    // earlier job.
    AddJob(jobs, job);  // a job too long to keep is skipped; the ones after it still load
  }
}

void SaveJobs(TInifile* ini, const std::vector<JobRecord>& jobs) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    const JobRecord& job = jobs[i];
    ini->SetSection(SectionName("job_", i).c_str());
    ini->SetStr("title", job.title);
    ini->SetStr("src", job.src);
    ini->SetStr("dst", job.dst);
    ini->SetStr("cmd", job.cmd);
    ini->SetStr("include_filter", job.include_filter);
    ini->SetStr("exclude_filter", job.exclude_filter);
    ini->SetStr("fromdate_filter", job.fromdate_filter);
    ini->SetStr("todate_filter", job.todate_filter);
    ini->SetStr("minsize_filter", job.minsize_filter);
    ini->SetStr("maxsize_filter", job.maxsize_filter);
    ini->SetInt("estimate_mode", job.estimate_mode);
    ini->SetInt("disk_mode", job.disk_mode);
    ini->SetInt("ignore_error", job.ignore_error);
    ini->SetInt("overwrite_del", job.overwrite_del);
    ini->SetInt("acl", job.acl);
    ini->SetInt("stream", job.stream);
    ini->SetInt("verify", job.verify);
    ini->SetInt("filter", job.filter);
    ini->SetInt64("max_delete", job.max_delete);
    ini->SetInt("max_delete_pct", job.max_delete_pct);
    ini->SetInt("force_sync_empty", job.force_sync_empty);
  }
  // Deletes only the section just past the last job; LoadJobs stops there, so higher numbers are
  // not read.
  ini->DelSection(SectionName("job_", jobs.size()).c_str());
}

void LoadFinActs(TInifile* ini, std::vector<FinishActionRecord>* acts) {
  acts->clear();
  for (size_t n = 0; n < static_cast<size_t>(kMaxListEntries); ++n) {
    ini->SetSection(SectionName("finaction_", n).c_str());
    FinishActionRecord act;
    act.title = ini->GetString("title", "", kMaxIniStringBytes);
    if (act.title.empty()) break;
    act.sound = ini->GetString("sound", "", kMaxIniStringBytes);
    act.cmd = ini->GetString("cmd", "", kMaxIniStringBytes);
    act.flags = ini->GetInt("flags", 0);
    // An absent or empty shutdown_time gives -1; otherwise its number is read with GetInt.
    std::string shutdownTime = ini->GetString("shutdown_time", "", 99);
    act.shutdown_time = shutdownTime.empty() ? -1 : ini->GetInt("shutdown_time", -1);
    AddFinAct(acts, act);
  }
}

void SaveFinActs(TInifile* ini, const std::vector<FinishActionRecord>& acts) {
  for (size_t i = 0; i < acts.size(); ++i) {
    const FinishActionRecord& act = acts[i];
    ini->SetSection(SectionName("finaction_", i).c_str());
    ini->SetStr("title", act.title);
    ini->SetStr("sound", act.sound);
    ini->SetStr("cmd", act.cmd);
    ini->SetInt("shutdown_time", act.shutdown_time);
    ini->SetInt("flags", act.flags);
  }
  // As with jobs, only the section just past the end is deleted, which is where LoadFinActs stops.
  ini->DelSection(SectionName("finaction_", acts.size()).c_str());
}

void LoadHistories(TInifile* ini, int maxHistory, HistoryLists* lists) {
  // A maxHistory of zero or less gives empty lists.
  size_t places = maxHistory > 0 ? static_cast<size_t>(maxHistory) : 0;
  for (int kind = 0; kind < kHistoryKinds; ++kind) {
    ini->SetSection(kHistorySections[kind]);
    std::vector<std::string>& list = (*lists)[static_cast<size_t>(kind)];
    // Each list gets exactly maxHistory places, and a missing key reads as an empty string.
    list.assign(places, std::string());
    // Keys beyond the list (left by a longer max_history) are removed, up to 30 per load.
    for (size_t i = 0; i < places + 30; ++i) {
      std::string key = std::to_string(i);
      if (i < places) {
        list[i] = ini->GetString(key.c_str(), "", kMaxIniStringBytes);
        continue;
      }
      // Cleanup stops at the first key past the list that DelKey does not delete.
      if (!ini->DelKey(key.c_str())) break;
    }
  }
}

void SaveHistories(TInifile* ini, int maxHistory, const HistoryLists& lists) {
  for (int kind = 0; kind < kHistoryKinds; ++kind) {
    ini->SetSection(kHistorySections[kind]);
    const std::vector<std::string>& list = lists[static_cast<size_t>(kind)];
    for (size_t i = 0; i < list.size(); ++i) {
      std::string key = std::to_string(i);
      // Places at or past maxHistory are deleted instead of written. A list shorter than
      // maxHistory leaves its higher keys as they are.
      if (static_cast<int64_t>(i) < maxHistory) {
        ini->SetStr(key.c_str(), list[i]);
      } else {
        ini->DelKey(key.c_str());
      }
    }
  }
}

}  // namespace trx
