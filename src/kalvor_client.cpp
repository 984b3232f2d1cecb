// The client interface: registration for the daemon's events with their
// delivery on a listener thread, and pings and user commands to the daemon
// over its command socket.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_atomic.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"
#include "kalvor_unix.h"

namespace {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// ---- Client registry and event delivery ---------------------------------------

constexpr uint32_t kClientSlots = 5;
constexpr uint32_t kHandleTag = 0xBEEF0000u;
constexpr uint32_t kHandleTagMask = 0xFFFF0000u;
constexpr uint32_t kHandleIndexMask = 0x0000FFFFu;
constexpr uint32_t kEventProtocol = 16;  // NETLINK_GENERIC
constexpr uint32_t kListenerTableSize = 1;

struct kalvor_client_slot {
  bool in_use;
  kalvor_client_cb cb;
  void *data;
};

struct kalvor_client_state {
  kalvor_socklthrd_info listener;
  kalvor_socklthrd_fd_entry fd_table[kListenerTableSize];
  kalvor_nl_sk_info sk;
  bool listener_running;
  kalvor_client_slot clients[kClientSlots];
  pthread_mutex_t mutex;
  // The listener thread's own: the datagrams being read and what each one
  // decodes to, kept for the whole run, so a burst costs no allocation.
  kalvor::recv_batch rx;
  kalvor_nl_decoded_msg rx_msg;
};

kalvor_client_state client_state;

// Set once the state is zero-filled and its mutex initialised; never cleared.
// Every exported call initialises first, so no call locks the mutex while
// another one is still setting it up.
std::atomic<bool> client_initialised{false};
pthread_mutex_t client_init_mutex = PTHREAD_MUTEX_INITIALIZER;

// Which listener thread may be joined, guarded by the client mutex.
//
// Restarting: a registration sets the listener records up again only when
// no thread of an earlier run is left unjoined, because teardown does not
// wait for that thread and it keeps using the records until it returns. The
// registration joins such a thread itself, with the client mutex released:
// the thread may at that moment wait for the mutex in the receive routine,
// and teardown has already stopped its loop and woken it, so the join ends as
// soon as the thread has left that routine. Only one call joins at a time
// (`joining`); a registration that finds a join under way waits for the next
// change and then looks at the state afresh, since the listener may be
// running again by then (and a wait may be joining that new thread, which
// only a release ends). A wait that finds a join under way waits for that
// join (`joins` counts them) and then reports the thread as ended.
// So at most one listener thread exists at any time, and pthread_join only
// ever gets an identifier of a started, unjoined thread.
struct client_join_state {
  bool unjoined;   // listener.thread names a started thread nobody has joined
  bool joining;    // some call is joining it, without the client mutex
  uint64_t joins;  // completed joins
};
client_join_state client_join;
pthread_cond_t client_joined_cv = PTHREAD_COND_INITIALIZER;

// True on the listener thread while it calls the client callbacks, which
// run with the client mutex held: register, release and wait would deadlock.
thread_local bool client_in_callback = false;

// The mutex convention: a failed lock or unlock is logged in the
// system-error form under the enclosing function's name (a helper passes
// the name of the call it works for), then the failure statements run.
#define KALVOR_CLIENT_LOCK_AS_OR(func, ...)                                \
  do {                                                                     \
    const int lock_rc_ = pthread_mutex_lock(&client_state.mutex);          \
    if (lock_rc_ != 0) {                                                   \
      KALVOR_LOG_SYS_ERRNUM_AS_((func), "Failed to lock mutex", lock_rc_); \
      __VA_ARGS__;                                                         \
    }                                                                      \
  } while (0)
#define KALVOR_CLIENT_UNLOCK_AS_OR(func, ...)                                  \
  do {                                                                         \
    const int unlock_rc_ = pthread_mutex_unlock(&client_state.mutex);          \
    if (unlock_rc_ != 0) {                                                     \
      KALVOR_LOG_SYS_ERRNUM_AS_((func), "Failed to unlock mutex", unlock_rc_); \
      __VA_ARGS__;                                                             \
    }                                                                          \
  } while (0)
#define KALVOR_CLIENT_LOCK_OR(...) KALVOR_CLIENT_LOCK_AS_OR(__func__, __VA_ARGS__)
#define KALVOR_CLIENT_UNLOCK_OR(...) KALVOR_CLIENT_UNLOCK_AS_OR(__func__, __VA_ARGS__)

// 0, or the error number of a failed mutex initialisation (the flag then
// stays clear, so that the next call tries again).
int client_init_once() {
  if (client_initialised.load(std::memory_order_acquire)) return 0;
  int err = 0;
  (void)pthread_mutex_lock(&client_init_mutex);
  if (!client_initialised.load(std::memory_order_relaxed)) {
    std::memset(&client_state, 0, sizeof client_state);
    client_join = {};
    err = pthread_mutex_init(&client_state.mutex, nullptr);
    if (err == 0) client_initialised.store(true, std::memory_order_release);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
  return err;
}

#define KALVOR_CLIENT_INIT_OR(on_failure)                             \
  do {                                                                \
    const int init_err_ = client_init_once();                         \
    if (init_err_ != 0) {                                             \
      kalvor_log_sys_errnum("Failed to initialize mutex", init_err_); \
      on_failure;                                                     \
    }                                                                 \
  } while (0)

// Waits for the end of a join under way, with the client mutex held on
// entry and on return (released while waiting). 0, or -1 when the mutex
// failed (then it is not held).
int client_wait_for_join_change(const char *func) {
  const int rc = pthread_cond_wait(&client_joined_cv, &client_state.mutex);
  if (rc != 0) {
    KALVOR_LOG_SYS_ERRNUM_AS_(func, "Failed to lock mutex", rc);
    return -1;
  }
  return 0;
}

// Joins the listener thread named by the record, which nobody else is
// joining, with the client mutex held on entry and on return but released
// during the join. 0 once the thread has ended, -1 when the mutex failed
// (then it is not held).
int client_join_listener(const char *func, const char *join_failed) {
  client_join.joining = true;
  const pthread_t thread = client_state.listener.thread;
  KALVOR_CLIENT_UNLOCK_AS_OR(func, {
    client_join.joining = false;
    return -1;
  });
  const int join_rc = pthread_join(thread, nullptr);
  KALVOR_CLIENT_LOCK_AS_OR(func, return -1);
  client_join.joining = false;
  client_join.unjoined = false;
  client_join.joins += 1;
  (void)pthread_cond_broadcast(&client_joined_cv);
  if (join_rc != 0) kalvor_fatal(join_failed);
  return 0;
}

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

// Every in-use slot's callback, in slot order, with the client mutex held.
void kalvor_client_notify(const kalvor_nl_event_info *event_info) {
  kalvor_log_func_entry();
  client_in_callback = true;
  for (auto &slot : client_state.clients) {
    if (!slot.in_use || slot.cb == nullptr) continue;
    slot.cb(event_info->event, event_info, slot.data);
    kalvor_log(KALVOR_LOG_HIGH, "Notified client: hdl=0x%p event=%d link=%d flow=0x%08x", static_cast<void *>(&slot),
               static_cast<int>(event_info->event), static_cast<int>(event_info->link), event_info->flow_info.flow_id);
  }
  client_in_callback = false;
  kalvor_log_func_exit();
}

// How long the listener waits for the client mutex before it looks again
// whether its listener is being torn down.
constexpr long kClientLockPollNs = 2000000;

// Locks the client mutex for the listener thread: 0 once held, 1 when a
// teardown of this listener is under way (it may hold the mutex while it
// waits for this pass to end, so waiting on would never end), or the error
// number of a failed lock.
int client_lock_for_listener() {
  int rc = pthread_mutex_trylock(&client_state.mutex);
  if (rc != EBUSY) return rc;
  kalvor::atomic_view<bool> running(client_state.listener.running);
  for (;;) {
    if (!running.load(std::memory_order_acquire)) return 1;
    struct timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kClientLockPollNs;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    rc = pthread_mutex_timedlock(&client_state.mutex, &until);
    if (rc != ETIMEDOUT) return rc;
  }
}

// Datagrams read per wake at most, so a flood cannot keep the listener from
// its other descriptors; what is left keeps the socket readable.
constexpr unsigned kClientReadsPerWake = 256;

// The read callback of the listener: every datagram queued on the event
// socket, read a batch per system call, and each one decoded and delivered
// on its own, in order, with the client mutex held.
int kalvor_client_recv_nl_msg(int fd) {
  kalvor_log_func_entry();
  int result = 0;
  kalvor::recv_result results[kalvor::recv_batch::kSlots];
  for (unsigned reads = 0; reads < kClientReadsPerWake;) {
    const int lock_rc = client_lock_for_listener();
    if (lock_rc == 1) break;
    if (lock_rc != 0) {
      kalvor_log_sys_errnum("Failed to lock mutex", lock_rc);
      result = -1;
      break;
    }
    if (fd != client_state.sk.fd) {
      kalvor_log(KALVOR_LOG_ERROR, "unexpected socket fd(%d), expected fd(%d)\n", fd, client_state.sk.fd);
      KALVOR_CLIENT_UNLOCK_OR({});
      result = -1;
      break;
    }
    // A release that got the mutex first stopped this listener: nothing is
    // read or delivered any more. The datagrams are read under the mutex, so
    // a release cannot close the socket in between; the reads do not wait.
    if (!client_state.listener_running) {
      KALVOR_CLIENT_UNLOCK_OR({});
      kalvor_log(KALVOR_LOG_LOW, "Listener stopped, not reading fd(%d)\n", fd);
      break;
    }
    const unsigned count = kalvor::recv_queued(fd, client_state.rx, results);
    // select reported the socket readable: an empty first read is a failure.
    if (reads == 0 && results[0].status == kalvor::recv_status::empty) results[0].status = kalvor::recv_status::failed;
    const kalvor::recv_status first = results[0].status;
    if (first == kalvor::recv_status::empty) {
      KALVOR_CLIENT_UNLOCK_OR(result = -1);
      break;
    }
    for (unsigned i = 0; i < count; ++i) {
      const kalvor::recv_result &got = results[i];
      KALVOR_NL_LOG_RECV(fd, got);
      if (got.status != kalvor::recv_status::ok) {
        kalvor_log(KALVOR_LOG_ERROR, "kalvor_nl_recv_msg failed!\n");
        result = -1;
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
        kalvor_log(KALVOR_LOG_LOW, "Unknown Netlink msg type, ignoring!\n");
      } else {
        kalvor_client_notify(&msg.event_info);
      }
    }
    KALVOR_CLIENT_UNLOCK_OR(result = -1);
    // After an overrun, a bad address or a truncated datagram the next ones
    // are still queued and whole; any other failure ends this wake. A batch
    // that was not full emptied the queue: what comes later wakes select.
    if (first == kalvor::recv_status::failed) break;
    if (first == kalvor::recv_status::ok && count < kalvor::recv_batch::kSlots) break;
    reads += count;
  }
  kalvor_log_func_exit();
  return result;
}

// With the client mutex held; may release it while joining the thread of an
// earlier run (see client_join_state). 0, or -1 when the mutex failed.
int kalvor_client_start_listener() {
  kalvor_log_func_entry();
  for (;;) {
    if (client_state.listener_running) {
      kalvor_log(KALVOR_LOG_LOW, "Listener already running\n");
      kalvor_log_func_exit();
      return 0;
    }
    if (!client_join.unjoined) break;
    const int rc = client_join.joining
                       ? client_wait_for_join_change(__func__)
                       : client_join_listener(__func__, "kalvor_client_start_listener: pthread_join failed\n");
    if (rc != 0) {
      kalvor_log_func_exit();
      return -1;
    }
  }
  if (kalvor_nl_listener_init(&client_state.listener, client_state.fd_table, kListenerTableSize, &client_state.sk,
                              kEventProtocol, KALVOR_NL_EVENT_GROUPS, kalvor_client_recv_nl_msg) != 0) {
    kalvor_fatal("Error on kalvor_nl_init\n");
  }
  client_state.listener_running = true;
  client_join.unjoined = true;
  kalvor_log_func_exit();
  return 0;
}

// With the client mutex held.
void kalvor_client_stop_listener() {
  kalvor_log_func_entry();
  if (client_state.listener_running) {
    if (kalvor_nl_listener_teardown(&client_state.listener, &client_state.sk) != 0) {
      kalvor_fatal("kalvor_client_stop_listener: Error on kalvor_nl_init\n");
    }
    client_state.listener_running = false;
  } else {
    kalvor_log(KALVOR_LOG_LOW, "Generic Listener not running\n");
  }
  kalvor_log_func_exit();
}

// ---- User commands and ping --------------------------------------------------

// The reply buffer of one exchange; the command channel reads at most
// KALVOR_UNIX_RSP_MAX_LEN bytes of it.
constexpr size_t kReplyBufSize = 16384;
static_assert(kReplyBufSize >= KALVOR_UNIX_RSP_MAX_LEN);

// Encodes the request and exchanges it with the daemon. 0 with a reply of 1 to
// KALVOR_UNIX_RSP_MAX_LEN bytes in reply and reply_len, or -1 after logging
// under the caller's name.
int exchange(const char *func, const kalvor_nl_event_info &request, heap_ptr<char> &reply, uint32_t &reply_len,
             int32_t timeout_ms) {
  char *encoded_raw = nullptr;
  uint32_t encoded_len = 0;
  if (kalvor_nl_encode_kalvor_event(&request, &encoded_raw, &encoded_len) != 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Failed to encode message", func);
    return -1;
  }
  heap_ptr<char> encoded(encoded_raw);
  if (encoded == nullptr || encoded_len == 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Invalid buffer allocated", func);
    return -1;
  }
  reply.reset(static_cast<char *>(std::malloc(kReplyBufSize)));
  if (reply == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Failed to allocate buffer", func);
    return -1;
  }
  std::memset(reply.get(), 0, sizeof(uint32_t));
  reply_len = 0;
  char *reply_raw = reply.get();
  if (kalvor_unix_ipc_send_msg(encoded.get(), static_cast<int>(encoded_len), &reply_raw, &reply_len, timeout_ms) != 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): kalvor_unix_send_msg failed", func);
    return -1;
  }
  if (reply_raw == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Error in recv", func);
    return -1;
  }
  if (reply_len == 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Client closed socket", func);
    return -1;
  }
  // A failed read leaves all bits set: that is no reply at all, and the
  // decoder must never look past what the read can have written.
  if (reply_len > KALVOR_UNIX_RSP_MAX_LEN) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Error in recv", func);
    return -1;
  }
  return 0;
}

