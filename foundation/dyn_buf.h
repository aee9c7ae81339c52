// DynBuf: a plain heap buffer with a capacity and a used count kept by its user.
// Not thread-safe. Movable, not copyable.
#pragma once

#include <cstddef>

namespace trx {

struct DynBuf {
  DynBuf() = default;
  ~DynBuf();  // Frees the buffer.
  DynBuf(DynBuf&& other) noexcept;
  DynBuf& operator=(DynBuf&& other) noexcept;
  DynBuf(const DynBuf&) = delete;
  DynBuf& operator=(const DynBuf&) = delete;

  // Frees the old buffer and resets capacity and used; for n > 0 allocates n bytes and zeroes
  // the first two and the last two (fewer when n < 2), so the buffer reads as an empty 8-bit or
  // UTF-16 string from either end. Returns true on success (always for n == 0); false when the
  // allocation fails, leaving data nullptr and capacity 0.
  [[nodiscard]] bool Alloc(size_t n);
  // Frees the buffer; data nullptr, capacity and used 0.
  void Free();

  char* data = nullptr;
  size_t capacity = 0;  // bytes allocated
  size_t used = 0;      // bytes in use, maintained by the user
};

}  // namespace trx
