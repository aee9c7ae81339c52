/*
 * Reads, edits and writes an INI-style settings file. Load reads the file whole through a
 * descriptor for its directory while holding a lock file. Parse splits the text into sections
 * whose TIniKey entries, both keyed entries and raw lines, keep their file order. The Set, Get and
 * Del calls act on the section chosen by SetSection (curSection). WriteIni serializes everything
 * and replaces the file through a temporary name, unless it already holds those bytes. Each
 * section keeps an index from key to position in keys, and every change to keys must adjust it to
 * match.
 */
#include "foundation/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/random_bytes.h"
#include "foundation/sys_file.h"
#include "foundation/text_conv.h"
#include "foundation/trace.h"

namespace trx {

// The open lock file while the settings file is locked.
class IniLockFile {
 public:
  explicit IniLockFile(UniqueFd fd) : lockFd(std::move(fd)) {}

 private:
  UniqueFd lockFd;  // closing releases the lock
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Per thread: IniKeyComparisons reports only the comparisons made on the calling thread.
thread_local uint64_t keyComparisons = 0;

// Key equality of the lookups: ASCII case ignored, and counted (IniKeyComparisons).
bool KeysEqual(std::string_view a, std::string_view b) {
  ++keyComparisons;
  return EqualNoCase(a, b);
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A key that reads back as the same entry: starts with a letter or digit, no "=", no line
// break or NUL, no trailing blank.
bool IsStorableKey(std::string_view key) {
  return !key.empty() && IsAsciiAlnum(key[0]) && key.find('=') == std::string_view::npos &&
         !HasLineBreakOrNul(key) && !IsBlank(key.back());
}

size_t CutUtf8(std::string_view text, size_t max) {
  return Utf8CutLength(text.data(), text.size(), max);
}

// Trims or unquotes one side of an entry. False when the line must stay a raw line (missing
// closing quote, nothing left).
bool NormalizePart(std::string_view part, std::string_view* out) {
  // A quoted part yields the text between its first and last quote, and anything after the closing
  // quote is dropped. Example: ` "hi" ; c` gives "hi". An empty unquoted part returns false, so
  // "key=" stays a raw line, while `key=""` stores an empty value.
  size_t start = 0;
  while (start < part.size() && IsBlank(part[start])) ++start;
  part.remove_prefix(start);
  if (!part.empty() && part[0] == '"') {
    size_t close = part.rfind('"');
    if (close == 0) return false;
    *out = part.substr(1, close - 1);
    return true;
  }
  while (!part.empty() && IsBlank(part.back())) part.remove_suffix(1);
  if (part.empty()) return false;
  *out = part;
  return true;
}

// Every name is opened relative to the directory of the file and never through a symbolic link
// at its last component: a link planted beside the settings file cannot redirect a write.
constexpr unsigned kIniNoFollow = kOpenNoFollow;

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  // "x" gives "." and "/x" gives "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a whole regular file of at most limit bytes. 1: read, 0: absent, -1: present but not
// readable whole (a symbolic link or anything but a regular file included; a fifo does not block),
// with *problem saying why.
int ReadIniFile(int dirFd, const std::string& name, size_t limit, std::string* out,
                std::string* problem) {
  WholeFileResult read = ReadWholeFileAt(dirFd, name, kIniNoFollow, limit, out);
  const int code = read.err.code;
  switch (read.fault) {
    case WholeFileFault::kNone: return 1;
    case WholeFileFault::kNotRegular: *problem = "not a regular file"; return -1;
    case WholeFileFault::kTooLarge:
      *problem = "larger than " + std::to_string(limit >> 20) + " MiB";
      return -1;
    case WholeFileFault::kSystem: break;
  }
  // A missing file, or a missing directory on its path, counts as absent, which parses as empty
  // content.
  if (code == ENOENT || code == ENOTDIR) return 0;
  // O_NOFOLLOW refuses a link at the last component with ELOOP.
  *problem = code == ELOOP ? "a symbolic link" : SysErrText(read.err) + " " + std::to_string(code);
  return -1;
}

// Releases the lock on every exit path.
class LockGuard {
 public:
  // Lock counts a call even when it fails, so the unconditional UnLock keeps lockDepth balanced.
  explicit LockGuard(TInifile* ini) : lockedIni(ini) { lockedIni->Lock(); }
  ~LockGuard() { lockedIni->UnLock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  TInifile* lockedIni;
};

}  // namespace

uint64_t IniKeyComparisons() { return keyComparisons; }

int64_t ParseLeadingInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  size_t digits = i;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // No digits gives 0, not an error.
  if (digits == i) return 0;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + digits, magnitude);
  (void)ptr;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // A negative value may reach one past the positive limit. Example: "-9223372036854775808" gives
  // INT64_MIN, while "9223372036854775808" saturates to INT64_MAX.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // -static_cast<int64_t>(max + 1) would overflow, so INT64_MIN is returned directly.
  if (negative)
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// --- TIniSection ---------------------------------------------------------------------------------

size_t TIniSection::KeyHash::operator()(std::string_view key) const {
  // The bytes are folded as in KeysEqual, so keys that differ only in ASCII case hash alike, which
  // the unordered index needs for case-blind equality.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded bytes
  for (char c : key) {
    hash ^= static_cast<unsigned char>(FoldAscii(c));
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool TIniSection::KeyEqual::operator()(std::string_view a, std::string_view b) const {
  return KeysEqual(a, b);
}

TIniKey* TIniSection::FindKey(std::string_view key) {
  auto found = index.find(key);
  return found == index.end() ? nullptr : &keys[found->second];
}

void TIniSection::Append(bool hasKey, std::string_view key, std::string_view value) {
  // The index stores positions rather than pointers, so when keys reallocates, the index stays
  // valid.
  if (hasKey) index.emplace(std::string(key), keys.size());
  keys.push_back(TIniKey{hasKey, std::string(key), std::string(value)});
}

void TIniSection::AddParsed(bool hasKey, std::string_view key, std::string_view value) {
  if (hasKey) {
    // A repeated key overwrites the value of the first entry, which keeps its place and its
    // original spelling.
    if (TIniKey* found = FindKey(key)) {
      found->value.assign(value);
      return;
    }
  }
  Append(hasKey, key, value);
}

bool TIniSection::AddKey(const char* key, std::string_view value) {
  if (HasLineBreakOrNul(value)) return false;
  // A null key appends a raw line holding value.
  std::string_view keyText = key ? std::string_view(key) : std::string_view();
  if (key != nullptr && !IsStorableKey(keyText)) return false;
  if (keyText.size() + value.size() >= TInifile::kMaxEntryBytes) {
    Trace("Too long entry in TIniSection::AddKey\n");
    return false;
  }
  AddParsed(key != nullptr, keyText, value);
  return true;
}

bool TIniSection::DelKey(std::string_view key) {
  auto found = index.find(key);
  if (found == index.end()) return false;
  const size_t place = found->second;
  index.erase(found);
  // Erasing shifts every later entry down by one, so each position above place is lowered to
  // match.
  keys.erase(keys.begin() + static_cast<ptrdiff_t>(place));
  for (auto& entry : index) {
    if (entry.second > place) --entry.second;
  }
  return true;
}

bool TIniSection::KeyToTop(std::string_view key) {
  auto found = index.find(key);
  if (found == index.end()) return false;
  const size_t place = found->second;
  // Moves the entry to the front. Example: [a, b, c] with c at place 2 becomes [c, a, b]; a goes 0
  // -> 1, b goes 1 -> 2, and c is set to 0.
  std::rotate(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(place),
              keys.begin() + static_cast<ptrdiff_t>(place) + 1);
  for (auto& entry : index) {
    if (entry.second < place) ++entry.second;
  }
  found->second = 0;
  return true;
}

// --- TInifile ------------------------------------------------------------------------------------

TInifile::TInifile() { Parse(std::string_view()); }

TInifile::~TInifile() = default;

void TInifile::Clear() {
  ClearContent();
  path.clear();
  fileName.clear();
  dirFd.Reset();
  // Dropping lockFile closes the lock file and releases the lock even if calls are still nested.
  lockFile.reset();
  lockDepth = 0;
}

void TInifile::ClearContent() {
  sections.clear();
  curSection = nullptr;
  rootSection = nullptr;
  loadFailed = false;
  loadProblem.clear();
}

void TInifile::Init(std::string_view newPath) {
  if (lockDepth == 0) {  // a held lock stays with the file it was taken for
    path.assign(newPath);
    dirFd = path.empty() ? UniqueFd() : OpenDirNoFollow(DirName(path).c_str());
    fileName = BaseName(path);
  }
  Load();
}

void TInifile::InitAt(int dir, std::string_view name, std::string_view displayPath) {
  if (lockDepth == 0) {
    path.assign(displayPath);
    dirFd = DupFd(dir);
    fileName.assign(name);
  }
  Load();
}

void TInifile::Load() {
  // The content is cleared first, so a failed read leaves an empty root section and Get calls fall
  // back to their defaults.
  ClearContent();
  // Load reads under the same lock file that WriteIni takes.
  LockGuard guard(this);
  std::string content;
  int read = -1;
  if (dirFd.Valid()) {
    read = ReadIniFile(dirFd.Get(), fileName, kMaxLoadBytes, &content, &loadProblem);
  } else {
    loadProblem = "its directory cannot be opened";
  }
  Parse(read == 1 ? std::string_view(content) : std::string_view());
  // Only an unreadable file (-1) sets loadFailed; an absent file is an ordinary empty start.
  loadFailed = read < 0;
  if (loadFailed) Trace("TInifile: can't read the settings file whole\n");
}

void TInifile::Parse(std::string_view text) {
  sections.clear();
  sections.push_back(std::make_unique<TIniSection>());
  rootSection = sections.back().get();
  rootSection->isRoot = true;
  TIniSection* target = rootSection;

  // Skips a UTF-8 byte order mark; it is not written back.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (line.empty()) continue;

    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    char lead = first < line.size() ? line[first] : 0;

    if (lead == '[') {
      size_t close = line.rfind(']');
      // "[]" makes a section with an empty name, text after the last ']' is ignored, and a '['
      // line without ']' falls through to a raw line.
      if (close != std::string_view::npos && close > first) {
        sections.push_back(std::make_unique<TIniSection>());
        target = sections.back().get();
        // A repeated header is not merged: it opens another section, and FindSection returns the
        // first of that name.
        target->name.assign(line.substr(first + 1, close - first - 1));
        continue;
      }
    } else if (IsAsciiAlnum(lead)) {
      // Only the first '=' splits the line, so a value may contain '='; a line that starts with
      // anything but a letter or digit (';', '#', ...) stays raw.
      size_t equal = line.find('=');
      std::string_view key;
      std::string_view value;
      // An entry holding NUL stays a raw line: its value could not be handed out as C text.
      if (equal != std::string_view::npos && NormalizePart(line.substr(0, equal), &key) &&
          NormalizePart(line.substr(equal + 1), &value) &&
          key.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos) {
        // An entry this long is dropped, not kept as a raw line.
        if (key.size() + value.size() >= kMaxEntryBytes) {
          Trace("Too long entry in TIniSection::AddKey\n");
          continue;
        }
        target->AddParsed(true, key, value);
        continue;
      }
    }
    if (line.size() >= kMaxEntryBytes) {
      Trace("Too long entry in TIniSection::AddKey\n");
      continue;
    }
    // A raw line keeps its leading blanks and is written back unchanged.
    target->AddParsed(false, std::string_view(), line);
  }
  curSection = rootSection;
}

bool TInifile::Serialize(std::string* out) const {
  out->clear();
  for (const auto& section : sections) {
    // A section with no entries is left out, so it disappears on the next load.
    if (section->Keys().empty()) continue;
    if (!section->isRoot) {
      out->append("[").append(section->name).append("]\r\n");
    }
    for (const TIniKey& entry : section->Keys()) {
      if (entry.key.size() + entry.value.size() >= kMaxEntryBytes) {
        Trace("Too long entry in TInifile::WriteIni\n");
        continue;
      }
      if (entry.hasKey) {
        // Values are always quoted, and Parse takes the text up to the last quote. Example: value
        // a"b is written as k="a"b" and reads back as a"b.
        out->append(entry.key).append("=\"").append(entry.value).append("\"\r\n");
      } else {
        out->append(entry.value).append("\r\n");
      }
    }
    // The size is checked after each whole section, so it may pass kMaxWriteBytes by up to one
    // section before this returns false.
    if (out->size() > kMaxWriteBytes) return false;
  }
  return true;
}

bool TInifile::WriteIni(bool flush) {
  if (path.empty()) return false;
  // A file that could not be read is never overwritten, so its unseen content is not lost.
  if (loadFailed) {
    Trace("TInifile::WriteIni: the file could not be read, not replaced\n");
    return false;
  }
  std::string content;
  if (!Serialize(&content)) {
    Trace("TInifile::WriteIni: content too large\n");
    return false;
  }
  if (!dirFd.Valid()) return false;
  LockGuard guard(this);
  const int dir = dirFd.Get();
  // A file that holds these very bytes already stays as it is: most runs change no setting,
  // and a replacement costs two flushes to the disk before the run can start.
  std::string current;
  // At most content.size() + 1 bytes are read, so a longer file cannot compare equal and is
  // replaced.
  if (ReadWholeFileAt(dir, fileName, kIniNoFollow, content.size() + 1, &current).Ok() &&
      current == content) {
    return true;
  }

  // Under the lock one fixed temporary name serves, so a writer killed mid-write leaves no more
  // than one stray file; without the lock each writer takes a name of its own.
  std::string tmp = fileName + ".tmp";
  // lockFile is null when Lock could not open or lock the lock file.
  if (!lockFile) {
    char suffix[48];
    snprintf(suffix, sizeof(suffix), ".%d.%08x", CurrentProcessId(),
             static_cast<unsigned>(RandomU64()));
    tmp += suffix;
  } else {
    RemoveFileAt(dir, tmp);  // a link of that name goes itself, its target is untouched
  }
  SysErr err = ReplaceFileAt(dir, fileName, tmp, content, flush);
  if (err.Failed()) {
    Trace("TInifile::WriteIni: write err=%d\n", err.code);
    return false;
  }
  return true;
}

bool TInifile::Lock() {
  // Only the outermost call opens and locks the file; nested calls report whether the outer one
  // succeeded.
  if (lockDepth++ > 0) return lockFile != nullptr;
  if (!dirFd.Valid()) return false;
  UniqueFd fd;
  const unsigned flags = kOpenRead | kOpenWrite | kOpenCreate | kOpenNonBlocking | kIniNoFollow;
  // The lock file sits beside the settings file as fileName + ".lock", and is created with mode
  // 0600.
  if (OpenFileAt(dirFd.Get(), fileName + ".lock", flags, &fd, 0600).Failed()) return false;
  if (LockFileExclusive(fd.Get()).Failed()) return false;
  lockFile = std::make_unique<IniLockFile>(std::move(fd));
  return true;
}

void TInifile::UnLock() {
  if (lockDepth == 0) return;
  // Only the last UnLock of a nested series releases the lock.
  if (--lockDepth == 0) lockFile.reset();
}

TIniSection* TInifile::FindSection(std::string_view name) const {
  for (const auto& section : sections) {
    if (!section->isRoot && EqualNoCase(section->name, name)) return section.get();
  }
  return nullptr;
}

void TInifile::DropEmptyCurrent() {
  // Leaving a section that got no entries removes it, so selecting a name and writing nothing to
  // it leaves no trace; the root is never removed.
  if (curSection == nullptr || curSection->isRoot || !curSection->Keys().empty()) return;
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    if (it->get() == curSection) {
      sections.erase(it);
      break;
    }
  }
  curSection = nullptr;
}

void TInifile::SetSection(const char* name) {
  DropEmptyCurrent();
  if (name == nullptr || *name == 0) {
    curSection = rootSection;
    return;
  }
  std::string_view nameText(name);
  if (HasLineBreakOrNul(nameText)) {
    // With no current section, Set calls fail and Get calls return their defaults until SetSection
    // succeeds.
    curSection = nullptr;
    return;
  }
  if (TIniSection* found = FindSection(nameText)) {
    curSection = found;
    return;
  }
  sections.push_back(std::make_unique<TIniSection>());
  curSection = sections.back().get();
  curSection->name.assign(nameText);
}

bool TInifile::DelSection(const char* name) {
  if (name == nullptr || *name == 0) return false;
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    if ((*it)->isRoot || !EqualNoCase((*it)->name, name)) continue;
    // Deleting the current section leaves curSection null, so later Set calls fail until
    // SetSection is called.
    if (it->get() == curSection) curSection = nullptr;
    sections.erase(it);
    return true;
  }
  return false;
}

bool TInifile::DelKey(const char* key) {
  if (curSection == nullptr || key == nullptr) return false;
  return curSection->DelKey(key);
}

bool TInifile::SetStr(const char* key, const char* value) {
  // A null value deletes the key.
  if (value == nullptr) return DelKey(key);
  return SetStr(key, std::string_view(value));
}

bool TInifile::SetStr(const char* key, std::string_view value) {
  if (curSection == nullptr) return false;
  return curSection->AddKey(key, value);
}

int TInifile::GetStr(const char* key, char* buf, int size, const char* def, bool* notFound) {
  TIniKey* entry = (curSection != nullptr && key != nullptr) ? curSection->FindKey(key) : nullptr;
  if (notFound != nullptr) *notFound = entry == nullptr;
  // notFound is set before the buffer check, so a caller can probe for a key with buf null.
  if (buf == nullptr || size < 1) return 0;
  std::string_view source =
      entry ? std::string_view(entry->value) : (def ? std::string_view(def) : std::string_view());
  // The copy length comes from Utf8CutLength with a limit of size - 1, keeping one byte of buf for
  // the terminator.
  size_t len = CutUtf8(source, static_cast<size_t>(size - 1));
  memcpy(buf, source.data(), len);
  buf[len] = 0;
  return static_cast<int>(len);
}

std::string TInifile::GetString(const char* key, std::string_view def, size_t maxBytes,
                                bool* notFound) {
  TIniKey* entry = (curSection != nullptr && key != nullptr) ? curSection->FindKey(key) : nullptr;
  if (notFound != nullptr) *notFound = entry == nullptr;
  std::string_view source = entry ? std::string_view(entry->value) : def;
  return std::string(source.substr(0, CutUtf8(source, maxBytes)));
}

bool TInifile::SetInt(const char* key, int value) { return SetStr(key, std::to_string(value)); }

bool TInifile::SetInt64(const char* key, int64_t value) {
  return SetStr(key, std::to_string(value));
}

int TInifile::GetInt(const char* key, int def) {
  int64_t value = GetInt64(key, def);
  // A stored value outside int saturates. Example: "5000000000" gives INT_MAX.
  return static_cast<int>(
      std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int64_t TInifile::GetInt64(const char* key, int64_t def) {
  TIniKey* entry = (curSection != nullptr && key != nullptr) ? curSection->FindKey(key) : nullptr;
  // Only a missing or empty value gives def; text without digits parses as 0.
  if (entry == nullptr || entry->value.empty()) return def;
  // Only the first 99 bytes of the value are parsed.
  return ParseLeadingInt64(std::string_view(entry->value).substr(0, 99));
}

bool TInifile::KeyToTop(const char* key) {
  if (curSection == nullptr || key == nullptr) return false;
  return curSection->KeyToTop(key);
}

}  // namespace trx
