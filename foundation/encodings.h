// Hex, Base64 and Base32 encodings and small byte/line helpers.
//
// Output buffers are the caller's; every encoder terminates its output, so out must hold the
// encoded length + 1 (hex: 2n + 1; Base64: 4 * ceil(n / 3) + 1; Base32: ceil(8n / 5) + 1).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trx {

// Lower-case hex ("0123456789abcdef") of length bytes; returns 2 * length (0 when length <= 0,
// with out = "").
int BinToHex(const void* bytes, int length, char* out);
int BinToHex(const void* bytes, int length, char16_t* out);

// Reads pairs of hex digits (either case) from the front of text into out. Stops at the end of
// text, at an odd trailing digit, at a non-hex character, or after max bytes. Returns the number
// of bytes written.
int HexToBin(const char* text, void* out, int max);

// Reads the hex text as a big-endian number and stores it little-endian: the first output byte is
// the value of the last two digits; a leading odd digit forms the last byte's low nibble. Reads
// textLen characters (-1: up to the terminator) and stops after max bytes (the leading digits
// beyond them are ignored). Returns the number of bytes written, or 0 when the text holds any
// non-hex character.
int HexToBinRev(const char* text, void* out, int max, int textLen = -1);

// Standard Base64 with "=" padding and without line breaks; returns the output length.
int ToBase64(const void* bytes, int length, char* out);
// Base64url without padding ("+" -> "-", "/" -> "_", output ends before the first "=").
int ToBase64Url(const void* bytes, int length, char* out);

// RFC 4648 Base32 ("A-Z2-7"), most significant bits first, a final partial group padded with zero
// bits, no "=" padding. Returns the output length.
int ToBase32(const void* bytes, int length, char* out);
// Decodes Base32 case-insensitively; "0" reads as "O" and "1" as "I". Stops at the end of text or
// after max bytes; leftover bits below eight are dropped. Returns the bytes written, or 0 when the
// text holds any other character ("8", "9", "=", ...).
int FromBase32(const char* text, void* out, int max);

// Reverses length bytes in place.
void ReverseBytes(void* buffer, size_t length);
// out[i] = a[i] ^ b[i] for length bytes; out may alias a or b.
void XorBytes(const void* a, const void* b, void* out, size_t length);

// Copies in to out turning every LF not preceded by CR into CR LF, never writing past
// out[outSize - 1], terminated; a CR LF pair that does not fit whole is left out. Returns the
// length written (0 and nothing written when outSize < 1).
int LfToCrLf(const char* in, char* out, int outSize);
std::string LfToCrLf(std::string_view in);

// Copies in to out without its CR and LF bytes (out may equal in); returns the length written.
int StripCrLf(const char* in, char* out);

}  // namespace trx
