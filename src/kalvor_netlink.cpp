// SPDX-License-Identifier: Apache-2.0
// The netlink transport: sockets, message buffers, send and receive, the
// socket listener thread and listener setup and teardown.

#include "kalvor_netlink.h"

#include <errno.h>
#include <linux/futex.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_atomic.h"
#include "kalvor_attr.h"
#include "kalvor_error_text.h"
#include "kalvor_event_server.h"
#include "kalvor_interrupt.h"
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

// The port id of this process, getpid() & 0x7fffffff. glibc does not cache
// the process id, and a system call per sent message is measurable, so it is
// kept here; a forked child clears it in its atfork handler and so sends its
// own pid. 0 means not known yet (no process has pid 0).
std::atomic<uint32_t> transport_port_cache{0};
// Whether that handler is installed; without it a child could send its
// parent's pid, so the pid is asked for every time.
bool transport_fork_handler_set = false;

// Held by a listener thread while it closes a descriptor of its own, outside
// any lock of its user (the wake-up descriptor as it ends, a socket handed
// over by a teardown), and by a fork: a child sees each descriptor either
// open and still recorded or closed, never closed in the parent alone. No
// registry call takes it, so the client's fork handler, which runs after
// this one and waits for registry calls, cannot wait for a holder of it.
pthread_mutex_t transport_close_mutex = PTHREAD_MUTEX_INITIALIZER;

void transport_fork_prepare() { (void)pthread_mutex_lock(&transport_close_mutex); }
void transport_fork_parent() { (void)pthread_mutex_unlock(&transport_close_mutex); }
void transport_fork_child() {
  transport_port_cache.store(0, std::memory_order_relaxed);
  (void)pthread_mutex_unlock(&transport_close_mutex);
}

