// SPDX-License-Identifier: Apache-2.0
// The daemon's multicast on NETLINK_USERSOCK: every event multicast on a
// NETLINK_GENERIC socket goes out a second time on a NETLINK_USERSOCK socket
// of the library's own, to the same group mask, for clients on kernels that
// refuse the generic group. A client listens on one of the two, never both.
#define KALVOR_LOG_SOURCE "src/kalvor_event_mirror.cpp"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "kalvor_error_text.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"

namespace {

// The mirror socket's descriptor and the port it is bound to, in one word so
// that both change at once: a host may close descriptors it did not open
// (daemons do), and the number may then name someone else's socket.
constexpr uint64_t kNoMirror = ~uint64_t{0};
std::atomic<uint64_t> mirror_socket_port{kNoMirror};

constexpr uint64_t mirror_word(int fd, uint32_t port) { return (uint64_t{static_cast<uint32_t>(fd)} << 32) | port; }
constexpr int mirror_fd_of(uint64_t word) { return static_cast<int>(static_cast<uint32_t>(word >> 32)); }
constexpr uint32_t mirror_port_of(uint64_t word) { return static_cast<uint32_t>(word); }

// Failed mirror sends since the last report, and when that was (monotonic
// seconds): one line a second at most.
std::atomic<uint32_t> mirror_failures{0};
std::atomic<int64_t> mirror_reported_s{0};

bool is_netlink_of(int fd, int protocol) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_NETLINK) return false;
  len = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &len) == 0 && value == protocol;
}

uint32_t bound_port(int fd) {
  struct sockaddr_nl addr {};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 || len < sizeof addr) return 0;
  return addr.nl_pid;
}

// Binds the mirror to a port with the top bit set. Left to the kernel, the
// first port it tries is the process id, which this process's own client
// socket on NETLINK_USERSOCK needs; ports derived from process ids never have
// that bit. Several tries, since another process may hold one; the kernel's
// choice as the last resort.
bool bind_outside_pids(int fd) {
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint32_t seed = static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) * 2654435761u);
  for (int attempt = 0; attempt < 8; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    // Below the range the kernel counts down from when it picks a port itself.
    addr.nl_pid = 0x80000000u | ((seed >> 4) & 0x3fffffffu);
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0) return true;
    if (errno != EADDRINUSE) return false;
  }
  addr.nl_pid = 0;
  return bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0;
}

// The mirror socket, opened on first use; -1 with errno set when it cannot be.
int mirror_socket() {
  uint64_t seen = mirror_socket_port.load(std::memory_order_acquire);
  if (seen != kNoMirror) {
    const int fd = mirror_fd_of(seen);
    if (is_netlink_of(fd, NETLINK_USERSOCK) && bound_port(fd) == mirror_port_of(seen)) return fd;
  }
  const int fresh = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (fresh < 0) return -1;
  if (!bind_outside_pids(fresh)) {
    const int err = errno;
    (void)close(fresh);
    errno = err;
    return -1;
  }
  // Two senders may open one each at the same time: one keeps its socket.
  // The descriptor replaced is not ours any more (its number was reused).
  if (!mirror_socket_port.compare_exchange_strong(seen, mirror_word(fresh, bound_port(fresh)),
                                                  std::memory_order_acq_rel)) {
    (void)close(fresh);
    return seen == kNoMirror ? -1 : mirror_fd_of(seen);
  }
  return fresh;
}

int64_t monotonic_s() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

void report_failure(int err) {
  const uint32_t failures = mirror_failures.fetch_add(1) + 1;
  const int64_t now = monotonic_s();
  int64_t last = mirror_reported_s.load();
  if (last != 0 && now - last < 1) return;
  if (!mirror_reported_s.compare_exchange_strong(last, now)) return;
  mirror_failures.store(0);
  char buf[128];
  kalvor_log(KALVOR_LOG_ERROR,
             "%s(): the multicast on NETLINK_USERSOCK failed: (%d)%s (%u failed since the last report); clients that "
             "listen there miss events\n",
             "kalvor_nl_send_msg", err, kalvor::error_text(err, buf, sizeof buf), failures);
}

}  // namespace

namespace kalvor {

void event_mirror_send(int fd, const struct msghdr &msg) {
  if (!is_netlink_of(fd, NETLINK_GENERIC)) return;
  const int mirror = mirror_socket();
  if (mirror < 0) {
    report_failure(errno);
    return;
  }
  // The kernel hands the unicast half of a multicast to port 0 to the
  // protocol's kernel socket; NETLINK_USERSOCK has none and answers
  // ECONNREFUSED after every member of the group has received the datagram.
  // Non-blocking: a sender must never wait here on a full receiver.
  if (sendmsg(mirror, &msg, MSG_DONTWAIT) < 0 && errno != ECONNREFUSED) report_failure(errno);
}

}  // namespace kalvor
