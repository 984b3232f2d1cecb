// SPDX-License-Identifier: Apache-2.0
// The daemon's event server: the UNIX stream socket on which clients without
// CAP_NET_ADMIN receive the daemon's events, the thread that accepts and
// watches its connections, and the broadcast that kalvor_nl_send_msg hands
// each event to.
//
// Each connection carries the netlink messages back to back, exactly as they
// go on netlink. The sender's thread writes to every connection itself,
// without waiting: what a connection's socket does not take waits in a
// bounded buffer of its own, which the server thread writes out when the
// socket has room. A message that does not fit there is dropped for that
// connection alone; once it has caught up, it gets an NLMSG_OVERRUN message
// that counts what it lost, and then the messages that come after.

#include "kalvor_event_server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kalvor_config.h"
#include "kalvor_error_text.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

namespace {

constexpr const char kEventSocketPath[] = KALVOR_EVENT_SOCKET_PATH;
static_assert(sizeof kEventSocketPath <= sizeof(sockaddr_un::sun_path), "the event socket path must fit sun_path");
constexpr const char kInheritedSocketEnv[] = "ANDROID_SOCKET_kalvor_event_socket";

constexpr uint32_t kMaxConnections = 128;
constexpr uint32_t kMaxConnectionsPerUid = 32;
// What waits for a connection beyond its socket's send buffer: 32 full-size
// messages. It bounds the memory a stalled client costs.
constexpr uint32_t kPendingCap = 64 * 1024;
// The kernel keeps a burst in the send buffer, as in a netlink client's
// receive buffer (see the listener's): past net.core.wmem_max only with
// CAP_NET_ADMIN; a connection that keeps the default still works.
constexpr int kSendBuf = 8 << 20;
constexpr int kBacklog = 64;
// Work per wake of the server thread, so that no client keeps it from the others.
constexpr uint32_t kAcceptsPerWake = 16;
constexpr int kDiscardReadsPerWake = 16;
constexpr size_t kDiscardChunk = 4096;
// accept fails at once again while descriptors or memory are short: it is
// tried again after this pause instead of on every wake.
constexpr int kAcceptPauseMs = 100;
constexpr int kPollFailurePauseMs = 10;
constexpr int64_t kLogIntervalNs = 1000000000;
constexpr uint32_t kPortMask = 0x7fffffffu;
constexpr uint32_t kHdrLen = sizeof(struct nlmsghdr);
constexpr uint32_t kNoticeLen = kHdrLen + sizeof(uint32_t);

using kalvor::error_text;

int64_t monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A failed call, with its error number, in every sink (the file sink of
// kalvor_log_sys_err leaves the number out).
void log_failure(const char *func, const char *what, int err) {
  char buf[128];
  KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): %s failed: errno=%d (%s)", func, what, err,
                 error_text(err, buf, sizeof buf));
}

// At most one line a second for a thing that can happen on every wake; the
// line counts what happened since the last one.
struct log_limit {
  int64_t last_ns = 0;
  bool logged = false;
  uint32_t unreported = 0;

  // Counts one; true, with the count to report, when a line may go out now.
  bool note(uint32_t &count) {
    if (unreported < UINT32_MAX) ++unreported;
    const int64_t now = monotonic_ns();
    if (logged && now - last_ns < kLogIntervalNs) return false;
    logged = true;
    last_ns = now;
    count = unreported;
    unreported = 0;
    return true;
  }
};

struct connection {
  int fd = -1;
  uid_t uid = 0;
  bool closing = false;  // a send failed for good: the thread closes it
  // Pending bytes, a ring of kPendingCap bytes from head; whole messages
  // but for the first, whose start may have gone out already.
  std::unique_ptr<uint8_t[]> ring;
  uint32_t head = 0;
  uint32_t used = 0;
  // Messages dropped since the last notice. Only while bytes are pending:
  // once they have gone out the notice is queued at once.
  uint32_t lost = 0;
};

struct server_state {
  // Guards the fields below. Held only for work that does not wait: sends
  // and accepts that do not block, copies, the table's bookkeeping. Nothing
  // is logged and no other lock of the library is taken while it is held.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bool serving = false;
  std::array<connection, kMaxConnections> conns;
  int64_t accept_resume_ns = 0;  // while not 0, accept waits until then
  log_limit refused;
  log_limit accept_failed;
  // Written before the thread starts and after it ended: the thread reads them unlocked.
  int listen_fd = -1;
  int wake_fd = -1;
  uint32_t port = 0;  // this process's id, the sender of the notices
};

