// The settings file kept in memory: an ordered list of sections, each an ordered list of entries,
// read in one piece and written back in one piece.
//
// File format (UTF-8 without byte-order mark; a BOM is skipped on load):
//   - lines are split at CR and LF; a run of them is one separator, so blank lines vanish;
//   - "[name]" starts a section (the name runs to the last "]" of the line, untrimmed);
//   - a line starting with an ASCII letter or digit and holding "=" is an entry "key=value";
//     key and value are trimmed of blanks, or taken between the first and the last double quote
//     when they start with one (no escapes);
//   - every other line (comments, malformed lines) is a raw line kept verbatim in its place.
//   Lines before the first header belong to the unnamed root section. Writing puts each entry as
//   key="value" and each raw line as it was, with CR LF line ends; empty sections are left out.
//
// Keys and section names compare ignoring ASCII case. Values are opaque bytes (UTF-8 by the
// callers' convention); values holding CR, LF or NUL are refused because they could not be read
// back. An entry whose key plus value reaches kMaxEntryBytes bytes is refused everywhere.
//
// Several processes may share one file: loading and writing hold an exclusive flock on the file
// "<name>.lock" beside it, and the write replaces the file atomically (temporary file, fsync,
// rename, fsync of the directory), so a reader always sees a complete file.
//
// The file's directory is opened once; the file, its lock and the temporary are then reached
// relative to it and never through a symbolic link: a link in the place of the file makes it
// unreadable (LoadFailed), in the place of the lock leaves the object unlocked, and the rename
// replaces the directory entry itself, so nothing outside the directory is ever written.
//
// Thread contract: one thread owns a TInifile; the in-memory operations are not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/unique_fd.h"

namespace trx {

// One line of a section: an entry (hasKey) or a raw line kept verbatim in value.
struct TIniKey {
  bool hasKey = false;
  std::string key;
  std::string value;
};

// The entries of a section in file order, with an index from key to position, so that reading a
// section and looking up its keys cost time linear in its size.
class TIniSection {
 public:
  bool isRoot = false;  // the unnamed section of the lines before the first header
  std::string name;

  const std::vector<TIniKey>& Keys() const { return keys; }
  // The entry with this key (ASCII case ignored), or nullptr.
  TIniKey* FindKey(std::string_view key);
  // Sets or appends an entry; a null key appends a raw line. False when the value holds CR, LF
  // or NUL, or key plus value reach kMaxEntryBytes (traced as too long).
  bool AddKey(const char* key, std::string_view value);
  // Removes the entry; false when absent.
  bool DelKey(std::string_view key);
  // Moves the entry to the front; false when absent.
  bool KeyToTop(std::string_view key);
  // Appends a line as read from the file, unchecked: an entry whose key is present already sets
  // that entry's value (it keeps its place and spelling); a line without key is kept verbatim.
  void AddParsed(bool hasKey, std::string_view key, std::string_view value);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  void Append(bool hasKey, std::string_view key, std::string_view value);

  std::vector<TIniKey> keys;                                         // file order
  std::unordered_map<std::string, size_t, KeyHash, KeyEqual> index;  // key -> place in keys
};

class TInifile {
 public:
  static constexpr size_t kMaxEntryBytes = 0xfff6;    // key + value, or a raw line
  static constexpr size_t kMaxWriteBytes = 0xa00000;  // largest file WriteIni produces
  static constexpr size_t kMaxLoadBytes = 64u << 20;  // larger files are not loaded

  TInifile();
  virtual ~TInifile();
  TInifile(const TInifile&) = delete;
  TInifile& operator=(const TInifile&) = delete;

  // Takes the path and loads the file under the lock (a lock the caller already holds is kept,
  // and so is the file it was taken for). The directory of path is opened without following a
  // link at its last component. A missing file gives an object holding only the empty root
  // section. A file that exists but cannot be read whole (no permission, I/O error, a symbolic
  // link, not a regular file, larger than kMaxLoadBytes) or a directory that cannot be opened
  // gives the same empty object, and WriteIni then refuses to replace the file it never saw
  // (LoadFailed() is true).
  void Init(std::string_view path);
  // The same for the file name inside the open directory dirFd (the object keeps a descriptor of
  // its own); displayPath is what Path() reports.
  void InitAt(int dirFd, std::string_view name, std::string_view displayPath);

