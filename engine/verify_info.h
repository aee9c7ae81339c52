// The verify information: one ASCII record that verification leaves on each destination file
// (in its extended attribute "user.tx_verify"), saying when the file was verified, the source's
// modification time and size it was verified against, and the digest. Later runs show it and
// check the file against it.
//
//   {done=20240501-093000(0x1da9b...), ftime=20240430-120000(0x1da9a...), size=1234, xxh3=<hex>}
//   {error=...(0x...), ftime=...(0x...), size=1234, xxh3(src=<hex>, dst=<hex>)}
//
// Calendar times are local; the values in parentheses are the raw file times (100 ns since
// 1601 UTC) in lower-case hex. Only "done" records can be read back (ParseVerifyInfo).
//
// Thread contract: re-entrant; fs is thread-safe.
// Error contract: the file functions return false with *err; a file system that cannot hold
// user extended attributes fails with ErrClass::kNotSupported, which the caller reports once
// per run rather than per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/digest.h"
#include "engine/file_sys.h"

namespace trx {

inline constexpr char kVerifyInfoAttr[] = "user.tx_verify";
// Bytes of a record that are read and parsed; longer ones do not parse.
inline constexpr size_t kVerifyInfoMax = 512;

// The record of one verified file. done: the digests matched (status "done", the expected
// digest); otherwise status "error" with both digests. now and mtime are file times; the
// digests are DigestSize(algorithm) bytes (actual is only read for an error record).
std::string FormatVerifyInfo(bool done, int64_t now, int64_t mtime, int64_t size, int algorithm,
                             const uint8_t* expected, const uint8_t* actual);

// What a record says.
struct VerifyInfo {
  int64_t doneTime = 0;  // when it was verified (file time); 0 when the record does not say
  int64_t mtime = 0;     // the source's modification time; 0 when the record does not say
  int64_t size = -1;     // -1 when the record does not say
  int algorithm = kDigestNone;
  uint8_t digest[kDigestMaxSize] = {};
};

// Reads a record: at most kVerifyInfoMax bytes, between "{" and "}", items separated by ",".
// Known items are "done=" and "ftime=" (a hex file time after "0x"), "size=" (decimal) and one
// digest item ("xxh3=", "xxhash=", "sha1=", "sha256=", "sha512=", "sha3_256=", "sha3_512=",
// with exactly the algorithm's hex); others are skipped. Valid only with a digest item, so
// "error" records and "md5" records do not parse. False on anything malformed.
bool ParseVerifyInfo(std::string_view text, VerifyInfo* out);

// Stores record on the regular file name in dir (never through a symlink). A read-only file is
// made writable for the moment and put back; its modification time is kept.
[[nodiscard]] bool WriteVerifyInfo(FileSys* fs, const DirHandle& dir, std::string_view name,
                                   std::string_view record, SysErr* err);
// The same through file, already open (any access); before holds its mode and times.
[[nodiscard]] bool WriteVerifyInfoOn(FileSys* fs, const FileHandle& file, const EntryInfo& before,
                                     std::string_view record, SysErr* err);
// Reads the record of name in dir, cut to kVerifyInfoMax bytes. None stored: false with
// ErrClass::kNotFound.
[[nodiscard]] bool ReadVerifyInfo(FileSys* fs, const DirHandle& dir, std::string_view name,
                                  std::string* record, SysErr* err);

}  // namespace trx