// Installed when the library is loaded: installed by a first send instead,
// it could meet another thread's fork and leave the child the one-time
// guard of its installation half taken.
__attribute__((constructor)) void transport_install_fork_handler() {
  transport_fork_handler_set = pthread_atfork(transport_fork_prepare, transport_fork_parent, transport_fork_child) == 0;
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

// Receive buffer of a listener's socket. The kernel's default (rmem_default,
// commonly 208 KiB) holds about 250 small or 160 full-size event datagrams,
// and a daemon multicasts a burst of link events faster than a client thread
// that is off the processor for a while (a loaded phone) reads them; netlink
// drops whatever does not fit. 8 MiB, which the kernel doubles for its
// bookkeeping, holds a whole burst of 10,000 full-size events (each takes
// about 1.3 KiB of it) even while the reader does not run at all. It is
// memory the kernel takes only while datagrams are queued.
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

kalvor::atomic_view<bool> listener_running(kalvor_socklthrd_info &info) {
  return kalvor::atomic_view<bool>(info.running);
}
kalvor::atomic_view<uint32_t> listener_holds(kalvor_socklthrd_info &info) {
  return kalvor::atomic_view<uint32_t>(info.wake_holds);
}

// What the thread is doing with its table, as far as closing the socket is
// concerned. Teardown closes the socket itself once no pass is being served:
// from another thread it waits for the end of the pass; from a callback on the
// listener thread (which cannot wait for its own pass) it hands the descriptor
// over and the thread closes it right after the pass.
enum listener_pass_stage : uint32_t {
  kListenerIdle = 0,          // waiting, or between passes
  kListenerServing = 1,       // calling callbacks
  kListenerClosePending = 2,  // serving, and deferred_fd is the thread's to close
  kListenerClosed = 3,        // teardown has closed the socket or handed it over
  kListenerAwaited = 4,       // serving, and a teardown waits for the pass to end
};

// The record whose table this thread is serving, if any.
thread_local const kalvor_socklthrd_info *listener_serving = nullptr;

kalvor::atomic_view<uint32_t> listener_pass_state(kalvor_socklthrd_info &info) {
  return kalvor::atomic_view<uint32_t>(info.pass_state);
}

// The wake-up eventfd is shared by the listener thread and a teardown that
// signals it. Neither may close it while the other can still touch it, and
// teardown does not wait for the thread, so the descriptor is counted: the
// thread holds it from start until it leaves its loop, a teardown while it
// signals, and the last one to let go closes it.
bool listener_wake_hold(kalvor_socklthrd_info &info) {
  auto holds = listener_holds(info);
  uint32_t seen = holds.load(std::memory_order_acquire);
  while (seen != 0) {
    if (holds.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

void listener_wake_drop(kalvor_socklthrd_info &info) {
  const int fd = info.wake_fd;
  if (listener_holds(info).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    info.wake_fd = -1;
    close(fd);
  }
}

// The thread's drop, which no lock of its user covers: a fork meanwhile
// would leave the child a descriptor its records say is closed.
void listener_wake_drop_on_thread(kalvor_socklthrd_info &info) {
  (void)pthread_mutex_lock(&transport_close_mutex);
  listener_wake_drop(info);
  (void)pthread_mutex_unlock(&transport_close_mutex);
}

void listener_wake_signal(int fd) {
  const uint64_t one = 1;
  // Can only fail when the counter is already huge, which wakes the thread just as well.
  [[maybe_unused]] const ssize_t rc = write(fd, &one, sizeof one);
}

void listener_wake_drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t rc = read(fd, &count, sizeof count);
}

void listener_reset(kalvor_socklthrd_info &info, kalvor_socklthrd_fd_entry *table, uint32_t capacity) {
  info.fd_table = table;
  info.fd_capacity = capacity;
  info.fd_count = 0;
  info.max_fd = 0;
  FD_ZERO(&info.read_set);
  info.wake_fd = -1;
  listener_holds(info).store(0, std::memory_order_release);
  info.deferred_fd = -1;
  listener_pass_state(info).store(kListenerIdle, std::memory_order_release);
}

// A pass begins unless teardown closed the socket since the wait returned.
bool listener_pass_begin(kalvor_socklthrd_info &info) {
  uint32_t expected = kListenerIdle;
  if (!listener_pass_state(info).compare_exchange_strong(expected, kListenerServing, std::memory_order_acq_rel)) {
    return false;
  }
  listener_serving = &info;
  return true;
}

long listener_futex(uint32_t *word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// A socket handed over during the pass is closed right after it; a teardown
// that waits for the pass is let go.
void listener_pass_end(kalvor_socklthrd_info &info) {
  listener_serving = nullptr;
  auto state = listener_pass_state(info);
  uint32_t expected = kListenerServing;
  if (state.compare_exchange_strong(expected, kListenerIdle, std::memory_order_acq_rel)) return;
  if (expected == kListenerClosePending) {
    (void)pthread_mutex_lock(&transport_close_mutex);
    close(info.deferred_fd);
    info.deferred_fd = -1;
    (void)pthread_mutex_unlock(&transport_close_mutex);
  }
  state.store(kListenerClosed, std::memory_order_release);
  // A teardown on another thread may wait in either state.
  (void)listener_futex(&info.pass_state, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// What teardown does with the socket.
enum class listener_close_action {
  close_now,       // close it now (after waiting for a pass on another thread to end)
  handed_over,     // the pass closes it (a teardown from a callback on the listener thread), or has closed it
  already_closed,  // an earlier teardown closed it: the descriptor may belong to someone else by now
};

// Teardown's side of the pass state.
listener_close_action listener_close_now(kalvor_socklthrd_info &info, int fd) {
  auto state = listener_pass_state(info);
  const bool own_pass = listener_serving == &info;
  bool awaiting = false;  // this call marked the pass awaited: it closes the socket after it
  uint32_t seen = state.load(std::memory_order_acquire);
  for (;;) {
    switch (seen) {
      case kListenerIdle:
        if (state.compare_exchange_weak(seen, kListenerClosed, std::memory_order_acq_rel)) {
          return listener_close_action::close_now;
        }
        break;
      case kListenerServing:
        if (own_pass) {
          info.deferred_fd = fd;
          if (state.compare_exchange_weak(seen, kListenerClosePending, std::memory_order_acq_rel)) {
            return listener_close_action::handed_over;
          }
        } else if (state.compare_exchange_weak(seen, kListenerAwaited, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
          seen = kListenerAwaited;
          awaiting = true;
        }
        break;
      case kListenerAwaited:
      case kListenerClosePending: {
        // Another teardown closes the socket at or after the end of this pass.
        if (own_pass) return listener_close_action::handed_over;
        // Sleeps only while the word still says a pass is being served.
        (void)listener_futex(&info.pass_state, FUTEX_WAIT_PRIVATE, seen);
        const uint32_t waited_for = seen;
        seen = state.load(std::memory_order_acquire);
        // The pass closed the socket that a callback handed over.
        if (waited_for == kListenerClosePending && seen == kListenerClosed) return listener_close_action::handed_over;
        if (waited_for == kListenerAwaited && seen == kListenerClosed) {
          return awaiting ? listener_close_action::close_now : listener_close_action::already_closed;
        }
        break;
      }
      default: return listener_close_action::already_closed;
    }
  }
}

// The descriptors the thread waits on: its table as added (a blanked entry
// keeps its place, as in the read set), and the wake-up descriptor last.
// Small tables live on the thread's stack.
constexpr uint32_t kListenerStackFds = 8;

void *kalvor_nl_socklthrd_main(void *arg) {
  // A cancel from a callback's thread handle must not end the thread with
  // its user's lock held or its wake-up descriptor counted.
  const kalvor::no_cancel no_cancel;
  auto *info = static_cast<kalvor_socklthrd_info *>(arg);
  kalvor_assert(info != nullptr);
  kalvor_assert(info->fd_table != nullptr);
  kalvor_assert(info->fd_count >= 1);
  // Constant while this thread holds it: start wrote it before creating us.
  const int wake_fd = info->wake_fd;
  // Descriptors are added before start, so the count is fixed for this run.
  const uint32_t count = info->fd_count;
  struct pollfd stack_fds[kListenerStackFds + 1];
  struct pollfd *polled = stack_fds;
  if (count > kListenerStackFds) {
    polled = static_cast<struct pollfd *>(std::malloc((count + 1u) * sizeof(struct pollfd)));
    if (polled == nullptr) kalvor_fatal("kalvor_nl_socklthrd_main: no memory for the descriptors to wait on!");
  }
  for (uint32_t i = 0; i < count; ++i) {
    polled[i] = {kalvor::atomic_view<int>(info->fd_table[i].fd).load(), POLLIN, 0};
  }
  polled[count] = {wake_fd, POLLIN, 0};
  auto running = listener_running(*info);
  kalvor::interrupt_report interrupted;
  // Start raised the flag before creating us; a teardown that came before
  // our first wait ends the thread without one.
  while (running.load(std::memory_order_acquire)) {
    // poll has no limit on descriptor numbers, unlike select's fd_set.
    const int rc = poll(polled, count + 1u, -1);
    if (rc < 0) {
      const int err = errno;
      char buf[128];
      if (err != EINTR) {
        kalvor_log(KALVOR_LOG_ERROR, "select returned with errno=[%d,%s]\n", err,
                   transport_error_text(err, buf, sizeof buf));
      } else if (interrupted.due()) {
        // A signal is no error: a low line, at most one a second, the later
        // ones with the count since the last.
        const uint32_t n = interrupted.take();
        if (interrupted.first()) {
          kalvor_log(KALVOR_LOG_LOW, "select returned with errno=[%d,%s]\n", err,
                     transport_error_text(err, buf, sizeof buf));
        } else {
          kalvor_log(KALVOR_LOG_LOW,
                     "select returned with errno=[%d,%s] (%u interrupted waits since the last report)\n", err,
                     transport_error_text(err, buf, sizeof buf), n);
        }
      }
      if (!running.load(std::memory_order_acquire)) break;
      if (err != EINTR) kalvor_fatal("kalvor_nl_socklthrd_main: select failed!");
      continue;
    }
    if (rc == 0) {
      kalvor_log(KALVOR_LOG_HIGH, "select returned with 0");
      continue;
    }
    if (polled[count].revents != 0) listener_wake_drain(wake_fd);
    // A descriptor that is not open is what made select fail with EBADF:
    // the end of the thread after teardown closed the socket, and fatal
    // while the listener is meant to run, as before.
    bool closed = false;
    for (uint32_t i = 0; i < count; ++i) closed = closed || (polled[i].revents & POLLNVAL) != 0;
    if (closed) {
      if (!running.load(std::memory_order_acquire)) break;
      char buf[128];
      kalvor_log(KALVOR_LOG_ERROR, "select returned with errno=[%d,%s]\n", EBADF,
                 transport_error_text(EBADF, buf, sizeof buf));
      kalvor_fatal("kalvor_nl_socklthrd_main: select failed!");
    }
    // Teardown closes the socket once no pass is being served; a pass that
    // begins after that finds the state closed and serves nothing.
    if (!listener_pass_begin(*info)) continue;
    for (uint32_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      // Teardown clears the flag, then the callback, then the descriptor;
      // reading them the other way round sees either the whole old entry or
      // a blank one, never the old callback with a blanked descriptor.
      kalvor_socklthrd_fd_entry &entry = info->fd_table[i];
      const int fd = kalvor::atomic_view<int>(entry.fd).load();
      const kalvor_socklthrd_read_cb cb = kalvor::atomic_view<kalvor_socklthrd_read_cb>(entry.read_cb).load();
      if (fd != polled[i].fd) continue;
      if (cb == nullptr) {
        if (!running.load(std::memory_order_acquire)) continue;  // blanked while being read
        kalvor_log(KALVOR_LOG_ERROR, "No function available to processpackets. This should not happen");
      } else if (cb(fd) != 0) {
        kalvor_log(KALVOR_LOG_ERROR, "Error on read callback[%d] fd=%d\n", static_cast<int>(i), fd);
      }
    }
    listener_pass_end(*info);
    for (uint32_t i = 0; i <= count; ++i) polled[i].revents = 0;
  }
  if (polled != stack_fds) std::free(polled);
  if (wake_fd >= 0) listener_wake_drop_on_thread(*info);
  return nullptr;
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

// ---- Socket listener thread -------------------------------------------------

KALVOR_API int kalvor_nl_socklthrd_init(kalvor_socklthrd_info *info, kalvor_socklthrd_fd_entry *table,
                                        uint32_t capacity) {
  kalvor_log_func_entry();
  if (info == nullptr || table == nullptr) {
    kalvor_log_func_exit();
    return -1;
  }
  listener_reset(*info, table, capacity);
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_socklthrd_addfd(kalvor_socklthrd_info *info, int fd, kalvor_socklthrd_read_cb cb) {
  kalvor_log_func_entry();
  if (info == nullptr || info->fd_table == nullptr || info->fd_count >= info->fd_capacity || fd < 0) {
    kalvor_log_func_exit();
    return -1;
  }
  // The thread waits with poll, which takes any descriptor; the read set
  // stays filled for callers that look at it, as far as it reaches.
  if (fd < FD_SETSIZE) FD_SET(fd, &info->read_set);
  kalvor_socklthrd_fd_entry &entry = info->fd_table[info->fd_count];
  entry.fd = fd;
  entry.read_cb = cb;
  info->fd_count += 1;
  if (fd > info->max_fd) info->max_fd = fd;
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_socklthrd_start(kalvor_socklthrd_info *info) {
  kalvor_log_func_entry();
  if (info == nullptr || info->fd_table == nullptr || info->fd_count == 0) {
    kalvor_log_func_exit();
    return -1;
  }
  // One thread per record: a listener that still holds its wake-up
  // descriptor has not ended yet.
  if (listener_holds(*info).load(std::memory_order_acquire) != 0) {
    errno = EBUSY;
    kalvor_log_func_exit();
    return -1;
  }
  // Without a wake-up descriptor the thread could not be stopped promptly:
  // treat it like a thread that cannot be created. The flag is raised only
  // once nothing can fail before the thread exists.
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    char buf[128];
    kalvor_log(KALVOR_LOG_ERROR, "%s(): short of a descriptor for the wake-up eventfd: errno=[%d,%s]\n", __func__, err,
               transport_error_text(err, buf, sizeof buf));
    errno = err;
    kalvor_log_func_exit();
    return -1;
  }
  info->wake_fd = wake_fd;
  info->deferred_fd = -1;
  listener_pass_state(*info).store(kListenerIdle, std::memory_order_release);
  listener_holds(*info).store(1, std::memory_order_release);
  listener_running(*info).store(true, std::memory_order_release);
  if (const int err = pthread_create(&info->thread, nullptr, kalvor_nl_socklthrd_main, info); err != 0) {
    listener_running(*info).store(false, std::memory_order_release);
    listener_holds(*info).store(0, std::memory_order_release);
    info->wake_fd = -1;
    close(wake_fd);
    char buf[128];
    kalvor_log(KALVOR_LOG_ERROR, "%s(): short of a thread (pthread_create): errno=[%d,%s]\n", __func__, err,
               transport_error_text(err, buf, sizeof buf));
    errno = err;
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

// ---- Listener setup and teardown --------------------------------------------

KALVOR_API int kalvor_nl_listener_init(kalvor_socklthrd_info *info, kalvor_socklthrd_fd_entry *table, uint32_t capacity,
                                       kalvor_nl_sk_info *sk, uint32_t protocol, uint32_t groups,
                                       kalvor_socklthrd_read_cb cb) {
  kalvor_log_func_entry();
  if (info == nullptr || table == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot init sock listener thread\n");
    kalvor_log_func_exit();
    return -1;
  }
  listener_reset(*info, table, capacity);
  if (kalvor_nl_open_sock(sk, protocol, groups) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot open nl routing sock\n");
    kalvor_log_func_exit();
    return -1;
  }
  if (!listener_grow_rcvbuf(sk->fd)) kalvor_log_sys_err("cannot enlarge nl sock receive buffer:");
  if (kalvor_nl_socklthrd_addfd(info, sk->fd, cb) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot add nl routing sock for reading\n");
    kalvor_log_func_exit();
    return -1;
  }
  if (kalvor_nl_socklthrd_start(info) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot start sock listener thread\n");
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_listener_teardown(kalvor_socklthrd_info *info, kalvor_nl_sk_info *sk) {
  kalvor_log_func_entry();
  kalvor_assert(info != nullptr);
  kalvor_assert(sk != nullptr);
  // Holding the wake-up descriptor keeps it open even if the thread ends
  // right after the flag is cleared.
  const bool wake = listener_wake_hold(*info);
  listener_running(*info).store(false, std::memory_order_release);
  if (info->fd_table != nullptr) {
    for (uint32_t i = 0; i < info->fd_count; ++i) {
      kalvor_socklthrd_fd_entry &entry = info->fd_table[i];
      kalvor::atomic_view<int> entry_fd(entry.fd);
      if (entry_fd.load() != sk->fd) continue;
      // Callback first: the listener reads the descriptor first.
      kalvor::atomic_view<kalvor_socklthrd_read_cb>(entry.read_cb).store(nullptr);
      entry_fd.store(0);
    }
  }
  // While the thread runs, a callback may be about to read the socket: then
  // the thread closes it after the pass instead of this call. A record whose
  // socket an earlier teardown closed has nothing left to close: its
  // descriptor number may name someone else's file by now.
  const listener_close_action action = listener_close_now(*info, sk->fd);
  if (wake) {
    listener_wake_signal(info->wake_fd);
    listener_wake_drop(*info);
  }
  if (action == listener_close_action::already_closed ||
      (action == listener_close_action::close_now && close(sk->fd) != 0)) {
    if (action == listener_close_action::already_closed) errno = EBADF;
    kalvor_log(KALVOR_LOG_ERROR, "cannot close nl routing sock\n");
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"
