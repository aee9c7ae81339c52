#include "engine/list_lines.h"

#include <cassert>
#include <cstring>

#include "foundation/file_time.h"
#include "foundation/text_conv.h"

namespace trx {
namespace {

constexpr size_t kDigestMax = 64;       // the longest digest (SHA-512, SHA3-512)
constexpr size_t kAlgoMax = 32;         // longest algorithm name shown
constexpr size_t kVerifyTextMax = 511;  // characters of a verify-result stream text
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends bytes to a line being formatted in a buffer known to be large enough.
class LineOut {
 public:
  explicit LineOut(char* out) : start(out), pos(out) {}
  void Put(std::string_view text) {
    memcpy(pos, text.data(), text.size());
    pos += text.size();
  }
  void Put(char c) { *pos++ = c; }
  size_t Length() const { return static_cast<size_t>(pos - start); }

  // text in its shown form (EscapeForDisplay); cut at a character boundary (marked "..." when
  // marked is set) once the shown form would pass maxBytes or maxChars characters.
  void PutEscaped(std::string_view text, size_t maxBytes, size_t maxChars = SIZE_MAX,
                  bool marked = true) {
    char* begin = pos;
    size_t chars = 0;
    size_t i = 0;
    while (i < text.size()) {
      const ShownChar c = NextShownChar(text, i);
      size_t shown = c.escaped ? 4 * c.length : c.length;
      if (static_cast<size_t>(pos - begin) + shown > maxBytes || chars == maxChars) {
        if (marked) Put("...");
        return;
      }
      if (c.escaped) {
        for (size_t k = 0; k < c.length; ++k) {
          unsigned char byte = static_cast<unsigned char>(text[i + k]);
          Put('\\');
          Put('x');
          Put(kHexUpper[byte >> 4]);
          Put(kHexUpper[byte & 0xF]);
        }
      } else {
        Put(text.substr(i, c.length));
      }
      i += c.length;
      ++chars;
    }
  }

 private:
  char* start;
  char* pos;
};

void PutGroupedSize(LineOut* out, int64_t size) {
  char digits[32];
  int n = 0;
  uint64_t v = static_cast<uint64_t>(size);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n - 1; i >= 0; --i) {
    out->Put(digits[i]);
    if (i > 0 && i % 3 == 0) out->Put(',');
  }
}

void PutTime(LineOut* out, int64_t fileTime) {
  LocalTime t{};
  FileTimeToLocal(fileTime, &t);  // an impossible time shows as zeros
  char text[40];
  int n = snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
  out->Put(std::string_view(text, static_cast<size_t>(n)));
}

void PutDigest(LineOut* out, const ListDigest& digest, bool upper) {
  std::string_view algo = digest.algo.substr(0, kAlgoMax);
  for (char c : algo) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The name is the engine's own, but never let it break the line.
    out->Put(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  }
  out->Put('=');
  size_t len = digest.bytes != nullptr ? std::min(digest.len, kDigestMax) : 0;
  for (size_t i = 0; i < len; ++i) {
    out->Put(kHex[digest.bytes[i] >> 4]);
    out->Put(kHex[digest.bytes[i] & 0xF]);
  }
}

}  // namespace

size_t FormatListLine(char* buf, std::string_view pathOrText, uint32_t kind, int64_t mtime,
                      int64_t size, const ListDigest* digest) {
  LineOut out(buf);
  if ((kind & LK_RAW) != 0) {
    // Raw texts (error lines) come formatted and escaped already.
    std::string_view text = pathOrText.substr(0, kListTextMax);
    out.Put(text);
    if (text.size() < pathOrText.size()) out.Put("...");
    out.Put("\r\n");
    return out.Length();
  }
  // Links and hard links have no data of their own to show.
  if ((kind & (LK_HARDLINK | LK_LINK)) != 0) {
    size = -1;
    digest = nullptr;
  }

  std::string_view marker = (kind & LK_BLANK) != 0      ? " "
                            : (kind & LK_DELETE) != 0   ? "-"
                            : (kind & LK_VERIFYOK) != 0 ? " VerifyOK"
                            : (kind & LK_SKIP) != 0     ? " Skip"
                                                        : "+";
  bool endsInSlash = !pathOrText.empty() && pathOrText.back() == '/';
  std::string_view dirMark = endsInSlash ? "" : "/";
  out.Put(marker);
  out.Put(' ');
  // Paths are shown whole from "/": no long-path prefix to skip, and no UNC form whose
  // leading backslash would need doubling ("\" is an ordinary name byte here).
  out.PutEscaped(pathOrText, kListTextMax);
  if ((kind & LK_DIR) != 0 && (kind & LK_LINK) != 0) {
    out.Put(dirMark);
    out.Put(" ->");
  } else if ((kind & LK_DIR) != 0) {
    out.Put(dirMark);
  } else if ((kind & LK_LINK) != 0) {
    out.Put(" ->");
  } else if ((kind & LK_HARDLINK) != 0) {
    out.Put(" =>");
  } else if ((kind & LK_ALERT) != 0) {
    out.Put(" !!");
  }

  if (mtime >= 0 || size >= 0 || digest != nullptr) {
    out.Put("   <");
    bool any = false;
    if (mtime >= 0) {
      PutTime(&out, mtime);
      any = true;
    }
    if (size >= 0) {
      if (any) out.Put(' ');
      PutGroupedSize(&out, size);
      any = true;
    }
    if (digest != nullptr) {
      if (any) out.Put(' ');
      PutDigest(&out, *digest, (kind & LK_HASH_UPPER) != 0);
    }
    out.Put('>');
  }
  out.Put("\r\n");
  assert(out.Length() <= kListHeadroom);
  return out.Length();
}

