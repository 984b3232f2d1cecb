// SPDX-License-Identifier: Apache-2.0
// The descriptors this process holds, for the tests and the benchmarks that
// find the library's sockets or check that none is left behind.
#ifndef KALVOR_TEST_PROCESS_FDS_H
#define KALVOR_TEST_PROCESS_FDS_H

#include <dirent.h>
#include <sys/socket.h>

#include <set>

namespace testutil {

// Number of open descriptors of this process; -1 when /proc cannot tell.
inline int open_fd_count() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream itself
}

// The netlink sockets open in this process, by descriptor.
inline std::set<int> netlink_fds() {
  std::set<int> out;
  for (int fd = 0; fd < 1024; ++fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK) out.insert(fd);
  }
  return out;
}

}  // namespace testutil

#endif  // KALVOR_TEST_PROCESS_FDS_H
