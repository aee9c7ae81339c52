// Path-list files (/srcfile=, /srcfile_w=): one source path per line.
#pragma once

#include <string>

namespace trx {

class PathArray;

// Reads a path-list file and adds every non-empty line, unchanged, to paths.
// utf16: the file is UTF-16LE (an FF FE mark is skipped) and is converted to
// UTF-8; otherwise it holds bytes (an EF BB BF mark is skipped). Lines end at CR
// or LF. Returns false when the file cannot be opened or read completely, is
// not a regular file, holds a NUL or malformed UTF-16, or holds no path.
bool ReadPathList(const std::string& file, bool utf16, PathArray* paths);

}  // namespace trx
