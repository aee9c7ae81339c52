/*
 * Implements DynBuf's ownership: the move operations hand the pointer over and leave the source
 * empty, and Alloc always starts from a freed buffer.
 */
#include "foundation/dyn_buf.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace trx {

DynBuf::~DynBuf() { Free(); }

// Delegates to move assignment; its Free on the still-null data is harmless because
// std::free(nullptr) does nothing.
DynBuf::DynBuf(DynBuf&& other) noexcept { *this = std::move(other); }

DynBuf& DynBuf::operator=(DynBuf&& other) noexcept {
  // A self-move must return here, since Free would otherwise release the buffer being kept.
  if (this == &other) return *this;
  Free();
  data = std::exchange(other.data, nullptr);
  capacity = std::exchange(other.capacity, 0);
  used = std::exchange(other.used, 0);
  return *this;
}

bool DynBuf::Alloc(size_t n) {
  Free();
  if (n == 0) return true;
  data = static_cast<char*>(std::malloc(n));
  if (data == nullptr) return false;
  capacity = n;
  // Both ends read as an empty 8-bit or UTF-16 string.
  size_t edge = n < 2 ? n : 2;
  std::memset(data, 0, edge);
  std::memset(data + n - edge, 0, edge);
  return true;
}

void DynBuf::Free() {
  std::free(data);
  data = nullptr;
  capacity = used = 0;
}

}  // namespace trx