server_state server;

// Whether broadcast has anything to do: a daemon that serves no socket pays
// one load per message.
std::atomic<bool> server_active{false};
std::atomic<bool> server_stopping{false};

// The listening socket: bound to the path by start, or passed in by init.
struct listen_socket {
  int fd = -1;
  bool owned = false;  // ours to close; init's socket stays open for a later start
  bool bound = false;  // start bound the path: dev and ino tell whether it still names our socket
  dev_t dev = 0;
  ino_t ino = 0;
};

// Start and stop, one at a time. Taken before the server mutex.
pthread_mutex_t server_life_mutex = PTHREAD_MUTEX_INITIALIZER;
struct server_life {
  bool running = false;
  pthread_t thread{};
  listen_socket listener;
  // Init's socket, once adopted: the environment keeps naming its number,
  // which after a close could be any descriptor.
  int inherited_fd = -1;
  bool inherited_gone = false;  // a forked child closed its copy
};
server_life life;

class life_guard {
 public:
  life_guard() { (void)pthread_mutex_lock(&server_life_mutex); }
  ~life_guard() { (void)pthread_mutex_unlock(&server_life_mutex); }
  life_guard(const life_guard &) = delete;
  life_guard &operator=(const life_guard &) = delete;
};

class server_guard {
 public:
  server_guard() { (void)pthread_mutex_lock(&server.mutex); }
  ~server_guard() { (void)pthread_mutex_unlock(&server.mutex); }
  server_guard(const server_guard &) = delete;
  server_guard &operator=(const server_guard &) = delete;
};

// Fails only when the counter is already huge, which wakes the thread just as well.
void wake_signal(int fd) { (void)eventfd_write(fd, 1); }

void wake_drain(int fd) {
  eventfd_t count = 0;
  (void)eventfd_read(fd, &count);
}

// A send that did not take because the socket is full (or was interrupted)
// is tried again later; anything else ends the connection.
bool send_failed_for_good(int err) { return err != EAGAIN && err != EWOULDBLOCK && err != EINTR; }

void ring_append(connection &c, const uint8_t *data, uint32_t len) {
  const uint32_t tail = (c.head + c.used) % kPendingCap;
  const uint32_t first = std::min(len, kPendingCap - tail);
  std::memcpy(c.ring.get() + tail, data, first);
  if (len > first) std::memcpy(c.ring.get(), data + first, len - first);
  c.used += len;
}

void queue_notice_locked(connection &c) {
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = kNoticeLen;
  hdr.nlmsg_type = NLMSG_OVERRUN;
  hdr.nlmsg_flags = 0;
  hdr.nlmsg_seq = 0;
  hdr.nlmsg_pid = server.port;
  std::array<uint8_t, kNoticeLen> notice{};
  std::memcpy(notice.data(), &hdr, sizeof hdr);
  std::memcpy(notice.data() + kHdrLen, &c.lost, sizeof c.lost);
  ring_append(c, notice.data(), kNoticeLen);
  c.lost = 0;
}

// Writes out what the socket takes of the pending bytes, and the notice of
// lost messages once they are all out.
void flush_locked(connection &c) {
  for (;;) {
    if (c.used == 0) {
      if (c.lost == 0) return;
      queue_notice_locked(c);
    }
    const uint32_t first = std::min(c.used, kPendingCap - c.head);
    std::array<struct iovec, 2> iov{};
    iov[0] = {c.ring.get() + c.head, first};
    iov[1] = {c.ring.get(), c.used - first};
    struct msghdr msg {};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = c.used > first ? 2 : 1;
    const ssize_t sent = sendmsg(c.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (send_failed_for_good(errno)) c.closing = true;
      return;
    }
    const auto done = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(sent), c.used));
    const bool all = done == c.used;
    c.used -= done;
    c.head = c.used == 0 ? 0 : (c.head + done) % kPendingCap;
    if (!all) return;  // the socket is full: the thread waits until it has room
  }
}

