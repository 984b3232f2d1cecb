// SPDX-License-Identifier: Apache-2.0
// The address of a Unix stream socket at a path, as the tools and the tests
// connect to and bind the daemon's command socket.
#ifndef KALVOR_TOOLS_UNIX_ADDRESS_H
#define KALVOR_TOOLS_UNIX_ADDRESS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace kalvor_tools {

// The address of path and, in len, its length: the path without its
// terminating NUL. A path too long for sun_path gives len 0, which bind and
// connect refuse, rather than the address of a cut path.
inline sockaddr_un unix_address(const char *path, socklen_t &len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  if (n >= sizeof addr.sun_path) {
    len = 0;
    return addr;
  }
  std::memcpy(addr.sun_path, path, n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return addr;
}

}  // namespace kalvor_tools

#endif
