// Content digests: the eight algorithms a run can verify with, their ids and names, and the
// streaming digest object the reader, the writer and the digest threads compute them with.
//
// Digests are kept as raw bytes in a fixed 64-byte area (the widest algorithm) and shown as
// lower-case hex. XXH64 and XXH3-128 are stored in their canonical big-endian form, so that
// the bytes read the same as the xxHash tools print them.
//
// Thread contract: the free functions are pure. A Digest is used by one thread at a time.
// Error contract: Init, Reset, Update, Final and SetEmpty return false when the library
// refuses (or the object is in the wrong state); nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/page_buf.h"

namespace trx {

// Algorithm ids, as stored in the digest object and in stored records.
inline constexpr int kDigestNone = 0;
inline constexpr int kDigestSha1 = 1;
inline constexpr int kDigestMd5 = 2;
inline constexpr int kDigestSha256 = 3;
inline constexpr int kDigestXxh64 = 4;
inline constexpr int kDigestXxh3 = 5;
inline constexpr int kDigestSha512 = 6;
inline constexpr int kDigestSha3_256 = 7;
inline constexpr int kDigestSha3_512 = 8;

// Bytes of the widest digest; every digest buffer has this size.
inline constexpr size_t kDigestMaxSize = 64;

// The algorithm a run uses, from its verify flags (VF_*): the first digest bit found in the
// order MD5, SHA-1, SHA-256, SHA-512, SHA3-256, SHA3-512, XXH3; XXH64 when none is set.
int DigestIdFromVerifyFlags(uint32_t verifyFlags);

// "sha1", "md5", ..., and "none" for an unknown id.
std::string_view DigestName(int id);
// "SHA1", "MD5", ..., and "NONE" for an unknown id.
std::string_view DigestUpperName(int id);
// Output bytes of the algorithm; 0 for an unknown id.
size_t DigestSize(int id);

// Lower-case hex of size bytes.
std::string DigestHex(const uint8_t* digest, size_t size);
// Decodes exactly size bytes from hex (upper or lower case) into out. False, leaving out
// unspecified, when hex is not 2 x size hex digits.
bool DigestFromHex(std::string_view hex, uint8_t* out, size_t size);

class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Switches to algorithm id and starts a fresh digest (the context of another algorithm is
  // freed). False for an unknown id or when the library cannot make the context; the object
  // then has no algorithm.
  [[nodiscard]] bool Init(int id);
  // Starts the same algorithm again, when anything was digested or finished since the last
  // start (a fresh context is left as it is). False when there is no algorithm.
  [[nodiscard]] bool Reset();
  // Adds length bytes. False after Final (until Reset) or without an algorithm.
  [[nodiscard]] bool Update(const void* data, size_t length);
  // Writes the digest (Size() bytes) to out. False when already finished or without an
  // algorithm.
  [[nodiscard]] bool Final(uint8_t* out);
  // Writes the digest of empty input of the current algorithm to out, as the library
  // computes it; the running digest is not touched.
  [[nodiscard]] bool SetEmpty(uint8_t* out) const;

  int Id() const { return algorithmId; }
  size_t Size() const { return DigestSize(algorithmId); }
  std::string_view Name() const { return DigestName(algorithmId); }

  // The object's result area (the caller decides what lands in it).
  uint8_t* Output() { return output; }
  const uint8_t* Output() const { return output; }
  // The whole-file digest's read buffer, grown as needed and kept between files.
  PageBuf& ReadBuf() { return readBuf; }

 private:
  struct Context;  // the library's state

  int algorithmId = kDigestNone;
  std::unique_ptr<Context> context;
  bool updated = false;
  bool finished = false;
  PageBuf readBuf;
  uint8_t output[kDigestMaxSize] = {};
};

}  // namespace trx
