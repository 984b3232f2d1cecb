// SPDX-License-Identifier: Apache-2.0
// The client registry: registration for the daemon's events, the listener's
// set-up and teardown, and the datagram receive path that delivers events to
// the registered callbacks. The lock, the join state, the sender check, the
// event socket's stream and the commands have files of their own
// (kalvor_client_*.cpp).
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kalvor_atomic.h"
#include "kalvor_client_health.h"
#include "kalvor_client_join.h"
#include "kalvor_client_lock.h"
#include "kalvor_client_sender.h"
#include "kalvor_client_state.h"
#include "kalvor_client_stream.h"
#include "kalvor_error_text.h"
#include "kalvor_event_path.h"
#include "kalvor_interrupt.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"

#ifdef __BIONIC__
// Defined by the static linker in every object; glibc's <link.h> declares it.
extern "C" ElfW(Dyn) _DYNAMIC[];
#endif

namespace kalvor {

kalvor_client_state client_state;
kalvor_client_lost_cb client_lost_cbs[kClientSlots];
std::atomic<int> client_event_path{KALVOR_EVENT_PATH_NONE};
thread_local bool client_in_callback = false;

// Every in-use slot's callback, in slot order, with the client lock held.
void kalvor_client_notify(const kalvor_nl_event_info *event_info) {
  kalvor_log_func_entry();
  health_note_event();
  client_in_callback = true;
  for (uint32_t i = 0; i < kClientSlots; ++i) {
    const kalvor_client_slot &slot = client_state.clients[i];
    if (!slot.in_use || slot.cb == nullptr) continue;
    slot.cb(event_info->event, event_info, slot.data);
    kalvor_log(KALVOR_LOG_HIGH, "Notified client: hdl=0x%08x event=%d link=%d flow=0x%08x", kHandleTag | i,
               static_cast<int>(event_info->event), static_cast<int>(event_info->link), event_info->flow_info.flow_id);
  }
  client_in_callback = false;
  kalvor_log_func_exit();
}

// The losses not yet reported, to every in-use slot's lost-events callback,
// in slot order, with the client lock held; fd as for
// health_take_unreported.
void client_notify_lost(int fd) {
  const uint64_t lost = health_take_unreported(fd);
  if (lost == 0) return;
  kalvor_log(KALVOR_LOG_ERROR, "%s(): %llu event(s) lost to an overrun\n", "kalvor_client_recv_nl_msg",
             static_cast<unsigned long long>(lost));
  client_in_callback = true;
  for (uint32_t i = 0; i < kClientSlots; ++i) {
    const kalvor_client_slot &slot = client_state.clients[i];
    if (slot.in_use && client_lost_cbs[i] != nullptr) client_lost_cbs[i](lost, slot.data);
  }
  client_in_callback = false;
}

void client_state_reset_in_child() {
  kalvor_client_state &st = client_state;
  // While the listener runs the socket is open and the client's; after a
  // release it is closed and its number may be someone else's.
  if (st.listener_running) (void)close(st.sk.fd);
  if (atomic_view<uint32_t>(st.listener.wake_holds).load() != 0 && st.listener.wake_fd >= 0) {
    (void)close(st.listener.wake_fd);
  }
  // The datagram buffers stay: a callback that forked may still read the
  // record it was given.
  std::memset(&st.listener, 0, sizeof st.listener);
  std::memset(&st.fd_table, 0, sizeof st.fd_table);
  std::memset(&st.sk, 0, sizeof st.sk);
  st.listener_running = false;
  st.event_path = KALVOR_EVENT_PATH_NONE;
  st.stream_fill = 0;
  st.stream_down = false;
  client_event_path.store(KALVOR_EVENT_PATH_NONE, std::memory_order_relaxed);
  std::memset(&st.clients, 0, sizeof st.clients);
  client_join_reset();
  client_sender_reset();
  health_reset();
}

namespace {

// The free slot with the lowest index, marked in use; -1 when all are taken.
int kalvor_client_alloc() {
  kalvor_log_func_entry();
  for (uint32_t i = 0; i < kClientSlots; ++i) {
    if (!client_state.clients[i].in_use) {
      client_state.clients[i].in_use = true;
      kalvor_log_func_exit();
      return static_cast<int>(i);
    }
  }
  kalvor_log_func_exit();
  return -1;
}

// Datagrams read per wake at most, so a flood cannot keep the listener from
// its other descriptors; what is left keeps the socket readable.
constexpr unsigned kClientReadsPerWake = 256;

// The read callback of the listener on a datagram path: each read takes what
// is queued, up to a batch, without waiting (poll said the socket is
// readable); each datagram decoded and delivered on its own, in order, with
// the client lock held. A registry call that comes meanwhile gets the lock
// between two datagrams.
int kalvor_client_recv_nl_msg(int fd) {
  kalvor_log_func_entry();
  if (client_event_path.load(std::memory_order_acquire) == KALVOR_EVENT_PATH_SOCKET) {
    const int rc = client_recv_stream(fd);
    kalvor_log_func_exit();
    return rc;
  }
  constexpr unsigned want = recv_batch::kSlots;
  int result = 0;
  bool stopped = false;
  recv_result results[recv_batch::kSlots];
  unsigned reads = 0;
  while (reads < kClientReadsPerWake && !stopped) {
    if (const int lock_rc = client_lock_for_listener(); lock_rc != 0) {
      if (lock_rc != 1) {
        kalvor_log_sys_errnum("Failed to lock mutex", lock_rc);
        result = -1;
      }
      break;
    }
    if (fd != client_state.sk.fd) {
      kalvor_log(KALVOR_LOG_ERROR, "unexpected socket fd(%d), expected fd(%d)\n", fd, client_state.sk.fd);
      (void)client_unlock_as(__func__);
      result = -1;
      break;
    }
    // A release that got the lock first stopped this listener: nothing is
    // read or delivered any more. The datagrams are read under the lock, so
    // a release cannot close the socket in between; the reads do not wait.
    if (!client_state.listener_running) {
      (void)client_unlock_as(__func__);
      kalvor_log(KALVOR_LOG_LOW, "Listener stopped, not reading fd(%d)\n", fd);
      break;
    }
    const unsigned count = recv_queued(fd, client_state.rx, results, want);
    // poll reported the socket readable: an empty first read is a failure.
    if (reads == 0 && results[0].status == recv_status::empty) results[0].status = recv_status::failed;
    const recv_status first = results[0].status;
    if (first == recv_status::empty) {
      client_notify_lost(fd);
      if (client_unlock_as(__func__) != 0) result = -1;
      break;
    }
    for (unsigned i = 0; i < count; ++i) {
      if (i > 0 && client_lock_has_waiters()) {
        // Give way; the rest of the batch is ours, but a release that comes
        // in between ends its delivery.
        if (client_unlock_as(__func__) != 0) result = -1;
        const int lock_rc = client_lock_for_listener();
        if (lock_rc != 0 || !client_state.listener_running) {
          if (lock_rc == 0) (void)client_unlock_as(__func__);
          if (lock_rc != 0 && lock_rc != 1) result = -1;
          stopped = true;
          break;
        }
      }
      const recv_result &got = results[i];
      log_recv(__func__, fd, got);
      if (got.status != recv_status::ok) {
        if (got.status == recv_status::overrun) health_note_overrun(fd);
        if (got.status == recv_status::truncated || got.status == recv_status::bad_name) {
          health_note_undecodable();
        }
        kalvor_log(KALVOR_LOG_ERROR, "kalvor_nl_recv_msg failed!\n");
        result = -1;
        continue;
      }
      if (!client_sender_trusted(got)) {
        client_report_forged(got);
        continue;
      }
      // The dispatcher zero-fills the record first.
      kalvor_nl_decoded_msg &msg = client_state.rx_msg;
      if (kalvor_nl_decode_nlmsg(client_state.rx.bufs[i], got.len, &msg) != 0) {
        kalvor_log(KALVOR_LOG_ERROR, "kalvor_nl_decode_nlmsg failed!\n");
        result = -1;
        continue;
      }
      if ((msg.param_mask & KALVOR_NL_PARAM_EVENT) == 0) {
        health_note_undecodable();
        kalvor_log(KALVOR_LOG_LOW, "Unknown Netlink msg type, ignoring!\n");
      } else {
        kalvor_client_notify(&msg.event_info);
      }
    }
    if (stopped) break;
    // Losses are reported once the datagrams queued before them are
    // delivered: when a read finds the queue emptied.
    if (first == recv_status::ok && count < want) client_notify_lost(fd);
    if (client_unlock_as(__func__) != 0) result = -1;
    reads += count;
    // After an overrun, a bad address or a truncated datagram the next ones
    // are still queued and whole; any other failure ends this wake. A read
    // that got fewer than it asked for emptied the queue: what comes later
    // wakes poll.
    if (first == recv_status::failed) break;
    if (first == recv_status::ok && count < want) break;
  }
  kalvor_log_func_exit();
  return result;
}

// Whether this library was linked with -z nodelete (DF_1_NODELETE in its
// own dynamic section).
bool client_linked_nodelete() {
  for (const ElfW(Dyn) *entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_FLAGS_1) return (entry->d_un.d_val & DF_1_NODELETE) != 0;
  }
  return false;
}

// Pins the library in memory before its first listener thread starts: a
// dlclose must never unmap code that thread may still run. The build links
// it with -z nodelete; a build of it that lacks the flag is pinned here (the
// handle is kept on purpose). Once per process, with the client lock held.
bool client_pinned = false;
void client_pin_library() {
  if (client_pinned) return;
  client_pinned = client_linked_nodelete();
  if (client_pinned) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void *>(&client_pin_library), &info) != 0 && info.dli_fname != nullptr) {
    client_pinned = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }
}

