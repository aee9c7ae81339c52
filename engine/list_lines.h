// Listing and per-file log lines: the entry-line kinds, the line formats and the run's listing
// buffer. Engine threads format lines into the buffer under its lock; the controller drains it
// (on ListNotify, on its status updates and when the run finishes) into the console and the
// per-file log.
//
// Lines are UTF-8 and end with CR LF (the console writer turns that into LF). Paths are shown in
// their escaped form (EscapeForDisplay) so that a name cannot forge a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/mutex.h"
#include "foundation/page_buf.h"

namespace trx {

// Entry-line kinds: a bit set passed with each entry line.
inline constexpr uint32_t LK_FILE = 0x1, LK_DIR = 0x2, LK_HARDLINK = 0x4, LK_LINK = 0x8,
                          LK_DELETE = 0x20, LK_ALERT = 0x10000, LK_RAW = 0x20000,
                          LK_BLANK = 0x40000, LK_VERIFYINFO = 0x80000, LK_HASH_UPPER = 0x100000,
                          LK_VERIFYOK = 0x200000, LK_SKIP = 0x400000;

// A digest shown in an entry line: the algorithm's name and its raw bytes (printed in lower-case
// hexadecimal).
struct ListDigest {
  std::string_view algo;
  const uint8_t* bytes = nullptr;
  size_t len = 0;
};

// Verify-result flags of VerifyLine: indentation and one label (tested in this order: 0x4, 0x1,
// 0x2, 0x80, 0x8, 0x10, 0x20, 0x40).
inline constexpr uint32_t VR_INFO = 0x1, VR_NOINFO = 0x2, VR_VERIFYOK = 0x4, VR_SIZENG = 0x8,
                          VR_VERIFYNG = 0x10, VR_READERR = 0x20, VR_INFOERR = 0x40,
                          VR_SYMLINK = 0x80, VR_INDENT1 = 0x100, VR_INDENT2 = 0x200,
                          VR_INDENT4 = 0x400;

// Room every line is sure to have, in bytes: 67584 characters of up to three bytes each, more
// than the longest line (a path of 32767 characters plus the information part).
inline constexpr size_t kListHeadroom = 3 * 67584;
// A shown path (or text) longer than this many bytes, after it is escaped, is
// cut at a character boundary and ends in "..." (only escapes can make a path that long), so
// every line stays inside the headroom.
inline constexpr size_t kListTextMax = 3 * 65536;

// Formats one entry line (ListLine's format) into out, which must hold kListHeadroom bytes.
// mtime is a file time (100 ns since 1601 UTC) or -1; size is -1 for none. Returns the length.
size_t FormatListLine(char* out, std::string_view pathOrText, uint32_t kind, int64_t mtime,
                      int64_t size, const ListDigest* digest);
// Formats one verify-result line into out (kListHeadroom bytes). text may be empty (none).
size_t FormatVerifyLine(char* out, std::string_view name, std::string_view text,
                        uint32_t resultFlags);

// The run's listing buffer ("listBuf" with "listBufLock"): commits 1 MiB, grows by 1 MiB up to
// 4 MiB. Exists only for runs with list output.
//
// Thread contract: Append from any engine thread; Drain from the controller's thread at any time
// (also while an engine thread waits for its ListNotify to be handled).
class ListBuf {
 public:
  static constexpr size_t kCommit = 1024 * 1024;
  static constexpr size_t kGrowStep = 1024 * 1024;
  static constexpr size_t kLimit = 4 * 1024 * 1024;

  // Called with the lock released when the buffer stays short of room; it should have the
  // controller drain the buffer and return once that is done (false when it could not).
  using NotifyFn = bool (*)(void* ctx);

  ListBuf() = default;
  ListBuf(const ListBuf&) = delete;
  ListBuf& operator=(const ListBuf&) = delete;

  // Reserves the range and commits the first 1 MiB. false when memory cannot be had.
  [[nodiscard]] bool Allocate();
  void Free();
  bool Exists() const;

  // Reserves kListHeadroom bytes behind the used part (growing, then asking notify to have the
  // buffer drained), formats the line with format(char* room) -> length and adds it. Returns
  // false when the line was dropped because the buffer stayed full.
  template <typename FormatFn>
  bool Append(NotifyFn notify, void* ctx, FormatFn&& format) {
    MutexLock lock(listBufLock);
    if (!ReserveRoom(notify, ctx)) return false;
    size_t len = format(listBuf.UsedEnd());
    listBuf.AddUsed(len);
    return true;
  }

  // Moves the buffered text to the end of *out and empties the buffer. Returns the bytes moved.
  size_t Drain(std::string* out);
  // Bytes waiting (for tests).
  size_t Used() const;
  size_t Committed() const;

 private:
  // Releases and retakes listBufLock around notify.
  bool ReserveRoom(NotifyFn notify, void* ctx) REQUIRES(listBufLock);
  bool HasRoom() const REQUIRES(listBufLock);

  mutable Mutex listBufLock;
  PageBuf listBuf GUARDED_BY(listBufLock);
};

}  // namespace trx
