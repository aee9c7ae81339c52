#include "frontend/path_list.h"

#include <string_view>
#include <vector>

#include "foundation/path_array.h"
#include "foundation/sys_file.h"
#include "foundation/text_conv.h"

namespace trx {
namespace {

// A path list larger than this is refused rather than read into memory.
constexpr size_t kMaxPathListBytes = size_t{1} << 30;

// Reads the list whole; a fifo does not make it wait for a writer that never comes.
bool ReadListFile(const std::string& file, std::string* data, std::string* whyNot) {
  WholeFileResult read = ReadWholeFile(file, kMaxPathListBytes, data);
  switch (read.fault) {
    case WholeFileFault::kNone:
      if (data->size() >= read.sizeAtStart) return true;
      *whyNot = "shorter than its size";
      break;
    case WholeFileFault::kSystem:
      *whyNot = SysErrText(read.err) + " " + std::to_string(read.err.code);
      break;
    case WholeFileFault::kNotRegular: *whyNot = "not a regular file"; break;
    case WholeFileFault::kTooLarge: *whyNot = "larger than 1 GiB"; break;
  }
  return false;
}

enum class Encoding { kBytes, kUtf16Le, kUtf16Be };

// Takes a byte-order mark off bytes and says what the rest is.
Encoding TakeMark(std::string_view* bytes, bool utf16) {
  const auto startsWith = [&](std::string_view mark) {
    return bytes->substr(0, mark.size()) == mark;
  };
  if (startsWith("\xEF\xBB\xBF")) {
    bytes->remove_prefix(3);
    return Encoding::kBytes;
  }
  if (startsWith("\xFF\xFE")) {
    bytes->remove_prefix(2);
    return Encoding::kUtf16Le;
  }
  if (startsWith("\xFE\xFF")) {
    bytes->remove_prefix(2);
    return Encoding::kUtf16Be;
  }
  return utf16 ? Encoding::kUtf16Le : Encoding::kBytes;
}

bool DecodeUtf16(std::string_view bytes, bool bigEndian, std::string* text, std::string* whyNot) {
  if (bytes.size() % 2 != 0) {
    *whyNot = "odd length for UTF-16";
    return false;
  }
  const size_t high = bigEndian ? 0 : 1;
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 1 - high]) |
                                     (static_cast<unsigned char>(bytes[2 * i + high]) << 8));
  }
  if (!Utf16ToUtf8Strict(units, text)) {
    *whyNot = "malformed UTF-16";
    return false;
  }
  return true;
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\v\f") == std::string_view::npos;
}

}  // namespace

bool ReadPathList(const std::string& file, bool utf16, PathArray* paths, std::string* whyNot) {
  std::string data;
  if (!ReadListFile(file, &data, whyNot)) return false;
  std::string_view bytes(data);
  const Encoding encoding = TakeMark(&bytes, utf16);
  std::string text;
  if (encoding == Encoding::kBytes) {
    text.assign(bytes);
  } else if (!DecodeUtf16(bytes, encoding == Encoding::kUtf16Be, &text, whyNot)) {
    return false;
  }
  // No path can hold a NUL: such a file is not a path list.
  if (text.find('\0') != std::string::npos) {
    *whyNot = "holds a NUL byte";
    return false;
  }
  // Blank lines are skipped: a source made of blanks would name an entry of the working
  // directory nobody meant.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    if (!IsBlankLine(line)) lines.push_back(line);
    pos = end + 1;
  }
  if (lines.empty()) {
    *whyNot = "holds no path";
    return false;
  }
  for (std::string_view line : lines) paths->AddPath(line);
  return true;
}

}  // namespace trx
