// Writing a whole text to a descriptor of the front end (console, logs).
#pragma once

#include <string_view>

namespace trx {

// Writes all of text to descriptor fd, continuing short writes and retrying on
// EINTR. Returns false when a write fails; what was written stays written.
bool WriteAll(int fd, std::string_view text);

}  // namespace trx