  // Replaces the file atomically with the serialised content, under the lock; a new file gets
  // mode 0600. Returns false on any failure (content above kMaxWriteBytes, no room, no
  // permission, the file could not be loaded) and then leaves the old file as it was.
  // flush false: the file is not synced to the disk (for content that may be lost in a crash).
  [[nodiscard]] bool WriteIni(bool flush = true);

  // Makes the named section current, appending it when absent (the first of duplicates wins). A
  // null or empty name selects the root section. A non-root current section left without entries
  // is removed first, so probing an absent section leaves no trace. A name holding CR, LF or NUL
  // selects nothing (the entry operations then fail).
  void SetSection(const char* name);
  // Removes the first section of that name. False when absent.
  bool DelSection(const char* name);

  // Entry operations on the current section.
  // Removes the entry; false when absent or no section is current.
  bool DelKey(const char* key);
  // Sets the value in place, or appends the entry (a null key appends a raw line). A null value
  // means DelKey. False when no section is current or the section refuses the value (AddKey).
  bool SetStr(const char* key, const char* value);
  bool SetStr(const char* key, std::string_view value);
  // Copies the value (or def when absent; a null def counts as "") into buf, cut to at most
  // size - 1 bytes without splitting a UTF-8 character, always terminated when size >= 1.
  // Returns the length copied. *notFound (optional) is set to whether the key was absent.
  int GetStr(const char* key, char* buf, int size, const char* def = "", bool* notFound = nullptr);
  // The value cut to at most maxBytes bytes on a character boundary, or def when absent.
  std::string GetString(const char* key, std::string_view def, size_t maxBytes = 32767,
                        bool* notFound = nullptr);
  bool SetInt(const char* key, int value);
  bool SetInt64(const char* key, int64_t value);
  // Absent or empty value: def. Otherwise the C reading of a leading decimal number (blanks and a
  // sign allowed, non-numeric text gives 0); out-of-range numbers saturate.
  int GetInt(const char* key, int def);
  int64_t GetInt64(const char* key, int64_t def);
  // Moves the entry to the front of the current section; false when absent.
  bool KeyToTop(const char* key);

  // Frees every section and the path and releases the lock; the object is empty and can be
  // Init'ed again.
  void Clear();

  // Takes the cross-process lock (nested calls count). Returns false when the lock file cannot be
  // opened or locked; the caller then goes on unlocked.
  bool Lock();
  void UnLock();

  const std::string& Path() const { return path; }
  // True when the last Init found a file it could not read whole.
  bool LoadFailed() const { return loadFailed; }
  // Why it could not ("a symbolic link", "not a regular file", "larger than 64 MiB", or the
  // system's reason as "Permission denied 13"); empty when the load did not fail.
  const std::string& LoadProblem() const { return loadProblem; }
  // The current section, or nullptr.
  TIniSection* CurrentSection() const { return curSection; }
  const std::vector<std::unique_ptr<TIniSection>>& Sections() const { return sections; }

  // The file content as WriteIni would write it. False when it exceeds kMaxWriteBytes.
  bool Serialize(std::string* out) const;
  // Replaces the content by the parse of text (Init without the file).
  void Parse(std::string_view text);

 private:
  void Load();
  TIniSection* FindSection(std::string_view name) const;
  void DropEmptyCurrent();
  void ClearContent();

  std::vector<std::unique_ptr<TIniSection>> sections;
  std::string path;
  UniqueFd dirFd;        // the directory of the file
  std::string fileName;  // the file's name in it
  TIniSection* curSection = nullptr;
  TIniSection* rootSection = nullptr;
  bool loadFailed = false;
  std::string loadProblem;
  std::unique_ptr<class IniLockFile> lockFile;  // open while locked
  int lockDepth = 0;
};

// The key comparisons this thread's entry lookups have made so far: lets a test see what a lookup
// costs without timing it.
uint64_t IniKeyComparisons();

// Leading decimal number of text as the C library reads it: leading blanks, an optional sign,
// digits; saturates at the int64 range; 0 when there are no digits.
int64_t ParseLeadingInt64(std::string_view text);

}  // namespace trx
