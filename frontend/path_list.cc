#include "frontend/path_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "foundation/path_array.h"
#include "foundation/str_util.h"

namespace trx {
namespace {

// A path list larger than this is refused rather than read into memory.
constexpr int64_t kMaxPathListBytes = int64_t{1} << 30;

bool ReadWholeFile(const std::string& file, std::string* data) {
  int fd;
  do {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPathListBytes) {
    close(fd);
    return false;
  }
  data->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data->size()) {
    ssize_t got = read(fd, data->data() + done, data->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  // Fewer bytes than the file's size is a failed read.
  return done == data->size();
}

bool DecodeUtf16(std::string_view bytes, std::string* text) {
  if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
  }
  if (bytes.size() % 2 != 0) return false;
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return Utf16ToUtf8Strict(units, text);
}

}  // namespace

bool ReadPathList(const std::string& file, bool utf16, PathArray* paths) {
  std::string data;
  if (!ReadWholeFile(file, &data)) return false;
  std::string text;
  if (utf16) {
    if (!DecodeUtf16(data, &text)) return false;
  } else {
    std::string_view bytes(data);
    if (bytes.size() > 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text.assign(bytes);
  }
  // No path can hold a NUL: such a file is not a path list.
  if (text.find('\0') != std::string::npos) return false;

  int entries = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) {
      paths->AddPath(std::string_view(text).substr(pos, end - pos));
      ++entries;
    }
    pos = end + 1;
  }
  return entries > 0;
}

}  // namespace trx
