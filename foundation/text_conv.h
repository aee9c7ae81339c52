// Conversions between UTF-16 (char16_t) and UTF-8 (char), UTF-8 checks and cuts, and the
// escaping of names for display.
//
// Working text on Linux is UTF-8; UTF-16 appears only where it crosses a boundary (UTF-16 path
// lists, the Win32 layer). The "system code page" of the A/W pairs is UTF-8 here: the program
// never depends on the locale or iconv.
//
// Bounded conversions take (source, destination, destination size in destination units):
//   - they return the length written, without the terminator;
//   - with dst == nullptr they return the size needed, including the terminator;
//   - the destination is always terminated when dstSize >= 1 (dstSize 1 yields "");
//     dstSize < 1 with a destination writes nothing and returns 0;
//   - when the text does not fit, the result is the longest prefix of whole characters that fits
//     in dstSize - 1 units: a UTF-16 cut never ends in a lone high surrogate and a UTF-8 cut
//     never ends inside a multi-byte sequence;
//   - a null source counts as empty text;
//   - ill-formed input (a lone surrogate, an invalid UTF-8 byte) becomes U+FFFD per bad unit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace trx {

int WtoU8(const char16_t* src, char* dst, int dstSize);
// srcLen: bytes of src to convert (embedded NULs included), -1 for terminated text.
int U8toW(const char* src, char16_t* dst, int dstSize, int srcLen = -1);
int AtoW(const char* src, char16_t* dst, int dstSize);
int WtoA(const char16_t* src, char* dst, int dstSize);

// Allocating conversions: a terminated copy owned by the caller. nullptr when the source is null
// or the result would be longer than 2^31 - 2 units.
std::unique_ptr<char[]> WtoU8Alloc(const char16_t* src);
std::unique_ptr<char16_t[]> U8toWAlloc(const char* src);
std::unique_ptr<char16_t[]> AtoWAlloc(const char* src);
std::unique_ptr<char[]> WtoAAlloc(const char16_t* src);

// Temporary results: each kind keeps a process-wide ring of 8 heap slots. A result stays valid
// until 8 further calls of the same kind (from any thread) have reused its slot, so copy it before
// keeping or handing it on. Thread-safe; never nullptr (an empty text when the conversion fails).
const char* WtoU8Temp(const char16_t* src);
const char16_t* U8toWTemp(const char* src);

// Strict conversion of a whole UTF-16 text. Returns false (and leaves *out empty) when the text
// holds a lone surrogate; true with *out replaced by the UTF-8 form otherwise.
[[nodiscard]] bool Utf16ToUtf8Strict(std::u16string_view in, std::string* out);

// True when text[0..len) consists of well-formed sequences of one to four bytes: 0x00-0x7F alone,
// leads 0xC0-0xDF / 0xE0-0xEF / 0xF0-0xF7 followed by 1 / 2 / 3 bytes of 0x80-0xBF. Overlong
// forms and encoded surrogates are accepted; leads 0xF8-0xFF and cut sequences are not.
bool IsUtf8(const char* text, size_t len);

// Length of the longest prefix of text[0..len) that has at most max bytes and does not end inside
// a multi-byte sequence (a byte that starts no well-formed sequence counts as one character).
size_t Utf8CutLength(const char* text, size_t len, size_t max);

// Length of the longest prefix of text[0..len) with at most max units that does not end in a
// high surrogate (the surrogate rule of UTF-16 cuts).
size_t Utf16CutLength(const char16_t* text, size_t len, size_t max);

// The length of the well-formed UTF-8 sequence at text[pos] (the ranges of Unicode's table of
// well-formed byte sequences: no overlong forms, surrogates or code points past U+10FFFF; 1 for
// an ASCII byte), or 0 when the byte there does not begin one. REQUIRES: pos < text.size().
size_t Utf8WellFormedLength(std::string_view text, size_t pos);

// Length in units of a terminated UTF-16 text (0 for nullptr).
size_t U16Length(const char16_t* text);

// Allocating copy of at most length units of text (-1: up to its terminator), terminated; a high
// surrogate left at the end of the copy is dropped. nullptr when text is null.
std::unique_ptr<char16_t[]> DupW(const char16_t* text, int length = -1);

// One character of a name as it is shown: `length` bytes of the text, written as they are or,
// when `escaped`, as "\xHH" per byte (upper-case hex, "\x0A"). Escaped are the control bytes
// 0x00-0x1F and 0x7F (they could forge a line), the backslash itself (so an escape in the output
// always means an escaped byte), every byte that is not part of well-formed UTF-8 (one byte at a
// time) and the bidirectional controls U+200E, U+200F, U+202A-U+202E and U+2066-U+2069 (they
// could reorder what a reader sees).
struct ShownChar {
  size_t length;
  bool escaped;
};
// The character starting at text[pos]. REQUIRES: pos < text.size().
ShownChar NextShownChar(std::string_view text, size_t pos);

// The whole text in its shown form (NextShownChar). Used for every path and name shown on the
// console and in the logs, so that a name can neither forge a line nor be mistaken for another.
std::string EscapeForDisplay(std::string_view text);

}  // namespace trx
