/*
 * Formats, parses, writes and reads the verify record kept as a file attribute. FormatVerifyInfo
 * renders a braced, comma-separated record of times, size and digest; ParseVerifyInfo reads back
 * the items it knows, taking times from their hex form. WriteVerifyInfoOn makes the file writable
 * for the attribute write when needed, then puts back its mode and modification time;
 * ReadVerifyInfo cuts what it returns to kVerifyInfoMax.
 */
#include "engine/verify_info.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/file_time.h"

namespace trx {
namespace {

// Largest value a file's attribute can hold on Linux: a longer record is read whole and cut.
constexpr size_t kXattrValueMax = 65536;

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The hex number after "0x" in item ("20240501-093000(0x1da9b...)").
bool ParseHexTime(std::string_view item, int64_t* out) {
  // Takes the hex digits after the first "0x" up to the first non-hex character; none fails, and a
  // 17th digit fails rather than overflow 64 bits. "(0x1f)" gives 31.
  size_t at = item.find("0x");
  if (at == std::string_view::npos) return false;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = at + 2; i < item.size(); ++i, ++digits) {
    char c = item[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) break;
    if (digits == 16) return false;
    value = value << 4 | static_cast<uint64_t>(v);
  }
  if (digits == 0) return false;
  *out = static_cast<int64_t>(value);
  return true;
}

bool ParseDecimal(std::string_view text, int64_t* out) {
  // At most 18 digits keeps value * 10 + digit within int64_t; an empty text, a sign or a space
  // fails.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

struct DigestItem {
  std::string_view prefix;
  int id;
};
constexpr DigestItem kDigestItems[] = {
    {"xxh3=", kDigestXxh3},         {"xxhash=", kDigestXxh64},  {"sha1=", kDigestSha1},
    {"sha256=", kDigestSha256},     {"sha512=", kDigestSha512}, {"sha3_256=", kDigestSha3_256},
    {"sha3_512=", kDigestSha3_512},
};

}  // namespace

std::string FormatVerifyInfo(bool done, int64_t now, int64_t mtime, int64_t size, int algorithm,
                             const uint8_t* expected, const uint8_t* actual) {
  LocalTime nowLocal{};
  LocalTime mtimeLocal{};
  (void)FileTimeToLocal(now, &nowLocal);
  (void)FileTimeToLocal(mtime, &mtimeLocal);
  // The buffer holds everything up to the digest name; the hex digests are appended as std::string
  // afterwards, so their length never presses on it.
  char head[1024];
  std::snprintf(head, sizeof head,
                "{%s=%04d%02d%02d-%02d%02d%02d(0x%" PRIx64
                "), ftime=%04d%02d%02d-%02d%02d%02d(0x%" PRIx64 "), size=%" PRId64 ", %s",
                done ? "done" : "error", nowLocal.year, nowLocal.month, nowLocal.day, nowLocal.hour,
                nowLocal.minute, nowLocal.second, static_cast<uint64_t>(now), mtimeLocal.year,
                mtimeLocal.month, mtimeLocal.day, mtimeLocal.hour, mtimeLocal.minute,
                mtimeLocal.second, static_cast<uint64_t>(mtime), size,
                std::string(DigestName(algorithm)).c_str());
  std::string record = head;
  size_t digestSize = DigestSize(algorithm);
  // A done record carries one digest, name=hex; an error record carries both, as name(src=hex,
  // dst=hex).
  if (done) {
    record += "=" + DigestHex(expected, digestSize);
  } else {
    record +=
        "(src=" + DigestHex(expected, digestSize) + ", dst=" + DigestHex(actual, digestSize) + ")";
  }
  record += "}";
  return record;
}

bool ParseVerifyInfo(std::string_view text, VerifyInfo* out) {
  // Records outside 2..kVerifyInfoMax bytes, or not wrapped in braces, are refused before any item
  // is looked at.
  if (text.size() < 2 || text.size() > kVerifyInfoMax || text.front() != '{' ||
      text.back() != '}') {
    return false;
  }
  VerifyInfo info;
  bool haveDigest = false;
  std::string_view rest = text.substr(1, text.size() - 2);
  // Items split at each comma and lose leading spaces; unknown items are skipped, a known item
  // that fails to parse rejects the record, and a later digest item overwrites an earlier one.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = TrimLeft(rest.substr(0, comma));
    if (item.starts_with("done=")) {
      if (!ParseHexTime(item, &info.doneTime)) return false;
    } else if (item.starts_with("ftime=")) {
      if (!ParseHexTime(item, &info.mtime)) return false;
    } else if (item.starts_with("size=")) {
      if (!ParseDecimal(item.substr(5), &info.size)) return false;
    } else {
      for (const DigestItem& d : kDigestItems) {
        if (!item.starts_with(d.prefix)) continue;
        if (!DigestFromHex(item.substr(d.prefix.size()), info.digest, DigestSize(d.id))) {
          return false;
        }
        info.algorithm = d.id;
        haveDigest = true;
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Times and size are optional and keep VerifyInfo's defaults; only a digest is required.
  if (!haveDigest) return false;
  *out = info;
  return true;
}

bool WriteVerifyInfo(FileSys* fs, const DirHandle& dir, std::string_view name,
                     std::string_view record, SysErr* err) {
  FileHandle file;
  EntryInfo before;
  OpenOpts opts;
  opts.info = &before;
  if (!fs->OpenFile(dir, name, opts, &file, err)) return false;
  return WriteVerifyInfoOn(fs, file, before, record, err);
}

bool WriteVerifyInfoOn(FileSys* fs, const FileHandle& file, const EntryInfo& before,
                       std::string_view record, SysErr* err) {
  // Writing an attribute needs write permission on the file, as writing its data does.
  bool madeWritable = false;
  // Owner write bit 0200 is added only when missing and taken away again after the write, whether
  // or not the write worked; if SetMode fails, the write is tried anyway.
  if ((before.mode & 0200) == 0) {
    madeWritable = fs->SetMode(file, (before.mode | 0200) & kModePermMask, nullptr);
  }
  bool written = fs->WriteXattr(file, kVerifyInfoAttr, record, err);
  if (madeWritable) (void)fs->SetMode(file, before.mode & kModePermMask, nullptr);
  if (!written) return false;
  // Some file systems move the modification time with an attribute change; the copy keeps
  // the source's.
  EntryInfo after;
  // Only the write time is put back; a failed stat leaves the time as it is.
  if (fs->StatHandle(file, &after, nullptr) &&
      (after.writeTime != before.writeTime || after.writeTimeNs != before.writeTimeNs)) {
    FileTimes times;
    times.writeTime = before.writeTime;
    times.writeTimeNs = before.writeTimeNs;
    (void)fs->SetTimes(file, times, nullptr);
  }
  return true;
}

bool ReadVerifyInfo(FileSys* fs, const DirHandle& dir, std::string_view name, std::string* record,
                    SysErr* err) {
  FileHandle file;
  if (!fs->OpenFile(dir, name, OpenOpts(), &file, err)) return false;
  // kXattrValueMax lets the whole attribute be read, even one longer than a record may be, before
  // the cut.
  if (!fs->ReadXattr(file, kVerifyInfoAttr, kXattrValueMax, record, err)) return false;
  if (record->size() > kVerifyInfoMax) record->resize(kVerifyInfoMax);
  return true;
}

}  // namespace trx
