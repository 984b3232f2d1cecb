// SPDX-License-Identifier: Apache-2.0
// The netlink transport: sockets, message buffers, send and receive. The
// socket listener thread is in kalvor_listener.cpp.

#include "kalvor_netlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_atomic.h"
#include "kalvor_attr.h"
#include "kalvor_error_text.h"
#include "kalvor_event_server.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"

static_assert(sizeof(struct sockaddr_nl) == 12);
static_assert(sizeof(struct nlmsghdr) == 16);

extern "C" {
KALVOR_API uint32_t nl_seqno = 0;
}

namespace {

constexpr uint32_t kTransportPortMask = 0x7fffffffu;
constexpr uint32_t kTransportHdrLen = sizeof(struct nlmsghdr);

// The port id of this process, getpid() & 0x7fffffff, kept here to spare a
// system call per sent message (glibc does not cache the pid); a forked
// child clears it in its atfork handler and so sends its own pid. 0 means
// not known yet (no process has pid 0).
std::atomic<uint32_t> transport_port_cache{0};
// Whether that handler is installed; without it a child could send its
// parent's pid, so the pid is asked for every time.
bool transport_fork_handler_set = false;

void transport_fork_child() { transport_port_cache.store(0, std::memory_order_relaxed); }

// Installed when the library is loaded: installed by a first send instead,
// it could meet another thread's fork and leave the child the one-time
// guard of its installation half taken.
__attribute__((constructor)) void transport_install_fork_handler() {
  transport_fork_handler_set = pthread_atfork(nullptr, nullptr, transport_fork_child) == 0;
}

uint32_t transport_own_port() {
  uint32_t port = transport_port_cache.load(std::memory_order_relaxed);
  if (port != 0) return port;
  port = static_cast<uint32_t>(getpid()) & kTransportPortMask;
  if (transport_fork_handler_set) transport_port_cache.store(port, std::memory_order_relaxed);
  return port;
}

constexpr uint32_t transport_align4(uint32_t n) { return (n + 3u) & ~3u; }

const char *transport_error_text(int err, char *buf, size_t len) { return kalvor::error_text(err, buf, len); }

// Receive buffer of a listener's socket: a daemon multicasts a burst of link
// events faster than a client thread that is off the processor for a while
// reads them, and netlink drops whatever does not fit. 8 MiB (doubled by the
// kernel) holds a whole burst even while the reader does not run; the kernel
// takes the memory only while datagrams are queued (docs/performance.md,
// "The receive path, for bursts").
constexpr int kListenerRcvBuf = 8 << 20;

// Past net.core.rmem_max only with CAP_NET_ADMIN; without it SO_RCVBUF gets
// as much as that limit allows. A socket that keeps the default still works.
// False, with errno set, when neither call took.
bool listener_grow_rcvbuf(int fd) {
  const int size = kListenerRcvBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return true;
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

// Overruns of receive buffers in this process.
std::atomic<uint32_t> transport_overruns{0};

// Binds sk->fd to a port the kernel picks and records that port in
// local_addr; false, with errno set, when that fails too.
bool transport_bind_any(kalvor_nl_sk_info &sk) {
  struct sockaddr_nl any = sk.local_addr;
  any.nl_pid = 0;
  if (bind(sk.fd, reinterpret_cast<const struct sockaddr *>(&any), sizeof any) < 0) return false;
  struct sockaddr_nl bound {};
  socklen_t len = sizeof bound;
  if (getsockname(sk.fd, reinterpret_cast<struct sockaddr *>(&bound), &len) < 0) return false;
  sk.local_addr.nl_pid = bound.nl_pid;
  return true;
}

}  // namespace

namespace kalvor {

int open_netlink(kalvor_nl_sk_info &sk, uint32_t protocol, uint32_t groups, open_outcome &out) {
  out = {};
  sk.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, static_cast<int>(protocol));
  if (sk.fd < 0) {
    out = {"socket", errno, 0, 0, 0};
    return -1;
  }
  std::memset(&sk.local_addr, 0, sizeof sk.local_addr);
  std::memset(&sk.peer_addr, 0, sizeof sk.peer_addr);
  sk.local_addr.nl_family = AF_NETLINK;
  sk.local_addr.nl_pid = transport_own_port();
  sk.local_addr.nl_groups = groups;
  if (bind(sk.fd, reinterpret_cast<const struct sockaddr *>(&sk.local_addr), sizeof sk.local_addr) < 0) {
    // Port ids are free for any local process to take, and the next pids are
    // easy to guess: a port taken by someone else must not keep us off the
    // groups. The kernel picks a free port instead; multicast still arrives.
    if (errno != EADDRINUSE || !transport_bind_any(sk)) {
      out = {"bind", errno, 0, 0, 0};
      // A failed open leaves nothing behind for the caller to close.
      (void)close(sk.fd);
      sk.fd = -1;
      return -1;
    }
    kalvor_log(KALVOR_LOG_ERROR, "nl_open_sock: port %u is in use, bound port %u instead\n", transport_own_port(),
               sk.local_addr.nl_pid);
  }
  if (groups == 0) return 0;
  // A bind that succeeds says nothing about the groups: a kernel may drop
  // one it will not let user space join. The bound address tells, and the
  // membership option gives the kernel's reason.
  struct sockaddr_nl bound {};
  socklen_t len = sizeof bound;
  out.granted = groups;
  if (getsockname(sk.fd, reinterpret_cast<struct sockaddr *>(&bound), &len) == 0 && len >= sizeof bound) {
    out.granted = bound.nl_groups & groups;
  }
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((groups & mask) == 0 || (out.granted & mask) != 0) continue;
    const int group = static_cast<int>(bit) + 1;
    if (setsockopt(sk.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
      out.granted |= mask;
    } else if (out.refused_group == 0) {
      out.refused_group = bit + 1;
      out.join_err = errno;
    }
  }
  return out.granted == groups ? 0 : 1;
}

bool grow_rcvbuf(int fd) { return listener_grow_rcvbuf(fd); }

recv_result recv_into(int fd, struct msghdr &msg, bool wait) {
  const ssize_t got = recvmsg(fd, &msg, wait ? 0 : MSG_DONTWAIT);
  if (got < 0) {
    const int err = errno;
    if (!wait && (err == EAGAIN || err == EWOULDBLOCK)) return {recv_status::empty, 0, err, 0, 0, false, 0};
    return {err == ENOBUFS ? recv_status::overrun : recv_status::failed, 0, err, 0, 0, false, 0};
  }
  // A zero-length read is reported like a failure, with whatever errno holds.
  if (got == 0) return {recv_status::failed, 0, errno, 0, 0, false, 0};
  if (msg.msg_namelen != sizeof(struct sockaddr_nl)) return {recv_status::bad_name, 0, 0, 0, 0, false, 0};
  if ((msg.msg_flags & MSG_TRUNC) != 0) return {recv_status::truncated, 0, 0, 0, 0, false, 0};
  return {recv_status::ok, static_cast<uint32_t>(got), 0, 0, 0, false, 0};
}

unsigned recv_queued(int fd, recv_batch &batch, recv_result *results, unsigned want) {
  kalvor_assert(want >= 1 && want <= recv_batch::kSlots);
  if (!batch.armed) {
    for (unsigned i = 0; i < recv_batch::kSlots; ++i) {
      batch.iovs[i] = {batch.bufs[i], sizeof batch.bufs[i]};
      struct msghdr &msg = batch.hdrs[i].msg_hdr;
      msg = {};
      msg.msg_name = &batch.names[i];
      msg.msg_iov = &batch.iovs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = batch.controls[i];
      batch.hdrs[i].msg_len = 0;
    }
    batch.armed = true;
  }
  // The kernel shortens these two in each slot it fills; nothing else of a
  // header changes, so only the slots of this read are re-armed.
  for (unsigned i = 0; i < want; ++i) {
    batch.hdrs[i].msg_hdr.msg_namelen = sizeof batch.names[i];
    batch.hdrs[i].msg_hdr.msg_controllen = sizeof batch.controls[i];
  }
  const int got = recvmmsg(fd, batch.hdrs, want, MSG_DONTWAIT, nullptr);
  if (got <= 0) {
    const int err = errno;
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      results[0] = {recv_status::empty, 0, err, 0, 0, false, 0};
    } else {
      results[0] = {got < 0 && err == ENOBUFS ? recv_status::overrun : recv_status::failed, 0, err, 0, 0, false, 0};
    }
    return 1;
  }
  const auto count = static_cast<unsigned>(got);
  for (unsigned i = 0; i < count; ++i) {
    const struct msghdr &msg = batch.hdrs[i].msg_hdr;
    if (msg.msg_namelen != sizeof(struct sockaddr_nl)) {
      results[i] = {recv_status::bad_name, 0, 0, 0, 0, false, 0};
    } else if ((msg.msg_flags & MSG_TRUNC) != 0) {
      results[i] = {recv_status::truncated, 0, 0, 0, 0, false, 0};
    } else {
      recv_result &res = results[i];
      res = {recv_status::ok, batch.hdrs[i].msg_len, 0, 0, 0, false, 0};
      struct sockaddr_nl from {};
      std::memcpy(&from, &batch.names[i], sizeof from);
      res.sender_port = from.nl_pid;
      res.sender_groups = from.nl_groups;
      // The kernel wrote the control data within msg_controllen; the macros
      // walk it with that bound.
      auto *hdr = const_cast<struct msghdr *>(&msg);
      for (struct cmsghdr *c = CMSG_FIRSTHDR(hdr); c != nullptr; c = CMSG_NXTHDR(hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
          struct ucred cred {};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          res.has_uid = true;
          res.sender_uid = cred.uid;
        }
      }
    }
  }
  return count;
}

