// The text that describes a test-mode run (the built-in write and read benchmark), given as the
// run's first source:
//
//   w=size,dirs,files[,option[,loops]]   write dirs directories of files files of size bytes
//   r=[option[,loops]]                   read back what a write test left
//
// Items after "=" are separated by "," or " " (runs of them count as one). size is a sum or
// difference of terms, taken from left to right, each a decimal number with an optional unit:
// K, M, G, T, P or E (any case) shift it left by 10, 20, 30, 40, 50 or 60 bits ("1G+512M" is
// 1.5 GiB); "B" or "iB" may follow the unit, and "B" alone means bytes. dirs and files are
// decimal and above 0; option is hexadecimal (kTestOpt* bits); loops is decimal, and 0 or less
// means 1.
//
// The front end hands sources over as full paths, so the form is the last component of the
// text: "/home/me/w=1M,2,3" is "w=1M,2,3".
#pragma once

#include <cstdint>
#include <string_view>

namespace trx {

// Bits of the option word.
inline constexpr uint32_t kTestOptNoPattern = 0x1;      // file data is whatever the ring holds
inline constexpr uint32_t kTestOptBufferStart = 0x2;    // every piece from the ring's start
inline constexpr uint32_t kTestOptDeleteOnClose = 0x4;  // files and directories go when done

// The error line of a malformed text.
inline constexpr char kTestFormatError[] =
    "format err (w=file-size,n-dirs,n-files[,opt,loop] | r=[opt,loop])";

struct TestArgs {
  bool write = false;  // w=; otherwise r=
  int64_t size = 0;    // w=: bytes per file
  int32_t dirs = 0;    // w=: directories dname_0 ...
  int32_t files = 0;   // w=: files fname_0 ... in each
  uint32_t options = 0;
  int32_t loops = 1;  // at least 1
};

// The size rule above. Returns -1 when text is empty, holds anything else, or the value does
// not fit 63 bits; a result of 0 or below is left to the caller to refuse.
int64_t ParseTestSize(std::string_view text);

// Reads a test text (a full path whose last component holds the form). false when it is
// malformed: a letter other than w or r before "=", a size, directory or file count missing or
// not above 0, an item that is not a number of its kind, or items left over.
bool ParseTestArgs(std::string_view text, TestArgs* out);

}  // namespace trx
