// The operating-system side of the HTTP client.
#pragma once

#include <string>

namespace trx {

// The system part of the user agent: "<system> <release>; <machine>" ("Linux 6.1.0; x86_64"),
// or "unknown" when the system does not say.
std::string SystemAgentText();

// Opens a socket of family, type and protocol that is closed on exec, so that no program the
// finish action starts inherits a connection. Returns the descriptor, or -1 (errno set).
int OpenHttpSocket(int family, int type, int protocol);

}  // namespace trx