heap_ptr<kalvor_nl_event_info> new_request(const char *func) {
  heap_ptr<kalvor_nl_event_info> request(
      static_cast<kalvor_nl_event_info *>(std::malloc(sizeof(kalvor_nl_event_info))));
  if (request == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Failed to allocate buffer", func);
    return request;
  }
  std::memset(request.get(), 0, sizeof(kalvor_nl_event_info));
  return request;
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_client_register(kalvor_client_cb cb, void *data, uint32_t *hdl) {
  kalvor_log_func_entry();
  // Refused rather than asserted: the call has a failure result already,
  // and a host should not be ended over one bad registration.
  if (cb == nullptr || hdl == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid input arguments", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  if (client_in_callback) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not allowed from a client callback\n", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  KALVOR_CLIENT_INIT_OR({
    kalvor_log_func_exit();
    return -1;
  });
  KALVOR_CLIENT_LOCK_OR({
    kalvor_log_func_exit();
    return -1;
  });
  const int slot = kalvor_client_alloc();
  if (slot < 0) {
    kalvor_log(KALVOR_LOG_ERROR, "Failed on kalvor_client_alloc!\n");
    KALVOR_CLIENT_UNLOCK_OR({});
    kalvor_log_func_exit();
    return -1;
  }
  client_state.clients[slot].cb = cb;
  client_state.clients[slot].data = data;
  if (kalvor_client_start_listener() != 0) {
    // The mutex failed while an earlier listener thread was joined; the
    // slot stays taken, as after a failed unlock.
    kalvor_log_func_exit();
    return -1;
  }
  *hdl = kHandleTag | static_cast<uint32_t>(slot);
  KALVOR_CLIENT_UNLOCK_OR({
    kalvor_log_func_exit();
    return -1;
  });
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_client_release(uint32_t hdl) {
  kalvor_log_func_entry();
  if ((hdl & kHandleTagMask) != kHandleTag || (hdl & kHandleIndexMask) >= kClientSlots) {
    kalvor_log(KALVOR_LOG_ERROR, "Invalid clinet handle specified!\n");
    kalvor_log_func_exit();
    return -1;
  }
  if (client_in_callback) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not allowed from a client callback\n", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  KALVOR_CLIENT_INIT_OR({
    kalvor_log_func_exit();
    return -1;
  });
  KALVOR_CLIENT_LOCK_OR({
    kalvor_log_func_exit();
    return -1;
  });
  // Any release stops the listener for every registration.
  kalvor_client_stop_listener();
  client_state.clients[hdl & kHandleIndexMask] = {false, nullptr, nullptr};
  KALVOR_CLIENT_UNLOCK_OR({
    kalvor_log_func_exit();
    return -1;
  });
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_client_thread_wait(void) {
  kalvor_log_func_entry();
  if (client_in_callback) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not allowed from a client callback\n", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  KALVOR_CLIENT_INIT_OR({
    kalvor_log_func_exit();
    return -1;
  });
  KALVOR_CLIENT_LOCK_OR({
    kalvor_log_func_exit();
    return -1;
  });
  if (!client_join.unjoined) {
    // No listener was ever started, or its thread has been joined already
    // (by an earlier wait or by a restart): there is nothing that
    // pthread_join could be given, and that is the join's failure.
    KALVOR_CLIENT_UNLOCK_OR({});
    kalvor_log(KALVOR_LOG_ERROR, "%s(): no listener thread left to join\n", __func__);
    kalvor_fatal("kalvor_client_thread_wait: pthread_join failed\n");
  }
  if (client_join.joining) {
    // Another call is joining the thread: it has ended once that join has.
    for (const uint64_t seen = client_join.joins; client_join.joins == seen;) {
      if (client_wait_for_join_change(__func__) != 0) {
        kalvor_log_func_exit();
        return -1;
      }
    }
  } else if (client_join_listener(__func__, "kalvor_client_thread_wait: pthread_join failed\n") != 0) {
    kalvor_log_func_exit();
    return -1;
  }
  KALVOR_CLIENT_UNLOCK_OR({
    kalvor_log_func_exit();
    return -1;
  });
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_client_send_ping_msg(int32_t timeout_ms) {
  kalvor_log_func_entry();
  int result = -1;
  heap_ptr<char> reply;
  uint32_t reply_len = 0;
  if (auto request = new_request(__func__); request != nullptr) {
    request->event = KALVOR_EVENT_PING;
    if (exchange(__func__, *request, reply, reply_len, timeout_ms) == 0) {
      std::memset(request.get(), 0, sizeof(kalvor_nl_event_info));
      if (kalvor_nl_decode_kalvor_event(reply.get(), reply_len, request.get()) != 0) {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): kalvor_nl_decode_kalvor_event failed", __func__);
      } else if (request->event != KALVOR_EVENT_PING_RESP) {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid event received in response", __func__);
      } else {
        result = 0;
      }
    }
  }
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_client_send_user_cmd(uint32_t cmd, const kalvor_cmd_data *cmd_data, kalvor_nl_event_info *reply,
                                           int32_t timeout_ms) {
  kalvor_log_func_entry();
  if (cmd_data == nullptr || reply == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid input arguments", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  int result = -1;
  heap_ptr<char> reply_buf;
  uint32_t reply_len = 0;
  if (auto request = new_request(__func__); request != nullptr) {
    request->param_mask = KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA;
    request->event = KALVOR_EVENT_USER_CMD;
    request->user_cmd = cmd;
    std::memcpy(&request->cmd_data, cmd_data, sizeof request->cmd_data);
    if (exchange(__func__, *request, reply_buf, reply_len, timeout_ms) == 0) {
      if (kalvor_nl_decode_kalvor_event(reply_buf.get(), reply_len, reply) != 0) {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): kalvor_nl_decode_kalvor_event failed", __func__);
      } else {
        result = 0;
      }
    }
  }
  kalvor_log_func_exit();
  return result;
}

}  // extern "C"