bool socket_drops(int fd, uint32_t &drops) {
  drops = 0;
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0 || len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    return false;
  }
  drops = meminfo[SK_MEMINFO_DROPS];
  return true;
}

bool count_overrun(int fd, uint32_t &overruns, uint32_t &drops) {
  overruns = transport_overruns.fetch_add(1, std::memory_order_relaxed) + 1;
  return socket_drops(fd, drops);
}

void log_recv(const char *func, int fd, const recv_result &result) {
  switch (result.status) {
    case recv_status::ok:
      KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "Received nl msg, recvmsg returned %d\n", static_cast<int>(result.len));
      break;
    case recv_status::empty: break;
    case recv_status::failed:
    case recv_status::overrun:
      KALVOR_LOG_SYS_ERRNUM_AS_(func, "Received nl_msg, recvmsg failed:", result.err);
      if (result.status == recv_status::overrun) {
        uint32_t overruns = 0;
        uint32_t drops = 0;
        if (count_overrun(fd, overruns, drops)) {
          KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR,
                         "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost (%u dropped on this "
                         "socket)\n",
                         fd, overruns, drops);
        } else {
          KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR,
                         "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost\n", fd, overruns);
        }
      }
      break;
    case recv_status::bad_name:
      KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "rcvd msg with namelen != sizeof sockaddr_nl\n");
      break;
    case recv_status::truncated: KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "Rcvd msg truncated!\n"); break;
  }
}

}  // namespace kalvor