size_t FormatVerifyLine(char* buf, std::string_view name, std::string_view text,
                        uint32_t resultFlags) {
  LineOut out(buf);
  if ((resultFlags & (VR_INDENT1 | VR_INDENT2 | VR_INDENT4)) != 0) out.Put(' ');
  if ((resultFlags & (VR_INDENT2 | VR_INDENT4)) != 0) out.Put(' ');
  if ((resultFlags & VR_INDENT4) != 0) out.Put("  ");
  std::string_view label = (resultFlags & VR_VERIFYOK) != 0   ? "VerifyOK: "
                           : (resultFlags & VR_INFO) != 0     ? "Info: "
                           : (resultFlags & VR_NOINFO) != 0   ? "NoInfo: "
                           : (resultFlags & VR_SYMLINK) != 0  ? "Symlink/etc: "
                           : (resultFlags & VR_SIZENG) != 0   ? "SizeNG: "
                           : (resultFlags & VR_VERIFYNG) != 0 ? "VerifyNG: "
                           : (resultFlags & VR_READERR) != 0  ? "ReadErr: "
                           : (resultFlags & VR_INFOERR) != 0  ? "InfoErr: "
                                                              : "";
  out.Put(label);
  // Room for the name: the line's headroom less the label, the indentation and the text.
  out.PutEscaped(name, kListTextMax - 4 * kVerifyTextMax - 64);
  if (!text.empty()) {
    out.Put(" : ");
    // The stream text comes from the file: its control bytes are escaped too.
    out.PutEscaped(text, 4 * kVerifyTextMax, kVerifyTextMax, false);
    out.Put("\r\n");
  } else {
    out.Put(":\r\n");
  }
  assert(out.Length() <= kListHeadroom);
  return out.Length();
}

// ---------------------------------------------------------------------------------------------

bool ListBuf::Allocate() {
  MutexLock lock(listBufLock);
  return listBuf.Reserve(kCommit, kLimit);
}

void ListBuf::Free() {
  MutexLock lock(listBufLock);
  listBuf.Release();
}

bool ListBuf::Exists() const {
  MutexLock lock(listBufLock);
  return listBuf.Base() != nullptr;
}

bool ListBuf::HasRoom() const {
  return listBuf.Base() != nullptr && listBuf.Committed() - listBuf.Used() >= kListHeadroom;
}

bool ListBuf::ReserveRoom(NotifyFn notify, void* ctx) {
  if (listBuf.Base() == nullptr) return false;
  if (HasRoom()) return true;
  if (listBuf.Committed() + kGrowStep <= listBuf.Limit() && listBuf.Commit(kGrowStep) &&
      HasRoom()) {
    return true;
  }
  if (notify != nullptr) {
    // The controller drains under the lock, so it must be free while it does.
    listBufLock.Unlock();
    (void)notify(ctx);
    listBufLock.Lock();
  }
  // Still full (nobody drained): the line is dropped rather than the thread blocked.
  return HasRoom();
}

size_t ListBuf::Drain(std::string* out) {
  MutexLock lock(listBufLock);
  size_t n = listBuf.Used();
  if (n == 0) return 0;
  out->append(listBuf.Base(), n);
  listBuf.SetUsed(0);
  return n;
}

size_t ListBuf::Used() const {
  MutexLock lock(listBufLock);
  return listBuf.Used();
}

size_t ListBuf::Committed() const {
  MutexLock lock(listBufLock);
  return listBuf.Committed();
}

}  // namespace trx