enum class listener_start {
  running,      // the listener runs (or ran already)
  lock_failed,  // the client lock failed while an earlier thread was joined: it is not held
  no_path,      // no event path works (logged); nothing was left open
  short_of,     // the host is short of a thread or a descriptor (logged); nothing was left open
};

// With the client lock held by the guard; may release it while joining the
// thread of an earlier run (kalvor_client_join.h).
listener_start kalvor_client_start_listener(client_guard &guard) {
  kalvor_log_func_entry();
  for (;;) {
    if (client_state.listener_running) {
      kalvor_log(KALVOR_LOG_LOW, "Listener already running\n");
      kalvor_log_func_exit();
      return listener_start::running;
    }
    if (!client_join_pending()) break;
    if (!client_join_or_wait(guard, "kalvor_client_start_listener: pthread_join failed\n")) {
      kalvor_log_func_exit();
      return listener_start::lock_failed;
    }
  }
  client_pin_library();
  kalvor_client_state &st = client_state;
  st.trust = event_trust_now();
  health_listener_starting();
  (void)kalvor_nl_socklthrd_init(&st.listener, st.fd_table, kListenerTableSize);
  // A kernel may refuse the event group, and a process may lack the right
  // to the other paths: that is not a fault of this process, so the
  // registration fails and says what is missing.
  int path = KALVOR_EVENT_PATH_NONE;
  if (open_event_channel(__func__, st.sk, st.trust, path) != 0) {
    kalvor_log_func_exit();
    return listener_start::no_path;
  }
  if (path == KALVOR_EVENT_PATH_SOCKET) {
    st.stream_fill = 0;
    st.stream_down = false;
  } else {
    if (!grow_rcvbuf(st.sk.fd)) kalvor_log_sys_err("cannot enlarge nl sock receive buffer:");
    // The sender's credentials tell the daemon's datagrams from forged ones.
    // The listener reads nothing before this lock is let go, and the kernel
    // attaches credentials when a datagram is read, so none is missed.
    const int on = 1;
    if (setsockopt(st.sk.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      kalvor_log_sys_err("cannot ask for the sender's credentials, events will be dropped:");
    }
  }
  st.event_path = path;
  client_event_path.store(path, std::memory_order_release);
  if (kalvor_nl_socklthrd_addfd(&st.listener, st.sk.fd, kalvor_client_recv_nl_msg) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot add nl routing sock for reading\n");
    kalvor_fatal("Error on kalvor_nl_init\n");
  }
  // Too few threads or descriptors are the host's shortage, not a fault of
  // its code: the registration fails, and a later one may succeed.
  if (kalvor_nl_socklthrd_start(&st.listener) != 0) {
    const int err = errno;
    char err_buf[128];
    kalvor_log(KALVOR_LOG_ERROR, "cannot start sock listener thread: errno=[%d,%s]\n", err,
               error_text(err, err_buf, sizeof err_buf));
    (void)close(st.sk.fd);
    st.sk.fd = -1;
    st.event_path = KALVOR_EVENT_PATH_NONE;
    client_event_path.store(KALVOR_EVENT_PATH_NONE, std::memory_order_release);
    kalvor_log_func_exit();
    return listener_start::short_of;
  }
  kalvor_log(KALVOR_LOG_HIGH, "%s(): listening for the daemon's events on the %s path\n", __func__,
             kalvor_nl_event_path_name(path));
  st.listener_running = true;
  client_join_started();
  kalvor_log_func_exit();
  return listener_start::running;
}

// With the client lock held.
void kalvor_client_stop_listener() {
  kalvor_log_func_entry();
  if (client_state.listener_running) {
    // A listener that waits for the lock would keep teardown waiting for
    // its pass.
    client_stop_listener_wait();
    if (kalvor_nl_listener_teardown(&client_state.listener, &client_state.sk) != 0) {
      kalvor_fatal("kalvor_client_stop_listener: Error on kalvor_nl_init\n");
    }
    client_state.listener_running = false;
    client_state.event_path = KALVOR_EVENT_PATH_NONE;
    client_event_path.store(KALVOR_EVENT_PATH_NONE, std::memory_order_release);
  } else {
    kalvor_log(KALVOR_LOG_LOW, "Generic Listener not running\n");
  }
  kalvor_log_func_exit();
}

// Whether a registry call may go on: never from a client callback, whose
// listener holds the client lock the call needs, and only once the client's
// state is set up. Says why not under func.
bool client_call_allowed(const char *func) {
  if (client_in_callback) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not allowed from a client callback\n", func);
    return false;
  }
  return client_init_or_log(func);
}

}  // namespace

}  // namespace kalvor