extern "C" {

// ---- Netlink sockets and message buffers ----------------------------------

KALVOR_API int kalvor_nl_open_sock(kalvor_nl_sk_info *sk, uint32_t protocol, uint32_t groups) {
  kalvor_log_func_entry();
  kalvor_assert(sk != nullptr);
  kalvor::open_outcome out{};
  const int rc = kalvor::open_netlink(*sk, protocol, groups, out);
  if (rc < 0) {
    errno = out.err;
    kalvor_log_sys_err(std::strcmp(out.failed_call, "socket") == 0 ? "nl_open_sock: socket failed:"
                                                                   : "nl_open_sock: bind failed:");
    kalvor_log_func_exit();
    return -1;
  }
  if (rc > 0) {
    // The socket is usable for sending and unicasts, and callers that only
    // send (a daemon) must keep working: report, do not fail.
    char buf[128];
    kalvor_log(KALVOR_LOG_ERROR,
               "nl_open_sock: the kernel refused multicast groups 0x%08x of protocol %u (joined 0x%08x; "
               "NETLINK_ADD_MEMBERSHIP %u: (%d)%s)\n",
               groups & ~out.granted, protocol, out.granted, out.refused_group, out.join_err,
               transport_error_text(out.join_err, buf, sizeof buf));
  }
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API kalvor_nl_msg_buf *kalvor_nl_alloc_msg(uint32_t size) {
  if (size > KALVOR_NL_MSG_MAX_LEN) return nullptr;
  auto *msg = static_cast<kalvor_nl_msg_buf *>(std::malloc(sizeof(kalvor_nl_msg_buf)));
  if (msg == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on msgh kalvor_malloc: %d\n", static_cast<int>(sizeof(kalvor_nl_msg_buf)));
    return nullptr;
  }
  auto *addr = static_cast<struct sockaddr_nl *>(std::malloc(sizeof(struct sockaddr_nl)));
  if (addr == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on nladdr kalvor_malloc: %d\n", static_cast<int>(sizeof(struct sockaddr_nl)));
    std::free(msg);
    return nullptr;
  }
  auto *iov = static_cast<struct iovec *>(std::malloc(sizeof(struct iovec)));
  if (iov == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on iov kalvor_malloc: %d\n", static_cast<int>(sizeof(struct iovec)));
    std::free(addr);
    std::free(msg);
    return nullptr;
  }
  // malloc(0) may return null where it is not an error; one byte keeps a
  // zero-sized buffer allocatable everywhere.
  void *data = std::malloc(size == 0 ? 1 : size);
  if (data == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on buf kalvor_malloc: %d\n", static_cast<int>(size));
    std::free(iov);
    std::free(addr);
    std::free(msg);
    return nullptr;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->nl_family = AF_NETLINK;
  iov->iov_base = data;
  iov->iov_len = size;
  std::memset(msg, 0, sizeof *msg);
  msg->msg_name = addr;
  msg->msg_namelen = sizeof *addr;
  msg->msg_iov = iov;
  msg->msg_iovlen = 1;
  msg->msg_control = nullptr;
  msg->msg_controllen = 0;
  msg->msg_flags = 0;
  return msg;
}

KALVOR_API void kalvor_nl_release_msg(kalvor_nl_msg_buf *msg) {
  if (msg == nullptr) return;
  if (msg->msg_iov != nullptr) {
    if (msg->msg_iov->iov_base != nullptr) std::free(msg->msg_iov->iov_base);
    std::free(msg->msg_iov);
  }
  if (msg->msg_name != nullptr) std::free(msg->msg_name);
  std::free(msg);
}

// ---- Netlink send and receive ----------------------------------------------

KALVOR_API int kalvor_nl_send_msg(int fd, uint32_t dst_port, const void *payload, uint16_t len) {
  kalvor_log_func_entry();
  const uint32_t total = transport_align4(kTransportHdrLen + len);
  kalvor_nl_msg_buf *msg = kalvor_nl_alloc_msg(total);
  if (msg == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on kalvor_nl_alloc_msg\n");
    kalvor_log_func_exit();
    return -1;
  }
  auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
  addr->nl_family = AF_NETLINK;
  addr->nl_pid = dst_port;
  addr->nl_groups = dst_port == 0 ? KALVOR_NL_EVENT_GROUPS : 0;

  auto *data = static_cast<uint8_t *>(msg->msg_iov->iov_base);
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = total;
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  hdr.nlmsg_flags = 0;
  hdr.nlmsg_seq = kalvor::atomic_view<uint32_t>(nl_seqno).fetch_add(1) + 1;
  hdr.nlmsg_pid = transport_own_port();
  std::memcpy(data, &hdr, sizeof hdr);
  uint32_t filled = kTransportHdrLen;
  if (payload != nullptr && len != 0) {
    std::memcpy(data + filled, payload, len);
    filled += len;
  }
  // The buffer is fresh heap memory: never hand its old contents to the kernel.
  std::memset(data + filled, 0, total - filled);

  int result = 0;
  const ssize_t sent = sendmsg(fd, msg, 0);
  if (sent <= 0) {
    kalvor_log_sys_err("Writing nl_msg, sendmsg failed:");
    result = -1;
  } else {
    kalvor_log(KALVOR_LOG_MEDIUM, "Generated nl msg, sendmsg returned %d\n", static_cast<int>(sent));
  }
  // The event channel's other paths, for clients on kernels that refuse the
  // generic group to them.
  if (dst_port == 0) {
    kalvor::event_mirror_send(fd, *msg);
    kalvor::event_server_broadcast(data, total);
  }
  kalvor_nl_release_msg(msg);
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_nl_recv_msg(int fd, kalvor_nl_msg_buf **msg, uint32_t *len) {
  kalvor_assert(msg != nullptr);
  kalvor_assert(len != nullptr);
  kalvor_log_func_entry();
  kalvor_nl_msg_buf *buf = kalvor_nl_alloc_msg(KALVOR_NL_MSG_MAX_LEN);
  if (buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on kalvor_nl_alloc_msg\n");
  } else {
    const kalvor::recv_result got = kalvor::recv_into(fd, *buf, true);
    kalvor::log_recv(__func__, fd, got);
    if (got.status == kalvor::recv_status::ok) {
      *msg = buf;
      *len = got.len;
      kalvor_log_func_exit();
      return 0;
    }
  }
  kalvor_nl_release_msg(buf);
  *msg = nullptr;
  *len = 0;
  kalvor_log_func_exit();
  return -1;
}

}  // extern "C"
