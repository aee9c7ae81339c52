/*
 * Maps digest ids to names and byte sizes, converts digests to and from hex, and wraps one OpenSSL
 * EVP or xxHash state behind a single interface. A caller runs Init(id), then any number of Update
 * calls, then Final. Reset restarts the same algorithm on the context it already has, and Init
 * with a different id builds a new context. SetEmpty writes the digest of empty input without
 * touching the context. Unknown ids leave the object without a context, so Update and Final return
 * false until a successful Init.
 */
#include "engine/digest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>

#include "engine/engine.h"

namespace trx {
namespace {

// One row of kAlgorithms: the lower-case name, the upper-case name and the digest size in bytes.
struct AlgorithmRow {
  std::string_view name;
  std::string_view upperName;
  size_t size;
};

// Indexed by id; row 0 is every unknown id.
constexpr AlgorithmRow kAlgorithms[] = {
    {"none", "NONE", 0},      {"sha1", "SHA1", 20},         {"md5", "MD5", 16},
    {"sha256", "SHA256", 32}, {"xxhash", "XXHASH", 8},      {"xxh3", "XXH3", 16},
    {"sha512", "SHA512", 64}, {"sha3_256", "SHA3_256", 32}, {"sha3_512", "SHA3_512", 64},
};

const AlgorithmRow& RowOf(int id) {
  // Any id outside 1 to kDigestSha3_512 gets row 0, which is "none" with size 0.
  if (id < 1 || id > kDigestSha3_512) return kAlgorithms[0];
  return kAlgorithms[id];
}

// The OpenSSL algorithm of id; null for the xxHash ids and unknown ones.
const EVP_MD* EvpOf(int id) {
  switch (id) {
    case kDigestSha1: return EVP_sha1();
    case kDigestMd5: return EVP_md5();
    case kDigestSha256: return EVP_sha256();
    case kDigestSha512: return EVP_sha512();
    case kDigestSha3_256: return EVP_sha3_256();
    case kDigestSha3_512: return EVP_sha3_512();
    default: return nullptr;
  }
}

// The canonical form is big-endian, so the stored bytes do not depend on the host's byte order.
void StoreXxh64(XXH64_hash_t hash, uint8_t* out) {
  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, hash);
  std::memcpy(out, canonical.digest, sizeof(canonical.digest));
}

void StoreXxh128(XXH128_hash_t hash, uint8_t* out) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::memcpy(out, canonical.digest, sizeof(canonical.digest));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first bit set, in the order listed, wins. For example, VF_MD5 | VF_SHA256 gives kDigestMd5,
// and when none of the listed bits is set the result is kDigestXxh64.
int DigestIdFromVerifyFlags(uint32_t verifyFlags) {
  static constexpr struct {
    uint32_t bit;
    int id;
  } kOrder[] = {
      {VF_MD5, kDigestMd5},       {VF_SHA1, kDigestSha1},         {VF_SHA256, kDigestSha256},
      {VF_SHA512, kDigestSha512}, {VF_SHA3_256, kDigestSha3_256}, {VF_SHA3_512, kDigestSha3_512},
      {VF_XXH3, kDigestXxh3},
  };
  for (const auto& row : kOrder) {
    if ((verifyFlags & row.bit) != 0) return row.id;
  }
  return kDigestXxh64;
}

std::string_view DigestName(int id) { return RowOf(id).name; }
std::string_view DigestUpperName(int id) { return RowOf(id).upperName; }
size_t DigestSize(int id) { return RowOf(id).size; }

// Each byte becomes two lower-case characters, high nibble first; for example, 0xA5 becomes "a5".
std::string DigestHex(const uint8_t* digest, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

// The input must be exactly 2 * size characters of either case. When a bad character is found, the
// bytes before it are already written to out.
bool DigestFromHex(std::string_view hex, uint8_t* out, size_t size) {
  if (hex.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    int high = HexValue(hex[2 * i]);
    int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// One of the three library states, made for the current algorithm.
struct Digest::Context {
  // Only the state that matches the algorithm is created and the others stay null; the destructor
  // frees all three.
  EVP_MD_CTX* evp = nullptr;
  XXH64_state_t* xxh64 = nullptr;
  XXH3_state_t* xxh3 = nullptr;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    EVP_MD_CTX_free(evp);
    XXH64_freeState(xxh64);
    XXH3_freeState(xxh3);
  }

  // Starts a digest of id on this context.
  bool Start(int id) {
    // Start fails when the state this algorithm needs was never allocated.
    if (const EVP_MD* md = EvpOf(id)) {
      return evp != nullptr && EVP_DigestInit_ex(evp, md, nullptr) == 1;
    }
    if (id == kDigestXxh64) return xxh64 != nullptr && XXH64_reset(xxh64, 0) == XXH_OK;
    if (id == kDigestXxh3) return xxh3 != nullptr && XXH3_128bits_reset(xxh3) == XXH_OK;
    return false;
  }
};

Digest::Digest() = default;
Digest::~Digest() = default;

bool Digest::Init(int id) {
  // For an unknown id the object drops its context and falls back to kDigestNone.
  if (id < 1 || id > kDigestSha3_512) {
    context.reset();
    algorithmId = kDigestNone;
    return false;
  }
  // A context holds only one kind of state, so a new one is built whenever the algorithm changes;
  // the same id reuses the existing one.
  if (context == nullptr || id != algorithmId) {
    auto fresh = std::make_unique<Context>();
    if (EvpOf(id) != nullptr) {
      fresh->evp = EVP_MD_CTX_new();
    } else if (id == kDigestXxh64) {
      fresh->xxh64 = XXH64_createState();
    } else {
      fresh->xxh3 = XXH3_createState();
    }
    context = std::move(fresh);
  }
  algorithmId = id;
  updated = false;
  finished = false;
  // A failed start, including a state that could not be allocated, leaves the object with no
  // context.
  if (!context->Start(id)) {
    context.reset();
    algorithmId = kDigestNone;
    return false;
  }
  return true;
}

bool Digest::Reset() {
  if (context == nullptr) return false;
  // A context that has been neither updated nor finished is still freshly started, so there is
  // nothing to redo.
  if (!updated && !finished) return true;
  updated = false;
  finished = false;
  return context->Start(algorithmId);
}

bool Digest::Update(const void* data, size_t length) {
  if (context == nullptr || finished) return false;
  updated = true;
  // A zero length marks the digest as updated but skips the library call.
  if (length == 0) return true;
  if (context->evp != nullptr) return EVP_DigestUpdate(context->evp, data, length) == 1;
  if (context->xxh64 != nullptr) return XXH64_update(context->xxh64, data, length) == XXH_OK;
  // With neither evp nor xxh64 present, the context holds the xxh3 state.
  return XXH3_128bits_update(context->xxh3, data, length) == XXH_OK;
}

bool Digest::Final(uint8_t* out) {
  if (context == nullptr || finished) return false;
  // finished is set before the library call, so even a failed Final needs Reset or Init before the
  // digest can be used again.
  finished = true;
  if (context->evp != nullptr) {
    unsigned int written = 0;
    // Success also requires that written equals Size(), for example 32 for sha256.
    return EVP_DigestFinal_ex(context->evp, out, &written) == 1 && written == Size();
  }
  if (context->xxh64 != nullptr) {
    StoreXxh64(XXH64_digest(context->xxh64), out);
    return true;
  }
  StoreXxh128(XXH3_128bits_digest(context->xxh3), out);
  return true;
}

// This depends only on algorithmId; with kDigestNone no branch matches and it returns false.
bool Digest::SetEmpty(uint8_t* out) const {
  if (const EVP_MD* md = EvpOf(algorithmId)) {
    unsigned int written = 0;
    return EVP_Digest("", 0, out, &written, md, nullptr) == 1 && written == Size();
  }
  if (algorithmId == kDigestXxh64) {
    StoreXxh64(XXH64(nullptr, 0, 0), out);
    return true;
  }
  if (algorithmId == kDigestXxh3) {
    StoreXxh128(XXH3_128bits(nullptr, 0), out);
    return true;
  }
  return false;
}

}  // namespace trx
