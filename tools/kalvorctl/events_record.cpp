// SPDX-License-Identifier: Apache-2.0
// kalvorctl events --record: the recording's channel (the event group or a
// connection to the event socket), who may send on it, and the script lines
// it writes.
#include "events_record.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli.h"
#include "event_script.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"

namespace kalvorctl {
namespace {

sender_trust trust_now() {
  sender_trust trust{getuid(), geteuid(), false, 0};
  struct stat st {};
  // Not followed, as the library does: a link would let whoever made it name the owner.
  if (lstat(KALVOR_CONNECT_SOCKET_PATH, &st) == 0 && S_ISSOCK(st.st_mode)) {
    trust.has_daemon_uid = true;
    trust.daemon_uid = st.st_uid;
  }
  return trust;
}

bool trusted(const sender_trust &trust, uid_t uid) {
  return uid == 0 || uid == trust.uid || uid == trust.euid || (trust.has_daemon_uid && uid == trust.daemon_uid);
}
// The lines for one datagram: for each event message the sleep since the
// previous one, the arrival time and the event line.
std::string record_datagram(recorder &rec, const uint8_t *data, size_t len, const struct timespec &arrival,
                            int64_t arrival_us) {
  // Gaps count from the first event in whole milliseconds, so that rounding
  // never adds up over a long recording.
  if (!rec.have_first) {
    rec.have_first = true;
    rec.first_us = arrival_us;
  }
  const int64_t at_ms = (arrival_us - rec.first_us) / 1000;
  std::string out;
  if (rec.recorded.load() > 0 || at_ms > rec.last_ms) out += "sleep " + std::to_string(at_ms - rec.last_ms) + "\n";
  rec.last_ms = at_ms;
  out += "# " + time_text(arrival, true) + "\n";
  size_t off = 0;
  bool any = false;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, data + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > len - off) {
      out += "# " + std::to_string(len - off) + " byte(s) that are no complete netlink message: " +
             event_script::hex(data + off, std::min<size_t>(len - off, 64)) + "\n";
      break;
    }
    const uint8_t *block = data + off + sizeof hdr;
    const size_t block_len = hdr.nlmsg_len - sizeof hdr;
    if (hdr.nlmsg_type != KALVOR_NL_EVENT) {
      out += "# a netlink message of type " + std::to_string(hdr.nlmsg_type) + " (" + std::to_string(hdr.nlmsg_len) +
             " bytes), not an event message\n";
    } else {
      const auto lines = event_script::record_block(block, block_len);
      for (const auto &comment : lines.comments) out += comment + "\n";
      if (!lines.line.empty()) out += lines.line + "\n";
      any = true;
    }
    off += NLMSG_ALIGN(hdr.nlmsg_len);
    if (off > len) break;
  }
  if (any) rec.recorded.fetch_add(1);
  return out;
}

// Where a datagram came from: the event group (else our port alone), and the
// sender's uid when the kernel attached it.
struct datagram_origin {
  bool to_group = false;
  bool has_uid = false;
  uid_t uid = 0;
};

datagram_origin origin_of(struct msghdr &msg) {
  datagram_origin origin;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct nl_pktinfo))) {
      struct nl_pktinfo info {};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // Group numbers count from 1: bit n - 1 of the mask.
      origin.to_group = info.group != 0 && info.group <= 32 && ((KALVOR_NL_EVENT_GROUPS >> (info.group - 1)) & 1u) != 0;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
               c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred {};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      origin.has_uid = true;
      origin.uid = cred.uid;
    }
  }
  return origin;
}

// The recording's own socket on the event group of the client's netlink
// path, with the group and the sender's credentials on every datagram; -1
// with a message on failure.
int open_group_socket(int protocol, const char *name) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = KALVOR_NL_EVENT_GROUPS;
  const int on = 1;
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      setsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    error("cannot open the recording's %s socket on the event group: %s", name, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  // A kernel may take the bind and drop the group.
  struct sockaddr_nl bound {};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &len) != 0 ||
      (bound.nl_groups & KALVOR_NL_EVENT_GROUPS) == 0) {
    error("the kernel did not let the recording's %s socket join the event group 0x%08x", name, KALVOR_NL_EVENT_GROUPS);
    close(fd);
    return -1;
  }
  return fd;
}

// A connection of the recording's own to the daemon's event socket, served
// by a sender the library believes; -1 with why filled in.
int connect_event_socket(const sender_trust &trust, std::string &why) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_EVENT_SOCKET_PATH);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Non-blocking: a server whose queue is full answers at once.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    why = std::string("connect to " KALVOR_EVENT_SOCKET_PATH ": ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  struct ucred peer {};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len < sizeof peer) {
    why = std::string("the credentials of its server: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!trusted(trust, peer.uid)) {
    why = KALVOR_EVENT_SOCKET_PATH " is served by uid " + std::to_string(peer.uid) + ", which is not the daemon's";
    close(fd);
    return -1;
  }
  return fd;
}