// Hands one message to a connection. True when the thread has new work for
// it: bytes to write out, or the connection to close.
bool offer_locked(connection &c, const uint8_t *msg, uint32_t len) {
  if (c.used == 0) {
    const ssize_t sent = send(c.fd, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(len)) return false;
    if (sent < 0 && send_failed_for_good(errno)) {
      c.closing = true;
      return true;
    }
    const uint32_t done = sent > 0 ? static_cast<uint32_t>(sent) : 0;
    ring_append(c, msg + done, len - done);
    return true;
  }
  // After a loss nothing goes out before the notice, which follows the pending bytes.
  if (c.lost == 0 && kPendingCap - c.used >= len) {
    ring_append(c, msg, len);
  } else if (c.lost < UINT32_MAX) {
    ++c.lost;
  }
  return false;
}

// Empties a slot; the caller frees the buffer it returns after letting go of the mutex.
std::unique_ptr<uint8_t[]> close_locked(connection &c) {
  (void)close(c.fd);
  std::unique_ptr<uint8_t[]> ring = std::move(c.ring);
  c = connection{};
  return ring;
}

// Reads and drops what a client wrote. False when the connection is to be
// closed: end of file or an error.
bool discard_input(int fd) {
  std::array<uint8_t, kDiscardChunk> buf{};
  for (int i = 0; i < kDiscardReadsPerWake; ++i) {
    const ssize_t got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return false;
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return true;
    if (err != EINTR) return false;
  }
  return true;
}

// What taking new connections did, for the log and for the descriptors to
// close, both after the server mutex is let go. A refused client sees its
// connection end only after the line about it was written.
struct accept_report {
  struct peer {
    uid_t uid;
    pid_t pid;
  };
  std::array<peer, kAcceptsPerWake> admitted{};
  uint32_t admitted_count = 0;
  std::array<int, kAcceptsPerWake> to_close{};
  uint32_t close_count = 0;
  bool refused_line = false;
  peer refused{};
  uint32_t total = 0;
  uint32_t of_uid = 0;
  uint32_t refused_count = 0;
  const char *failed = nullptr;  // a failed call to log, with failed_err
  int failed_err = 0;
};

// Takes a new connection into the table, or marks it to be closed when a
// limit or a shortage stands in the way. Under the server mutex.
void admit_locked(int fd, accept_report &r) {
  r.to_close[r.close_count] = fd;  // undone when it is admitted
  ++r.close_count;
  struct ucred cred {};
  socklen_t cred_len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    const int err = errno;
    uint32_t count = 0;
    if (server.accept_failed.note(count)) {
      r.failed = "getsockopt(SO_PEERCRED) of a new connection";
      r.failed_err = err;
    }
    return;
  }
  uint32_t total = 0;
  uint32_t of_uid = 0;
  connection *free_slot = nullptr;
  for (connection &c : server.conns) {
    if (c.fd < 0) {
      if (free_slot == nullptr) free_slot = &c;
      continue;
    }
    ++total;
    if (c.uid == cred.uid) ++of_uid;
  }
  if (free_slot == nullptr || total >= kMaxConnections || of_uid >= kMaxConnectionsPerUid) {
    uint32_t count = 0;
    if (server.refused.note(count)) {
      r.refused_line = true;
      r.refused = {cred.uid, cred.pid};
      r.total = total;
      r.of_uid = of_uid;
      r.refused_count = count;
    }
    return;
  }
  std::unique_ptr<uint8_t[]> ring(new (std::nothrow) uint8_t[kPendingCap]);
  if (ring == nullptr) {
    uint32_t count = 0;
    if (server.accept_failed.note(count)) {
      r.failed = "allocating the buffer of a new connection";
      r.failed_err = ENOMEM;
    }
    return;
  }
  const int size = kSendBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  free_slot->fd = fd;
  free_slot->uid = cred.uid;
  free_slot->ring = std::move(ring);
  --r.close_count;
  r.admitted[r.admitted_count] = {cred.uid, cred.pid};
  ++r.admitted_count;
}

