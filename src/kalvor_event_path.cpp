// SPDX-License-Identifier: Apache-2.0
// Choosing and opening the path a client's listener receives the daemon's
// events on. Kernels with the stable fix "genetlink: Reject joining
// multicast groups no family owns" take the bind of the generic event group
// and quietly drop the group; the same mask on NETLINK_USERSOCK still joins
// there, but only with CAP_NET_ADMIN; the daemon's event socket needs no
// capability but needs a daemon that serves it.
#define KALVOR_LOG_SOURCE "src/kalvor_event_path.cpp"

#include "kalvor_event_path.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kalvor_client_health.h"
#include "kalvor_config.h"
#include "kalvor_error_text.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"

namespace {

constexpr size_t kWhyLen = 200;

// KALVOR_EVENT_PATH: a path to use alone, or KALVOR_EVENT_PATH_NONE for the
// automatic choice; -1 for a value that names no path.
int forced_path() {
  const char *value = std::getenv("KALVOR_EVENT_PATH");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "auto") == 0) return KALVOR_EVENT_PATH_NONE;
  for (int path = KALVOR_EVENT_PATH_GENERIC; path <= KALVOR_EVENT_PATH_SOCKET; ++path) {
    if (std::strcmp(value, kalvor_nl_event_path_name(path)) == 0) return path;
  }
  return -1;
}

void close_sk(kalvor_nl_sk_info &sk) {
  if (sk.fd >= 0) (void)close(sk.fd);
  sk.fd = -1;
}

// One of the two netlink paths; 0, or -1 with why filled in and nothing open.
int open_group_path(kalvor_nl_sk_info &sk, uint32_t protocol, const char *name, char *why, size_t why_len) {
  char err_buf[128];
  kalvor::open_outcome out{};
  const int rc = kalvor::open_netlink(sk, protocol, KALVOR_NL_EVENT_GROUPS, out);
  if (protocol == NETLINK_GENERIC) kalvor::health_note_generic(rc);
  if (rc == 0) return 0;
  if (rc < 0) {
    (void)std::snprintf(why, why_len, "%s %s: (%d)%s", name, out.failed_call, out.err,
                        kalvor::error_text(out.err, err_buf, sizeof err_buf));
  } else {
    (void)std::snprintf(why, why_len, "%s took the bind but joined groups 0x%08x, NETLINK_ADD_MEMBERSHIP %u: (%d)%s",
                        name, out.granted, out.refused_group, out.join_err,
                        kalvor::error_text(out.join_err, err_buf, sizeof err_buf));
  }
  close_sk(sk);
  return -1;
}

}  // namespace

namespace kalvor {

event_trust event_trust_now() {
  event_trust trust{getuid(), geteuid(), false, 0};
  struct stat st {};
  // Not followed: a link would let whoever made it name the owner.
  if (lstat(KALVOR_CONNECT_SOCKET_PATH, &st) == 0 && S_ISSOCK(st.st_mode)) {
    trust.has_daemon_uid = true;
    trust.daemon_uid = st.st_uid;
  }
  return trust;
}

bool event_sender_trusted(const event_trust &trust, uid_t uid) {
  return uid == 0 || uid == trust.uid || uid == trust.euid || (trust.has_daemon_uid && uid == trust.daemon_uid);
}

int connect_event_socket(const event_trust &trust, char *why, size_t why_len) {
  char err_buf[128];
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof KALVOR_EVENT_SOCKET_PATH <= sizeof addr.sun_path, "the event socket path is too long");
  std::memcpy(addr.sun_path, KALVOR_EVENT_SOCKET_PATH, sizeof KALVOR_EVENT_SOCKET_PATH);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    (void)std::snprintf(why, why_len, "socket: (%d)%s", err, error_text(err, err_buf, sizeof err_buf));
    return -1;
  }
  // Non-blocking: a server whose queue of connections is full answers EAGAIN
  // at once instead of holding the caller.
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
    const int err = errno;
    (void)std::snprintf(why, why_len, "connect to %s: (%d)%s", KALVOR_EVENT_SOCKET_PATH, err,
                        error_text(err, err_buf, sizeof err_buf));
    (void)close(fd);
    return -1;
  }
  struct ucred peer {};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len < sizeof peer) {
    const int err = errno;
    (void)std::snprintf(why, why_len, "the credentials of %s's server: (%d)%s", KALVOR_EVENT_SOCKET_PATH, err,
                        error_text(err, err_buf, sizeof err_buf));
    (void)close(fd);
    return -1;
  }
  // Whoever got the path first could stand in for the daemon.
  if (!event_sender_trusted(trust, peer.uid)) {
    (void)std::snprintf(why, why_len, "%s is served by uid %ld (pid %ld), which is not the daemon's",
                        KALVOR_EVENT_SOCKET_PATH, static_cast<long>(peer.uid), static_cast<long>(peer.pid));
    (void)close(fd);
    return -1;
  }
  return fd;
}