// The socket path: records the whole messages at the front of rec.stream
// and keeps the rest; false when the bytes are no netlink messages.
bool record_stream(recorder &rec, const struct timespec &arrival, int64_t arrival_us, std::string &text) {
  size_t off = 0;
  while (rec.stream.size() - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, rec.stream.data() + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > KALVOR_NL_MSG_MAX_LEN) return false;
    const size_t whole = NLMSG_ALIGN(hdr.nlmsg_len);
    if (rec.stream.size() - off < whole) break;
    if (hdr.nlmsg_type == NLMSG_OVERRUN) {
      uint32_t lost = 0;
      if (hdr.nlmsg_len >= sizeof hdr + sizeof lost)
        std::memcpy(&lost, rec.stream.data() + off + sizeof hdr, sizeof lost);
      rec.overruns.fetch_add(1);
      text += "# " + time_text(arrival, true) + ": the daemon's event socket dropped " + std::to_string(lost) +
              " event(s) here: the connection was full\n";
    } else {
      text += record_datagram(rec, rec.stream.data() + off, hdr.nlmsg_len, arrival, arrival_us);
    }
    off += whole;
  }
  rec.stream.erase(rec.stream.begin(), rec.stream.begin() + static_cast<std::ptrdiff_t>(off));
  return true;
}

// The socket path: the connection is gone; the recording says so, and the
// recorder connects again every second, as the client's listener does.
std::string stream_lost(recorder &rec, const struct timespec &arrival, const char *why) {
  close(rec.sock_fd);
  rec.sock_fd = -1;
  rec.stream.clear();
  rec.reconnects.fetch_add(1);
  return "# " + time_text(arrival, true) + ": " + why + "; events are missing until the recording is connected again\n";
}

// One write per event: what is in the file stays there after a crash. A
// failed write stops the recording.
void write_record(recorder &rec, const std::string &text) {
  if (!write_all(rec.file_fd, text)) {
    rec.write_failed.store(true);
    error("cannot write to %s: %s; recording stopped", rec.path.c_str(), std::strerror(errno));
  }
  rec.progress_us.store(monotonic_us());
}

constexpr int kReconnectMs = 1000;
constexpr int64_t kStopGraceUs = 500000;
}  // namespace

bool open_recording_channel(recorder &rec) {
  rec.trust = trust_now();
  switch (rec.event_path) {
    case KALVOR_EVENT_PATH_GENERIC: rec.sock_fd = open_group_socket(NETLINK_GENERIC, "NETLINK_GENERIC"); break;
    case KALVOR_EVENT_PATH_USERSOCK: rec.sock_fd = open_group_socket(NETLINK_USERSOCK, "NETLINK_USERSOCK"); break;
    case KALVOR_EVENT_PATH_SOCKET: {
      std::string why;
      rec.sock_fd = connect_event_socket(rec.trust, why);
      if (rec.sock_fd < 0) error("cannot connect the recording to the daemon's event socket: %s", why.c_str());
      break;
    }
    default: error("the client listens on no path the recording knows (%d)", rec.event_path); break;
  }
  return rec.sock_fd >= 0;
}

