// SPDX-License-Identifier: Apache-2.0
// The socket listener thread, and listener set-up and teardown
// (kalvor_listener.h).
// The module's name in log descriptors and assertions (kalvor_netlink.h).
#define KALVOR_LOG_SOURCE "src/kalvor_netlink.cpp"

#include "kalvor_listener.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "kalvor_atomic.h"
#include "kalvor_error_text.h"
#include "kalvor_interrupt.h"
#include "kalvor_listener_pass.h"
#include "kalvor_listener_wake.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_transport.h"

namespace kalvor {

namespace {

pthread_mutex_t listener_close_mutex = PTHREAD_MUTEX_INITIALIZER;

void listener_fork_prepare() { (void)pthread_mutex_lock(&listener_close_mutex); }
void listener_fork_release() { (void)pthread_mutex_unlock(&listener_close_mutex); }

// Installed when the library is loaded, while no thread of it runs; a
// failure leaves nothing to do but go on without it.
__attribute__((constructor)) void listener_install_fork_handler() {
  (void)pthread_atfork(listener_fork_prepare, listener_fork_release, listener_fork_release);
}

atomic_view<bool> listener_running(kalvor_socklthrd_info &info) { return atomic_view<bool>(info.running); }

void listener_reset(kalvor_socklthrd_info &info, kalvor_socklthrd_fd_entry *table, uint32_t capacity) {
  info.fd_table = table;
  info.fd_capacity = capacity;
  info.fd_count = 0;
  info.max_fd = 0;
  FD_ZERO(&info.read_set);
  listener_wake_reset(info);
  listener_pass_reset(info);
}

// keeps its place, as in the read set), and the wake-up descriptor last.
// Small tables live on the thread's stack.
constexpr uint32_t kListenerStackFds = 8;
// The pause before the listener waits again after the kernel was short of
// memory for a wait.
constexpr long kListenerShortOfMemoryPauseNs = 10000000;  // 10 ms

void *kalvor_nl_socklthrd_main(void *arg) {
  // A cancel from a callback's thread handle must not end the thread with
  // its user's lock held or its wake-up descriptor counted.
  const no_cancel no_cancel;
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
    polled[i] = {atomic_view<int>(info->fd_table[i].fd).load(), POLLIN, 0};
  }
  polled[count] = {wake_fd, POLLIN, 0};
  auto running = listener_running(*info);
  interrupt_report interrupted;
  interrupt_report short_of_memory;
  // Start raised the flag before creating us; a teardown that came before
  // our first wait ends the thread without one.
  while (running.load(std::memory_order_acquire)) {
    // poll has no limit on descriptor numbers, unlike select's fd_set.
    const int rc = poll(polled, count + 1u, -1);
    if (rc < 0) {
      const int err = errno;
      char buf[128];
      if (err == ENOMEM) {
        // The kernel is short of memory for the wait: the host's shortage,
        // not a fault of anyone's code. Pause briefly and wait again; one
        // line a second at most, with the count since the last.
        if (short_of_memory.due()) {
          const uint32_t n = short_of_memory.take();
          if (short_of_memory.first()) {
            kalvor_log(KALVOR_LOG_ERROR, "select returned with errno=[%d,%s]; waiting again\n", err,
                       error_text(err, buf, sizeof buf));
          } else {
            kalvor_log(KALVOR_LOG_ERROR,
                       "select returned with errno=[%d,%s] (%u failed waits since the last report); waiting again\n",
                       err, error_text(err, buf, sizeof buf), n);
          }
        }
        if (!running.load(std::memory_order_acquire)) break;
        const struct timespec pause { 0, kListenerShortOfMemoryPauseNs };
        (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        continue;
      }
      if (err != EINTR) {
        kalvor_log(KALVOR_LOG_ERROR, "select returned with errno=[%d,%s]\n", err, error_text(err, buf, sizeof buf));
      } else if (interrupted.due()) {
        // A signal is no error: a low line, at most one a second, the later
        // ones with the count since the last.
        const uint32_t n = interrupted.take();
        if (interrupted.first()) {
          kalvor_log(KALVOR_LOG_LOW, "select returned with errno=[%d,%s]\n", err, error_text(err, buf, sizeof buf));
        } else {
          kalvor_log(KALVOR_LOG_LOW,
                     "select returned with errno=[%d,%s] (%u interrupted waits since the last report)\n", err,
                     error_text(err, buf, sizeof buf), n);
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
    // A descriptor that is not open (POLLNVAL, EBADF in the log line): the
    // end of the thread after teardown closed the socket, and fatal while
    // the listener is meant to run.
    bool closed = false;
    for (uint32_t i = 0; i < count; ++i) closed = closed || (polled[i].revents & POLLNVAL) != 0;
    if (closed) {
      if (!running.load(std::memory_order_acquire)) break;
      char buf[128];
      kalvor_log(KALVOR_LOG_ERROR, "select returned with errno=[%d,%s]\n", EBADF, error_text(EBADF, buf, sizeof buf));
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
      const int fd = atomic_view<int>(entry.fd).load();
      const kalvor_socklthrd_read_cb cb = atomic_view<kalvor_socklthrd_read_cb>(entry.read_cb).load();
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

listener_close_lock::listener_close_lock() { (void)pthread_mutex_lock(&listener_close_mutex); }
listener_close_lock::~listener_close_lock() { (void)pthread_mutex_unlock(&listener_close_mutex); }

}  // namespace kalvor

using namespace kalvor;

extern "C" {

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
  if (listener_wake_held(*info)) {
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
               error_text(err, buf, sizeof buf));
    errno = err;
    kalvor_log_func_exit();
    return -1;
  }
  listener_pass_reset(*info);
  listener_wake_arm(*info, wake_fd);
  listener_running(*info).store(true, std::memory_order_release);
  if (const int err = pthread_create(&info->thread, nullptr, kalvor_nl_socklthrd_main, info); err != 0) {
    listener_running(*info).store(false, std::memory_order_release);
    listener_wake_reset(*info);
    close(wake_fd);
    char buf[128];
    kalvor_log(KALVOR_LOG_ERROR, "%s(): short of a thread (pthread_create): errno=[%d,%s]\n", __func__, err,
               error_text(err, buf, sizeof buf));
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
  if (!kalvor::grow_rcvbuf(sk->fd)) kalvor_log_sys_err("cannot enlarge nl sock receive buffer:");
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
      atomic_view<int> entry_fd(entry.fd);
      if (entry_fd.load() != sk->fd) continue;
      // Callback first: the listener reads the descriptor first.
      atomic_view<kalvor_socklthrd_read_cb>(entry.read_cb).store(nullptr);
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
