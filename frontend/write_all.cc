/*
 * Pushes a whole text through one descriptor by repeated write calls that advance past partial
 * writes.
 */
#include "frontend/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace trx {

bool WriteAll(int fd, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin without progress.
    if (written <= 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace trx