void record_events(recorder &rec) {
  std::vector<uint8_t> buf(65536);
  const bool stream = rec.event_path == KALVOR_EVENT_PATH_SOCKET;
  bool stopping = false;
  int64_t reconnect_at_us = 0;
  int64_t stream_grace_until_us = 0;
  while (!rec.write_failed.load()) {
    if (stream && rec.sock_fd < 0) {
      if (stopping) break;
      if (monotonic_us() >= reconnect_at_us) {
        rec.trust = trust_now();
        std::string why;
        rec.sock_fd = connect_event_socket(rec.trust, why);
        reconnect_at_us = monotonic_us() + int64_t{kReconnectMs} * 1000;
      }
    }
    struct pollfd fds[2] = {{rec.sock_fd, POLLIN, 0}, {rec.stop_fd, POLLIN, 0}};
    const int wait_ms =
        rec.sock_fd >= 0 ? -1 : static_cast<int>(std::max<int64_t>(0, (reconnect_at_us - monotonic_us()) / 1000) + 1);
    if (!stopping && poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) stopping = true;
    if (rec.sock_fd < 0) continue;
    if (stream) {
      const ssize_t n = recv(rec.sock_fd, buf.data(), buf.size(), MSG_DONTWAIT);
      const struct timespec arrival = wall_clock();
      const int64_t arrival_us = monotonic_us();
      std::string text;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The daemon writes to one connection after the other: what the
          // listener's connection brought may still be on its way to this
          // one. A stop waits a little for it, never longer than that.
          if (stopping && (stream_grace_until_us == 0 || monotonic_us() < stream_grace_until_us)) {
            if (stream_grace_until_us == 0) stream_grace_until_us = monotonic_us() + kStopGraceUs;
            struct pollfd more = {rec.sock_fd, POLLIN, 0};
            if (poll(&more, 1, static_cast<int>(kStopGraceUs / 1000)) > 0) continue;
          }
          if (stopping) break;
          continue;
        }
        text = stream_lost(rec, arrival, (std::string("the event socket failed: ") + std::strerror(errno)).c_str());
      } else if (n == 0) {
        text = stream_lost(rec, arrival, "the daemon closed the event socket");
      } else {
        rec.stream.insert(rec.stream.end(), buf.data(), buf.data() + n);
        if (!record_stream(rec, arrival, arrival_us, text)) {
          text += stream_lost(rec, arrival, "the event socket carried something that is no netlink message");
        }
      }
      write_record(rec, text);
      continue;
    }
    struct iovec iov {
      buf.data(), buf.size()
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct nl_pktinfo)) + CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(rec.sock_fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    const struct timespec arrival = wall_clock();
    const int64_t arrival_us = monotonic_us();
    std::string text;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) break;
        continue;
      }
      if (errno != ENOBUFS) {
        error("the recording's socket failed: %s; recording stopped", std::strerror(errno));
        break;
      }
      rec.overruns.fetch_add(1);
      text = "# " + time_text(arrival, true) + ": the receive buffer overran: the kernel dropped events here\n";
    } else if (const datagram_origin origin = origin_of(msg); !origin.to_group) {
      // Any local process may send to our port; only the group is the daemon's.
      rec.unicasts.fetch_add(1);
      continue;
    } else if (!origin.has_uid || !trusted(rec.trust, origin.uid)) {
      // The group takes anyone's datagrams on NETLINK_USERSOCK, and those of any
      // process with CAP_NET_ADMIN on NETLINK_GENERIC: the client drops them too.
      rec.forged.fetch_add(1);
      continue;
    } else if (static_cast<size_t>(n) > buf.size()) {
      text = "# " + time_text(arrival, true) + ": a datagram of " + std::to_string(n) + " bytes, too long to record\n";
    } else {
      text = record_datagram(rec, buf.data(), static_cast<size_t>(n), arrival, arrival_us);
    }
    write_record(rec, text);
  }
  rec.done.store(true);
}

int open_recording(const std::string &path, const sigset_t &stop,
                   const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  bool said_waiting = false;
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENXIO) {
      // A FIFO with no reader yet.
      if (!said_waiting) {
        note("waiting for a reader of the FIFO %s%s", path.c_str(), deadline ? "" : "; Ctrl-C stops");
        said_waiting = true;
      }
      const int left = remaining_ms(deadline);
      if (left == 0) {
        error("%s is a FIFO that nobody reads: timed out waiting for a reader", path.c_str());
        return -1;
      }
      const int step_ms = left < 0 ? 50 : std::min(left, 50);
      const struct timespec step { 0, static_cast<long>(step_ms) * 1000000L };
      const int sig = sigtimedwait(&stop, nullptr, &step);
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
        error("stopped while waiting for a reader of the FIFO %s", path.c_str());
        return -1;
      }
      continue;
    }
    if (fd < 0) {
      error("cannot open %s for the recording: %s%s", path.c_str(), std::strerror(errno),
            errno == ELOOP ? " (it is a symbolic link, which a recording never follows)" : "");
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      error("cannot check %s: %s", path.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
    if (S_ISREG(st.st_mode)) {
      // Emptied only when it is ours and has no other name: never another
      // user's file, nor one reached through a hard link.
      if (st.st_uid != geteuid() || st.st_nlink > 1) {
        error("%s is an existing file %s; not overwriting it: remove it, or record to a new file", path.c_str(),
              st.st_uid != geteuid() ? "of another user" : "with other names (hard links)");
        close(fd);
        return -1;
      }
      if (ftruncate(fd, 0) != 0) {
        error("cannot empty %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
      }
    }
    // Blocking from here: a reader that stops is noticed as a stall.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error("cannot set up %s: %s", path.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
    return fd;
  }
}

std::unique_ptr<recorder> start_recording(const std::string &path, const sigset_t &stop,
                                          const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  auto rec = std::make_unique<recorder>();
  rec->path = path;
  rec->file_fd = open_recording(path, stop, deadline);
  if (rec->file_fd < 0) return nullptr;
  const std::string header =
      "# daemon events recorded by kalvorctl events --record; replay: kalvor-simd --script FILE [--speed X]\n";
  rec->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (rec->stop_fd < 0 || !write_all(rec->file_fd, header)) {
    error("cannot write to %s: %s", path.c_str(), std::strerror(errno));
    close(rec->file_fd);
    if (rec->stop_fd >= 0) close(rec->stop_fd);
    return nullptr;
  }
  return rec;
}

}  // namespace kalvorctl
