// SPDX-License-Identifier: Apache-2.0
#include "kernel_probe.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kalvor_netlink.h"

namespace testutil {

namespace {

std::string failed(const char *step) { return std::string(step) + ": " + std::strerror(errno); }

class raw_socket {
 public:
  raw_socket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {}
  ~raw_socket() {
    if (fd_ >= 0) close(fd_);
  }
  raw_socket(const raw_socket &) = delete;
  raw_socket &operator=(const raw_socket &) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

event_group_probe probe_generic_event_group() {
  event_group_probe probe;
  bool bound_in = false;
  {
    const raw_socket sk;
    if (sk.fd() < 0) {
      probe.error = failed("socket(NETLINK_GENERIC)");
      return probe;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = KALVOR_NL_EVENT_GROUPS;
    if (bind(sk.fd(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      probe.error = failed("bind to the event group");
      return probe;
    }
    sockaddr_nl name{};
    socklen_t len = sizeof name;
    if (getsockname(sk.fd(), reinterpret_cast<sockaddr *>(&name), &len) != 0) {
      probe.error = failed("getsockname");
      return probe;
    }
    bound_in = (name.nl_groups & KALVOR_NL_EVENT_GROUPS) != 0;
  }
  bool added = false;
  {
    const raw_socket sk;
    if (sk.fd() < 0) {
      probe.error = failed("socket(NETLINK_GENERIC)");
      return probe;
    }
    const int group = __builtin_ctz(KALVOR_NL_EVENT_GROUPS) + 1;
    if (setsockopt(sk.fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
      added = true;
    } else if (errno != ENOENT) {
      probe.error = failed("NETLINK_ADD_MEMBERSHIP");
      return probe;
    }
  }
  if (bound_in != added) {
    probe.error = std::string("bind ") + (bound_in ? "joined" : "did not join") + " the event group but " +
                  "NETLINK_ADD_MEMBERSHIP " + (added ? "did" : "failed with ENOENT");
    return probe;
  }
  probe.granted = bound_in;
  return probe;
}

}  // namespace testutil