// Takes what waits on the listening socket, a bounded number per call.
// Broadcast calls it too, before it sends: a client whose connect has
// returned by then hears the message, whether the thread has run or not.
// Under the server mutex.
void accept_locked(accept_report &r) {
  if (server.accept_resume_ns != 0) {
    if (monotonic_ns() < server.accept_resume_ns) return;
    server.accept_resume_ns = 0;
  }
  for (uint32_t i = 0; i < kAcceptsPerWake; ++i) {
    const int fd = accept4(server.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit_locked(fd, r);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    // A client that left before it was taken, or a signal.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // No descriptors or memory left, or a broken socket: any try right now fails alike.
    server.accept_resume_ns = monotonic_ns() + static_cast<int64_t>(kAcceptPauseMs) * 1000000;
    uint32_t count = 0;
    if (server.accept_failed.note(count)) {
      r.failed = "accept4 on the event socket";
      r.failed_err = err;
    }
    return;
  }
}

void finish_accept(const accept_report &r) {
  const char *func = "kalvor_event_server";
  for (uint32_t i = 0; i < r.admitted_count; ++i) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_LOW, "%s(): new connection of uid %u, pid %d", func,
                   static_cast<unsigned>(r.admitted[i].uid), static_cast<int>(r.admitted[i].pid));
  }
  if (r.refused_line) {
    KALVOR_LOG_AS_(
        func, KALVOR_LOG_ERROR,
        "%s(): refused a connection of uid %u, pid %d: %u connections open, %u of that uid (at most %u and %u); "
        "%u refused since the last report",
        func, static_cast<unsigned>(r.refused.uid), static_cast<int>(r.refused.pid), r.total, r.of_uid, kMaxConnections,
        kMaxConnectionsPerUid, r.refused_count);
  }
  if (r.failed != nullptr) log_failure(func, r.failed, r.failed_err);
  for (uint32_t i = 0; i < r.close_count; ++i) (void)close(r.to_close[i]);
}

void *server_main(void * /*arg*/) {
  const int listen_fd = server.listen_fd;
  const int wake_fd = server.wake_fd;
  log_limit poll_failed;
  std::array<struct pollfd, kMaxConnections + 2> fds{};
  std::array<uint32_t, kMaxConnections> slot_of{};
  std::array<std::unique_ptr<uint8_t[]>, kMaxConnections> freed;
  while (!server_stopping.load(std::memory_order_acquire)) {
    int timeout_ms = -1;
    nfds_t count = 2;
    {
      server_guard guard;
      if (server.accept_resume_ns != 0) {
        const int64_t left = server.accept_resume_ns - monotonic_ns();
        timeout_ms = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
      }
      fds[0] = {wake_fd, POLLIN, 0};
      // poll skips a negative descriptor.
      fds[1] = {server.accept_resume_ns == 0 ? listen_fd : -1, POLLIN, 0};
      for (uint32_t i = 0; i < kMaxConnections; ++i) {
        connection &c = server.conns[i];
        if (c.fd < 0) continue;
        if (c.closing) {
          freed[i] = close_locked(c);
          continue;
        }
        const auto events = static_cast<short>(POLLIN | (c.used != 0 ? POLLOUT : 0));
        fds[count] = {c.fd, events, 0};
        slot_of[count - 2] = i;
        ++count;
      }
    }
    for (auto &ring : freed) ring.reset();
    if (poll(fds.data(), count, timeout_ms) < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      uint32_t failures = 0;
      if (poll_failed.note(failures)) log_failure("kalvor_event_server", "poll", err);
      (void)poll(nullptr, 0, kPollFailurePauseMs);
      continue;
    }
    if (fds[0].revents != 0) wake_drain(wake_fd);
    if (server_stopping.load(std::memory_order_acquire)) break;
    // Also after a pause, which poll's time-out ended.
    if (fds[1].revents != 0 || fds[1].fd < 0) {
      accept_report report;
      {
        server_guard guard;
        accept_locked(report);
      }
      finish_accept(report);
    }
    for (nfds_t k = 2; k < count; ++k) {
      const short revents = fds[k].revents;
      if (revents == 0) continue;
      connection &c = server.conns[slot_of[k - 2]];
      // Only this thread empties slots (broadcast fills free ones): c is still the connection polled.
      bool drop = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (!drop && (revents & POLLIN) != 0) drop = !discard_input(fds[k].fd);
      server_guard guard;
      if (!drop && (revents & POLLOUT) != 0 && !c.closing) flush_locked(c);
      if (drop || c.closing) freed[slot_of[k - 2]] = close_locked(c);
    }
    for (auto &ring : freed) ring.reset();
  }
  return nullptr;
}