int open_event_channel(const char *func, kalvor_nl_sk_info &sk, const event_trust &trust, int &path) {
  path = KALVOR_EVENT_PATH_NONE;
  sk.fd = -1;
  const int forced = forced_path();
  if (forced < 0) {
    kalvor_log(KALVOR_LOG_ERROR,
               "%s(): no event path works: KALVOR_EVENT_PATH names none (auto, generic, usersock or socket)\n", func);
    return -1;
  }
  const bool any = forced == KALVOR_EVENT_PATH_NONE;
  char generic_why[kWhyLen] = "";
  char usersock_why[kWhyLen] = "";
  char socket_why[kWhyLen] = "";
  if (any || forced == KALVOR_EVENT_PATH_GENERIC) {
    if (open_group_path(sk, NETLINK_GENERIC, "NETLINK_GENERIC", generic_why, sizeof generic_why) == 0) {
      path = KALVOR_EVENT_PATH_GENERIC;
      return 0;
    }
    kalvor_log(KALVOR_LOG_ERROR,
               "%s(): the kernel refused the event group 0x%08x (%s): it lets no process join a generic-netlink group "
               "that no family owns%s\n",
               func, KALVOR_NL_EVENT_GROUPS, generic_why,
               any ? "; trying NETLINK_USERSOCK (needs CAP_NET_ADMIN), then the daemon's event socket" : "");
  }
  if (any || forced == KALVOR_EVENT_PATH_USERSOCK) {
    if (open_group_path(sk, NETLINK_USERSOCK, "NETLINK_USERSOCK", usersock_why, sizeof usersock_why) == 0) {
      path = KALVOR_EVENT_PATH_USERSOCK;
      if (any) kalvor_log(KALVOR_LOG_HIGH, "%s(): receiving the daemon's events on NETLINK_USERSOCK\n", func);
      return 0;
    }
  }
  if (any || forced == KALVOR_EVENT_PATH_SOCKET) {
    const int fd = connect_event_socket(trust, socket_why, sizeof socket_why);
    if (fd >= 0) {
      sk.fd = fd;
      path = KALVOR_EVENT_PATH_SOCKET;
      if (any)
        kalvor_log(KALVOR_LOG_HIGH, "%s(): receiving the daemon's events on %s\n", func, KALVOR_EVENT_SOCKET_PATH);
      return 0;
    }
  }
  // One line with every reason: each path's own, then what would help.
  char reasons[3 * kWhyLen + 64] = "";
  size_t used = 0;
  for (const char *why : {generic_why, usersock_why, socket_why}) {
    if (*why == '\0' || used >= sizeof reasons) continue;
    const int n = std::snprintf(reasons + used, sizeof reasons - used, "%s%s", used == 0 ? "" : "; ", why);
    if (n > 0) used += static_cast<size_t>(n);
  }
  kalvor_log(KALVOR_LOG_ERROR,
             "%s(): no event path works: the generic group needs a kernel that grants it, NETLINK_USERSOCK needs "
             "CAP_NET_ADMIN, the event socket a daemon that serves it (%s)\n",
             func, reasons);
  return -1;
}

}  // namespace kalvor

extern "C" {

KALVOR_API const char *kalvor_nl_event_path_name(int path) {
  switch (path) {
    case KALVOR_EVENT_PATH_NONE: return "none";
    case KALVOR_EVENT_PATH_GENERIC: return "generic";
    case KALVOR_EVENT_PATH_USERSOCK: return "usersock";
    case KALVOR_EVENT_PATH_SOCKET: return "socket";
    default: return nullptr;
  }
}

}  // extern "C"
