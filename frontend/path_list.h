// Path-list files (/srcfile=, /srcfile_w=): one source path per line.
#pragma once

#include <string>

namespace trx {

class PathArray;

// Reads a path-list file and adds every line that is not blank, unchanged, to paths.
// The encoding follows a byte-order mark: EF BB BF UTF-8, FF FE UTF-16LE, FE FF UTF-16BE
// (UTF-16 is converted to UTF-8). Without a mark, utf16 reads UTF-16LE and otherwise the
// bytes are taken as they are. Lines end at CR or LF; lines of only blanks and tabs are
// skipped. Only a regular file is read, and opening never waits (a fifo is refused at once).
// Returns false with a short reason in *whyNot ("not a regular file", the system's text and code
// of a failed open or read as "Permission denied 13", "odd length for UTF-16", "malformed
// UTF-16", "holds a NUL byte", "holds no path", ...) when the file cannot be used; paths is
// then left as it was.
bool ReadPathList(const std::string& file, bool utf16, PathArray* paths, std::string* whyNot);

}  // namespace trx