// Closes a listening socket of ours and removes the path when it still names it.
void discard_listener(listen_socket &ls, const char *func) {
  if (ls.fd < 0 || !ls.owned) {
    ls = listen_socket{};
    return;
  }
  if (ls.bound) {
    struct stat st {};
    if (lstat(kEventSocketPath, &st) == 0 && st.st_dev == ls.dev && st.st_ino == ls.ino &&
        unlink(kEventSocketPath) != 0 && errno != ENOENT) {
      log_failure(func, "unlink(" KALVOR_EVENT_SOCKET_PATH ")", errno);
    }
  }
  (void)close(ls.fd);
  ls = listen_socket{};
}

// A listening socket that start gives up on failure, unless it was handed over.
class listener_guard {
 public:
  listen_socket ls;
  listener_guard() = default;
  ~listener_guard() { discard_listener(ls, "kalvor_nl_event_server_start"); }
  listener_guard(const listener_guard &) = delete;
  listener_guard &operator=(const listener_guard &) = delete;
  listen_socket release() {
    const listen_socket out = ls;
    ls = listen_socket{};
    return out;
  }
};

sockaddr_un event_address(socklen_t &len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kEventSocketPath, sizeof kEventSocketPath);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kEventSocketPath - 1);
  return addr;
}

// After EADDRINUSE: true when the path may be bound again (its stale socket
// file was removed, or it is gone); false, logged, when it is left alone.
bool clear_stale_path(const sockaddr_un &addr, socklen_t len, const char *func) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    log_failure(func, "socket(AF_UNIX) to probe " KALVOR_EVENT_SOCKET_PATH, errno);
    return false;
  }
  const int rc = connect(probe, reinterpret_cast<const struct sockaddr *>(&addr), len);
  const int err = rc == 0 ? 0 : errno;
  (void)close(probe);
  // A full backlog (EAGAIN) is a live listener as well.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): %s belongs to a live listener of someone else; left alone", func,
                   kEventSocketPath);
    return false;
  }
  if (err == ENOENT) return true;
  if (err != ECONNREFUSED) {
    log_failure(func, "connect to probe " KALVOR_EVENT_SOCKET_PATH, err);
    return false;
  }
  struct stat st {};
  if (lstat(kEventSocketPath, &st) != 0) {
    if (errno == ENOENT) return true;
    log_failure(func, "lstat(" KALVOR_EVENT_SOCKET_PATH ")", errno);
    return false;
  }
  // Root's own files are ours only when we run as root.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): %s is not a socket of uid %u (mode 0%o, owner %u); left alone", func,
                   kEventSocketPath, static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_mode),
                   static_cast<unsigned>(st.st_uid));
    return false;
  }
  if (unlink(kEventSocketPath) != 0 && errno != ENOENT) {
    log_failure(func, "unlink(" KALVOR_EVENT_SOCKET_PATH ")", errno);
    return false;
  }
  KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): removed the stale socket %s", func, kEventSocketPath);
  return true;
}

bool bind_event_path(listen_socket &ls, const char *func) {
  ls.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ls.fd < 0) {
    log_failure(func, "socket(AF_UNIX, SOCK_STREAM)", errno);
    return false;
  }
  ls.owned = true;
  socklen_t len = 0;
  const sockaddr_un addr = event_address(len);
  for (int attempt = 0;; ++attempt) {
    if (bind(ls.fd, reinterpret_cast<const struct sockaddr *>(&addr), len) == 0) break;
    const int err = errno;
    if (err != EADDRINUSE || attempt > 0) {
      log_failure(func, "bind(" KALVOR_EVENT_SOCKET_PATH ")", err);
      return false;
    }
    if (!clear_stale_path(addr, len, func)) return false;
  }
  struct stat st {};
  if (lstat(kEventSocketPath, &st) != 0) {
    log_failure(func, "lstat(" KALVOR_EVENT_SOCKET_PATH ")", errno);
    return false;
  }
  ls.bound = true;
  ls.dev = st.st_dev;
  ls.ino = st.st_ino;
  // Who may connect is up to the folder, as for the command socket.
  if (chmod(kEventSocketPath, 0666) != 0) {
    log_failure(func, "chmod(" KALVOR_EVENT_SOCKET_PATH ")", errno);
    return false;
  }
  if (listen(ls.fd, kBacklog) != 0) {
    log_failure(func, "listen on " KALVOR_EVENT_SOCKET_PATH, errno);
    return false;
  }
  return true;
}