// The exported calls below use the client's internal names unqualified.
using namespace kalvor;

extern "C" {

KALVOR_API int kalvor_client_register(kalvor_client_cb cb, void *data, uint32_t *hdl) {
  const no_cancel no_cancel;
  kalvor_log_func_entry();
  // Refused rather than asserted: the call has a failure result already,
  // and a host should not be ended over one bad registration.
  if (cb == nullptr || hdl == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid input arguments", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  if (!client_call_allowed(__func__)) {
    kalvor_log_func_exit();
    return -1;
  }
  int result = -1;
  {
    client_guard guard(__func__);
    if (guard.held()) {
      const int slot = kalvor_client_alloc();
      if (slot < 0) {
        kalvor_log(KALVOR_LOG_ERROR, "Failed on kalvor_client_alloc!\n");
      } else {
        client_state.clients[slot].cb = cb;
        client_state.clients[slot].data = data;
        client_lost_cbs[slot] = nullptr;
        // A lock that failed while an earlier listener thread was joined
        // leaves the slot taken, as after a failed unlock.
        const listener_start started = kalvor_client_start_listener(guard);
        if (started == listener_start::running) {
          *hdl = kHandleTag | static_cast<uint32_t>(slot);
          result = guard.unlock() == 0 ? 0 : -1;
        } else if (started == listener_start::no_path || started == listener_start::short_of) {
          client_state.clients[slot] = {false, nullptr, nullptr};
        }
      }
    }
  }
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_client_release(uint32_t hdl) {
  const no_cancel no_cancel;
  kalvor_log_func_entry();
  if ((hdl & kHandleTagMask) != kHandleTag || (hdl & kHandleIndexMask) >= kClientSlots) {
    kalvor_log(KALVOR_LOG_ERROR, "Invalid clinet handle specified!\n");
    kalvor_log_func_exit();
    return -1;
  }
  if (!client_call_allowed(__func__)) {
    kalvor_log_func_exit();
    return -1;
  }
  int result = -1;
  {
    client_guard guard(__func__);
    if (guard.held()) {
      // Any release stops the listener for every registration.
      kalvor_client_stop_listener();
      client_state.clients[hdl & kHandleIndexMask] = {false, nullptr, nullptr};
      result = guard.unlock() == 0 ? 0 : -1;
    }
  }
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_client_thread_wait(void) {
  const no_cancel no_cancel;
  kalvor_log_func_entry();
  if (!client_call_allowed(__func__)) {
    kalvor_log_func_exit();
    return -1;
  }
  int result = -1;
  {
    client_guard guard(__func__);
    if (guard.held()) {
      if (!client_join_pending()) {
        // No listener was ever started, or its thread has been joined already
        // (by an earlier wait or by a restart): there is nothing that
        // pthread_join could be given, and that is the join's failure.
        (void)guard.unlock();
        kalvor_log(KALVOR_LOG_ERROR, "%s(): no listener thread left to join\n", __func__);
        kalvor_fatal("kalvor_client_thread_wait: pthread_join failed\n");
      }
      if (client_join_or_wait(guard, "kalvor_client_thread_wait: pthread_join failed\n")) {
        result = guard.unlock() == 0 ? 0 : -1;
      }
    }
  }
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_client_set_lost_cb(uint32_t hdl, kalvor_client_lost_cb lost_cb) {
  if ((hdl & kHandleTagMask) != kHandleTag || (hdl & kHandleIndexMask) >= kClientSlots) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid client handle specified\n", __func__);
    return -1;
  }
  if (!client_call_allowed(__func__)) return -1;
  client_guard guard(__func__);
  if (!guard.held()) return -1;
  const uint32_t slot = hdl & kHandleIndexMask;
  if (!client_state.clients[slot].in_use) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): handle 0x%08x names no registration\n", __func__, hdl);
    return -1;
  }
  client_lost_cbs[slot] = lost_cb;
  return guard.unlock() == 0 ? 0 : -1;
}

KALVOR_API int kalvor_client_event_path(void) { return client_event_path.load(std::memory_order_acquire); }

}  // extern "C"
