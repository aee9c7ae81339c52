/*
 * Supplies the user agent's system part from uname and creates sockets with close-on-exec set at
 * creation.
 */
#include "notify/http_platform.h"

#include <sys/socket.h>
#include <sys/utsname.h>

namespace trx {

std::string SystemAgentText() {
  struct utsname names {};
  if (uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release + "; " + names.machine;
}

int OpenHttpSocket(int family, int type, int protocol) {
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace trx