// Takes init's socket, a descriptor number in text, after checking it.
bool adopt_inherited(listen_socket &ls, const char *text, const char *func) {
  char *end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || number < 0 || number > INT_MAX) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): %s=\"%s\" is no descriptor number", func, kInheritedSocketEnv, text);
    return false;
  }
  const int fd = static_cast<int>(number);
  int domain = 0;
  int type = 0;
  int accepting = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    log_failure(func, "getsockopt(SO_DOMAIN) of the descriptor in ANDROID_SOCKET_kalvor_event_socket", errno);
    return false;
  }
  len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    log_failure(func, "getsockopt(SO_TYPE) of the descriptor in ANDROID_SOCKET_kalvor_event_socket", errno);
    return false;
  }
  if (domain != AF_UNIX || type != SOCK_STREAM) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): descriptor %d of %s is no UNIX stream socket (domain %d, type %d)",
                   func, fd, kInheritedSocketEnv, domain, type);
    return false;
  }
  // Neither a program this process starts nor a client that leaves before
  // accept may keep the server thread waiting on it.
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    log_failure(func, "fcntl(O_NONBLOCK) of the descriptor in ANDROID_SOCKET_kalvor_event_socket", errno);
    return false;
  }
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) {
    log_failure(func, "fcntl(FD_CLOEXEC) of the descriptor in ANDROID_SOCKET_kalvor_event_socket", errno);
    return false;
  }
  len = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) accepting = 0;
  if (accepting == 0 && listen(fd, kBacklog) != 0) {
    log_failure(func, "listen on the descriptor in ANDROID_SOCKET_kalvor_event_socket", errno);
    return false;
  }
  life.inherited_fd = fd;
  ls.fd = fd;
  ls.owned = false;
  return true;
}

bool open_listener(listen_socket &ls, const char *func) {
  if (life.inherited_fd >= 0) {
    ls.fd = life.inherited_fd;
    ls.owned = false;
    return true;
  }
  const char *inherited = life.inherited_gone ? nullptr : std::getenv(kInheritedSocketEnv);
  if (inherited != nullptr) return adopt_inherited(ls, inherited, func);
  return bind_event_path(ls, func);
}

void close_connections_locked() {
  for (connection &c : server.conns) {
    if (c.fd >= 0) (void)close(c.fd);
    c = connection{};
  }
}

// The server mutex is a leaf, so where these run among the library's other
// fork handlers does not matter; the life mutex is held only by start and
// stop, which log but take no other lock of the library.
void server_fork_prepare() {
  (void)pthread_mutex_lock(&server_life_mutex);
  (void)pthread_mutex_lock(&server.mutex);
}

void server_fork_parent() {
  (void)pthread_mutex_unlock(&server.mutex);
  (void)pthread_mutex_unlock(&server_life_mutex);
}

// The child has no server thread: it closes its copies of the server's
// descriptors and may start a server of its own. The sockets are not shut
// down and the path stays: the parent goes on serving them.
void server_fork_child() {
  close_connections_locked();
  if (server.serving) (void)close(server.wake_fd);
  server.serving = false;
  server.wake_fd = -1;
  server.listen_fd = -1;
  if (life.listener.fd >= 0 && life.listener.owned) (void)close(life.listener.fd);
  if (life.inherited_fd >= 0) {
    (void)close(life.inherited_fd);
    life.inherited_gone = true;
  }
  life.inherited_fd = -1;
  life.listener = listen_socket{};
  life.running = false;
  life.thread = pthread_t{};
  server_active.store(false, std::memory_order_relaxed);
  server_stopping.store(false, std::memory_order_relaxed);
  (void)pthread_mutex_unlock(&server.mutex);
  (void)pthread_mutex_unlock(&server_life_mutex);
}

// Installed when the library is loaded, after the log's and the client's
// handlers, while no thread of the library runs. 0, or the error number.
int server_fork_handlers_err = 0;
__attribute__((constructor(103))) void server_install_fork_handlers() {
  server_fork_handlers_err = pthread_atfork(server_fork_prepare, server_fork_parent, server_fork_child);
}

// Well-formed as kalvor_nl_send_msg builds them: the length in the header is the message's.
bool message_ok(const uint8_t *msg, uint32_t len) {
  if (msg == nullptr || len < kHdrLen || len > KALVOR_NL_MSG_MAX_LEN || len % 4 != 0) return false;
  uint32_t nlmsg_len = 0;
  std::memcpy(&nlmsg_len, msg, sizeof nlmsg_len);
  return nlmsg_len == len;
}

}  // namespace

namespace kalvor {

void event_server_broadcast(const uint8_t *msg, uint32_t len) {
  if (!server_active.load(std::memory_order_acquire)) return;
  if (!message_ok(msg, len)) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not a netlink message of %u bytes, not sent", __func__, len);
    return;
  }
  accept_report report;
  {
    server_guard guard;
    if (!server.serving) return;
    accept_locked(report);
    bool wake = false;
    for (connection &c : server.conns) {
      if (c.fd < 0 || c.closing) continue;
      if (offer_locked(c, msg, len)) wake = true;
    }
    if (wake) wake_signal(server.wake_fd);
  }
  finish_accept(report);
}

}  // namespace kalvor

extern "C" {

KALVOR_API int kalvor_nl_event_server_start(void) {
  kalvor_log_func_entry();
  life_guard life_lock;
  if (life.running) {
    kalvor_log_func_exit();
    return 0;
  }
  // Without them a child could inherit the server's mutexes held.
  if (server_fork_handlers_err != 0) {
    log_failure(__func__, "pthread_atfork", server_fork_handlers_err);
    kalvor_log_func_exit();
    return -1;
  }
  listener_guard listener;
  if (!open_listener(listener.ls, __func__)) {
    kalvor_log_func_exit();
    return -1;
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    log_failure(__func__, "eventfd", errno);
    kalvor_log_func_exit();
    return -1;
  }
  {
    server_guard guard;
    server.serving = true;
    server.listen_fd = listener.ls.fd;
    server.wake_fd = wake_fd;
    server.port = static_cast<uint32_t>(getpid()) & kPortMask;
    server.accept_resume_ns = 0;
    server.refused = log_limit{};
    server.accept_failed = log_limit{};
  }
  server_stopping.store(false, std::memory_order_release);
  // Signals meant for the host go to the host's threads.
  sigset_t all;
  sigset_t old;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread{};
  const int rc = pthread_create(&thread, nullptr, server_main, nullptr);
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    log_failure(__func__, "pthread_create", rc);
    {
      server_guard guard;
      server.serving = false;
      server.listen_fd = -1;
      server.wake_fd = -1;
    }
    (void)close(wake_fd);
    kalvor_log_func_exit();
    return -1;
  }
  life.thread = thread;
  life.listener = listener.release();
  life.running = true;
  server_active.store(true, std::memory_order_release);
  kalvor_log(KALVOR_LOG_HIGH, "%s(): serving events on %s", __func__,
             life.listener.owned ? kEventSocketPath : "the socket from init");
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_event_server_stop(void) {
  kalvor_log_func_entry();
  life_guard life_lock;
  if (!life.running) {
    kalvor_log(KALVOR_LOG_LOW, "%s(): no event server runs", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  // A broadcast that already passed this test finds serving cleared below, or runs before it.
  server_active.store(false, std::memory_order_release);
  server_stopping.store(true, std::memory_order_release);
  wake_signal(server.wake_fd);
  const int rc = pthread_join(life.thread, nullptr);
  if (rc != 0) log_failure(__func__, "pthread_join", rc);
  int wake_fd = -1;
  {
    server_guard guard;
    close_connections_locked();
    server.serving = false;
    wake_fd = server.wake_fd;
    server.wake_fd = -1;
    server.listen_fd = -1;
  }
  (void)close(wake_fd);
  discard_listener(life.listener, __func__);
  life.running = false;
  life.thread = pthread_t{};
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"
