// SPDX-License-Identifier: Apache-2.0
// The client interface: registration for the daemon's events with their
// delivery on a listener thread, and pings and user commands to the daemon
// over its command socket.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_atomic.h"
#include "kalvor_client_health.h"
#include "kalvor_error_text.h"
#include "kalvor_event_path.h"
#include "kalvor_interrupt.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"
#include "kalvor_unix.h"

#ifdef __BIONIC__
// Defined by the static linker in every object; glibc's <link.h> declares it.
extern "C" ElfW(Dyn) _DYNAMIC[];
#endif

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
constexpr uint32_t kListenerTableSize = 1;

struct kalvor_client_slot {
  bool in_use;
  kalvor_client_cb cb;
  void *data;
};

// The client mutex: who may touch the client state. It is built from a
// mutex that is only ever held for a few instructions and a condition
// variable, so that
// - registry calls (register, release, wait) and the listener are served in
//   arrival order, each with a ticket: the listener gives the lock back
//   between datagrams when a registry call waits, so a registry call waits
//   for at most one notification pass, whatever the event rate, and an
//   event waits for at most the registry calls that asked before the
//   listener did, however many keep coming;
// - the listener's wait for it ends as soon as its listener is stopped: a
//   release clears the running flag and wakes it before its teardown waits
//   for the listener's pass to end. No wait has a time-out, so none depends
//   on any clock.
struct client_lock_state {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bool held;
  bool held_by_listener;
  bool fork_pending;      // a fork waits: nobody else gets the lock until it is done
  uint64_t next_ticket;   // tickets handed out
  uint64_t served;        // tickets that have had their turn (or were given up)
  uint64_t abandoned;     // a stopped listener's ticket still to be passed over, or kNoTicket
  uint64_t join_changes;  // joins ended, for calls that wait for one
};

struct kalvor_client_state {
  kalvor_socklthrd_info listener;
  kalvor_socklthrd_fd_entry fd_table[kListenerTableSize];
  kalvor_nl_sk_info sk;
  bool listener_running;
  kalvor_client_slot clients[kClientSlots];
  client_lock_state lock;
  // Who may send this process events (root, its own uids, the daemon's),
  // taken when the listener starts, and the path it receives them on.
  kalvor::event_trust trust;
  int event_path;
  // The event socket's byte stream: what is read and not yet delivered (at
  // most one message's beginning between reads). stream_down: the daemon
  // closed it, and sk.fd is a timer that wakes the listener to connect again.
  uint8_t stream[KALVOR_NL_MSG_MAX_LEN + 4096];
  uint32_t stream_fill;
  bool stream_down;
  // The listener thread's own: the datagrams being read and what each one
  // decodes to, kept for the whole run, so a burst costs no allocation.
  kalvor::recv_batch rx;
  kalvor_nl_decoded_msg rx_msg;
  // Whether the last wake that read in batches found more than one datagram:
  // then the next wake reads in batches at once. Otherwise a wake reads one
  // datagram and waits again, and every kClientProbeEvery-th such wake looks
  // for more behind it.
  bool rx_flood;
  uint32_t rx_single_wakes;
};

kalvor_client_state client_state;

constexpr uint64_t kNoTicket = UINT64_MAX;

// Each slot's lost-events callback (kalvor_client_set_lost_cb), guarded by
// the client lock like the slots; cleared when a slot is taken.
kalvor_client_lost_cb client_lost_cbs[kClientSlots];

// The path of the running listener, for kalvor_client_event_path from any
// thread without the client lock.
std::atomic<int> client_event_path{KALVOR_EVENT_PATH_NONE};

// Registry calls waiting for the client lock; the listener reads it between
// datagrams without taking anything.
std::atomic<uint32_t> client_lock_waiters{0};

// Set once the state is zero-filled and its locks initialised; cleared only
// in a forked child, whose state starts afresh.
std::atomic<bool> client_initialised{false};
pthread_mutex_t client_init_mutex = PTHREAD_MUTEX_INITIALIZER;

// Which listener thread may be joined, guarded by the client lock.
//
// Restarting: a registration sets the listener records up again only when
// no thread of an earlier run is left unjoined, because teardown does not
// wait for that thread and it keeps using the records until it returns. The
// registration joins such a thread itself, with the client lock released:
// teardown has already stopped its loop and woken it, so the join ends as
// soon as the thread has left the receive routine. Only one call joins at a
// time (`joining`); a registration that finds a join under way waits for the
// next change and then looks at the state afresh, since the listener may be
// running again by then (and a wait may be joining that new thread, which
// only a release ends). A wait that finds a join under way waits for that
// join (`joins` counts them) and then reports the thread as ended.
// So at most one listener thread exists at any time, and pthread_join only
// ever gets an identifier of a started, unjoined thread.
struct client_join_state {
  bool unjoined;   // listener.thread names a started thread nobody has joined
  bool joining;    // some call is joining it, without the client lock
  uint64_t joins;  // completed joins
};
client_join_state client_join;

// True on the listener thread while it calls the client callbacks, which
// run with the client lock held: register, release and wait would deadlock.
thread_local bool client_in_callback = false;

// Datagrams dropped because the daemon did not send them, since the last
// report, and when that report was made (monotonic nanoseconds; 0: none yet).
// The listener's own.
uint32_t client_forged_unreported = 0;
int64_t client_forged_reported_ns = 0;

int64_t client_monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Ends the turn of the ticket being served, and passes over the ticket that a
// stopped listener gave up if it is next. With the inner mutex held.
void client_lock_take_turn(client_lock_state &lk) {
  lk.served += 1;
  if (lk.served == lk.abandoned) {
    lk.served += 1;
    lk.abandoned = kNoTicket;
  }
}

// The registry's side of the client lock: waits for its turn. 0, or the
// error number of a failed mutex (logged in the system-error form under
// func, the name of the call it works for).
int client_lock_as(const char *func) {
  client_lock_state &lk = client_state.lock;
  const int rc = pthread_mutex_lock(&lk.mutex);
  if (rc != 0) {
    KALVOR_LOG_SYS_ERRNUM_AS_(func, "Failed to lock mutex", rc);
    return rc;
  }
  client_lock_waiters.fetch_add(1, std::memory_order_relaxed);
  const uint64_t ticket = lk.next_ticket++;
  // pthread_cond_wait fails only for arguments that are not a condition
  // variable and the mutex held.
  while (lk.held || lk.served != ticket || lk.fork_pending) (void)pthread_cond_wait(&lk.changed, &lk.mutex);
  client_lock_take_turn(lk);
  lk.held = true;
  client_lock_waiters.fetch_sub(1, std::memory_order_relaxed);
  (void)pthread_mutex_unlock(&lk.mutex);
  return 0;
}

int client_unlock_as(const char *func) {
  client_lock_state &lk = client_state.lock;
  const int rc = pthread_mutex_lock(&lk.mutex);
  if (rc != 0) {
    KALVOR_LOG_SYS_ERRNUM_AS_(func, "Failed to unlock mutex", rc);
    return rc;
  }
  lk.held = false;
  lk.held_by_listener = false;
  (void)pthread_cond_broadcast(&lk.changed);
  (void)pthread_mutex_unlock(&lk.mutex);
  return 0;
}

// The lock of a registry call, for the scope of one call; unlock() gives it
// back early (0, or the failed mutex's error number), and the destructor
// gives back whatever is still held.
class client_guard {
 public:
  explicit client_guard(const char *func) : func_(func), held_(client_lock_as(func) == 0) {}
  ~client_guard() { (void)unlock(); }
  client_guard(const client_guard &) = delete;
  client_guard &operator=(const client_guard &) = delete;
  [[nodiscard]] bool held() const { return held_; }
  int unlock() {
    if (!held_) return 0;
    held_ = false;
    return client_unlock_as(func_);
  }
  // The lock was let go by other means.
  void forget() { held_ = false; }
  // For a join, which runs without the lock.
  [[nodiscard]] bool relock() {
    held_ = client_lock_as(func_) == 0;
    return held_;
  }

 private:
  const char *func_;
  bool held_;
};

// Waits until a join under way ends, with the client lock held by the
// caller's guard on entry and on return unless it failed. The lock is let go
// and the wait begins under the inner mutex, so the end of the join cannot
// slip in between.
bool client_wait_for_change(client_guard &guard) {
  client_lock_state &lk = client_state.lock;
  if (pthread_mutex_lock(&lk.mutex) != 0) return false;
  const uint64_t seen = lk.join_changes;
  lk.held = false;
  guard.forget();
  (void)pthread_cond_broadcast(&lk.changed);
  while (lk.join_changes == seen) (void)pthread_cond_wait(&lk.changed, &lk.mutex);
  (void)pthread_mutex_unlock(&lk.mutex);
  return guard.relock();
}

// Tells the calls waiting in client_wait_for_change that a join has ended.
void client_note_join_change() {
  client_lock_state &lk = client_state.lock;
  (void)pthread_mutex_lock(&lk.mutex);
  lk.join_changes += 1;
  (void)pthread_cond_broadcast(&lk.changed);
  (void)pthread_mutex_unlock(&lk.mutex);
}

// The listener's side: 0 once it holds the lock, 1 when its listener is
// being stopped (a release may hold the lock while it waits for this pass to
// end), or the error number of a failed mutex.
int client_lock_for_listener() {
  client_lock_state &lk = client_state.lock;
  kalvor::atomic_view<bool> running(client_state.listener.running);
  int rc = pthread_mutex_lock(&lk.mutex);
  if (rc != 0) return rc;
  // In line with the registry calls: it is served after those that asked
  // before it and before those that ask after it.
  const uint64_t ticket = lk.next_ticket++;
  for (;;) {
    // A release clears the flag, then wakes this wait with the mutex taken.
    // The ticket is given up: passed over now if it is next, else when its
    // turn comes.
    if (!running.load(std::memory_order_acquire)) {
      if (lk.served == ticket) {
        client_lock_take_turn(lk);
        (void)pthread_cond_broadcast(&lk.changed);
      } else {
        lk.abandoned = ticket;
      }
      rc = 1;
      break;
    }
    if (!lk.held && lk.served == ticket && !lk.fork_pending) {
      client_lock_take_turn(lk);
      lk.held = true;
      lk.held_by_listener = true;
      break;
    }
    // Only for arguments that are not a condition variable and the mutex
    // held; the ticket must not be left behind either way.
    (void)pthread_cond_wait(&lk.changed, &lk.mutex);
  }
  (void)pthread_mutex_unlock(&lk.mutex);
  return rc;
}

// Tells a listener that waits for the lock that it is being stopped; with
// the lock held by a registry call.
void client_stop_listener_wait() {
  client_lock_state &lk = client_state.lock;
  kalvor::atomic_view<bool>(client_state.listener.running).store(false, std::memory_order_release);
  (void)pthread_mutex_lock(&lk.mutex);
  (void)pthread_cond_broadcast(&lk.changed);
  (void)pthread_mutex_unlock(&lk.mutex);
}

// ---- Fork -------------------------------------------------------------------
//
// No lock of the client may be inherited held by a thread the child does not
// have. Before a fork the handler takes the init mutex and the client lock's
// inner mutex, lets no call get the client lock any more, and waits until no
// registry call holds it; the handler of logging_mutex runs after it (it is
// registered first). Parent and child let go of all of them after the fork.
// The listener may hold the client lock meanwhile: during its pass the state
// the child needs (slots, socket, running flag) does not change, and the
// listener may be the very thread that forks, from a callback. Waiting for it
// could deadlock with such a fork, since the C library runs one fork's
// handlers at a time; registry calls never wait for a callback while they
// hold the lock. The child starts with an empty client: no registrations, no
// listener, the inherited event socket and wake-up descriptor closed. A
// registration in the child opens its own socket on its own port and starts
// its own thread.

void client_fork_prepare() {
  (void)pthread_mutex_lock(&client_init_mutex);
  if (!client_initialised.load(std::memory_order_acquire)) return;
  client_lock_state &lk = client_state.lock;
  (void)pthread_mutex_lock(&lk.mutex);
  lk.fork_pending = true;
  while (lk.held && !lk.held_by_listener) (void)pthread_cond_wait(&lk.changed, &lk.mutex);
}

void client_fork_parent() {
  if (client_initialised.load(std::memory_order_acquire)) {
    client_lock_state &lk = client_state.lock;
    lk.fork_pending = false;
    (void)pthread_cond_broadcast(&lk.changed);
    (void)pthread_mutex_unlock(&lk.mutex);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
}

void client_fork_child() {
  if (client_initialised.load(std::memory_order_acquire)) {
    kalvor_client_state &st = client_state;
    // While the listener runs the socket is open and the client's; after a
    // release it is closed and its number may be someone else's.
    if (st.listener_running) (void)close(st.sk.fd);
    if (kalvor::atomic_view<uint32_t>(st.listener.wake_holds).load() != 0 && st.listener.wake_fd >= 0) {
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
    client_join = {};
    client_lock_waiters.store(0, std::memory_order_relaxed);
    client_forged_unreported = 0;
    client_forged_reported_ns = 0;
    kalvor::health_reset();
    // Waiters of the parent's condition variable do not exist here.
    st.lock.held = false;
    st.lock.held_by_listener = false;
    st.lock.fork_pending = false;
    st.lock.next_ticket = 0;
    st.lock.served = 0;
    st.lock.abandoned = kNoTicket;
    st.lock.join_changes = 0;
    (void)pthread_cond_init(&st.lock.changed, nullptr);
    (void)pthread_mutex_unlock(&st.lock.mutex);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
}

// The handlers are installed when the library is loaded, after the log's
// (see there), while no thread of the library runs yet. Installed by the
// first call, they met forks of other threads: pthread_atfork waits while
// a fork runs its handlers, and the child of that fork inherited the init
// mutex held by a thread it does not have, so its first registration never
// returned. 0, or the error number of the failed installation.
int client_fork_handlers_err = 0;
__attribute__((constructor(102))) void client_install_fork_handlers() {
  client_fork_handlers_err = pthread_atfork(client_fork_prepare, client_fork_parent, client_fork_child);
}

// 0, or the error number of a failed initialisation (the flag then stays
// clear, so that the next call tries again).
int client_init_once() {
  if (client_initialised.load(std::memory_order_acquire)) return 0;
  int err = 0;
  (void)pthread_mutex_lock(&client_init_mutex);
  if (!client_initialised.load(std::memory_order_relaxed)) {
    std::memset(&client_state, 0, sizeof client_state);
    client_state.lock.abandoned = kNoTicket;
    client_join = {};
    err = pthread_mutex_init(&client_state.lock.mutex, nullptr);
    if (err == 0) {
      err = pthread_cond_init(&client_state.lock.changed, nullptr);
      if (err != 0) (void)pthread_mutex_destroy(&client_state.lock.mutex);
    }
    // Without its fork handlers a child could inherit the client lock held.
    if (err == 0 && client_fork_handlers_err != 0) {
      err = client_fork_handlers_err;
      (void)pthread_cond_destroy(&client_state.lock.changed);
      (void)pthread_mutex_destroy(&client_state.lock.mutex);
    }
    if (err == 0) client_initialised.store(true, std::memory_order_release);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
  return err;
}

// Initialises the client once; false after logging a failure.
bool client_init_or_log(const char *func) {
  const int err = client_init_once();
  if (err == 0) return true;
  KALVOR_LOG_SYS_ERRNUM_AS_(func, "Failed to initialize mutex", err);
  return false;
}

// Joins the listener thread named by the record, which nobody else is
// joining, with the client lock held by the guard on entry and on return
// but released during the join. false when the lock failed (then it is
// not held).
bool client_join_listener(client_guard &guard, const char *join_failed) {
  client_join.joining = true;
  const pthread_t thread = client_state.listener.thread;
  if (guard.unlock() != 0) {
    client_join.joining = false;
    return false;
  }
  const int join_rc = pthread_join(thread, nullptr);
  if (!guard.relock()) return false;
  client_join.joining = false;
  client_join.unjoined = false;
  client_join.joins += 1;
  client_note_join_change();
  if (join_rc != 0) kalvor_fatal(join_failed);
  return true;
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

// Every in-use slot's callback, in slot order, with the client lock held.
void kalvor_client_notify(const kalvor_nl_event_info *event_info) {
  kalvor_log_func_entry();
  kalvor::health_note_event();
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
// kalvor::health_take_unreported.
void client_notify_lost(int fd) {
  const uint64_t lost = kalvor::health_take_unreported(fd);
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

// Whether the daemon sent this datagram, by the sender's credentials, which
// the kernel attaches to multicasts as to unicasts: a process with
// CAP_NET_ADMIN may send to the generic group or to our port, and any
// process to the NETLINK_USERSOCK group, and none of them need be the daemon.
bool client_sender_trusted(const kalvor::recv_result &got) {
  if (!got.has_uid) return false;
  if (kalvor::event_sender_trusted(client_state.trust, got.sender_uid)) return true;
  // A daemon that started after this listener (its command socket made
  // since) is believed from its first datagram on: look again before
  // dropping. A look is one lstat.
  client_state.trust = kalvor::event_trust_now();
  return kalvor::event_sender_trusted(client_state.trust, got.sender_uid);
}

// Counts a dropped datagram and reports at most one line a second, with the
// count since the last line.
void client_report_forged(const kalvor::recv_result &got) {
  kalvor::health_note_forged();
  client_forged_unreported += 1;
  const int64_t now = client_monotonic_ns();
  if (client_forged_reported_ns != 0 && now - client_forged_reported_ns < 1000000000) return;
  kalvor_log(KALVOR_LOG_ERROR,
             "%s(): dropped a datagram from port %u uid %ld that the daemon did not send (%u dropped since the last "
             "report)\n",
             "kalvor_client_recv_nl_msg", got.sender_port, got.has_uid ? static_cast<long>(got.sender_uid) : -1L,
             client_forged_unreported);
  client_forged_unreported = 0;
  client_forged_reported_ns = now;
}

// ---- The event socket's stream --------------------------------------------
//
// On the event socket the daemon's messages come as a byte stream of whole
// netlink messages, from a server whose credentials were checked when we
// connected. A message of type NLMSG_OVERRUN tells how many the server
// dropped for us while our connection was full. When the daemon goes away
// (it restarts, or dies), sk.fd becomes a timer of the same descriptor
// number, so the listener's wait set stays as it is, and every second the
// listener connects again.

constexpr uint32_t kStreamReadBytes = 4096;
constexpr int64_t kStreamRetryNs = 1000000000;
constexpr uint32_t kStreamReadsPerWake = 64;

void client_stream_arm_retry(int fd) {
  struct itimerspec when {};
  when.it_value.tv_sec = kStreamRetryNs / 1000000000;
  when.it_value.tv_nsec = kStreamRetryNs % 1000000000;
  (void)timerfd_settime(fd, 0, &when, nullptr);
}

// The connection on fd is gone: fd becomes a timer for the next attempt.
// With the client lock held.
void client_stream_lost(int fd, const char *why) {
  kalvor_log(KALVOR_LOG_ERROR, "%s(): lost the daemon's event socket (%s); connecting again every second\n",
             "kalvor_client_recv_nl_msg", why);
  client_state.stream_fill = 0;
  client_state.stream_down = true;
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer >= 0) {
    client_stream_arm_retry(timer);
    if (dup3(timer, fd, O_CLOEXEC) >= 0) {
      (void)close(timer);
      return;
    }
    (void)close(timer);
  }
  // Out of descriptors: the dead connection stays readable, and each wake
  // tries again after a short pause.
  kalvor_log_sys_err("cannot make the timer to connect again, retrying on every wake:");
}

// A wake of the timer, or of a dead connection: one attempt to connect.
// With the client lock held.
void client_stream_retry(int fd) {
  uint64_t ticks = 0;
  if (read(fd, &ticks, sizeof ticks) != static_cast<ssize_t>(sizeof ticks)) {
    // Not the timer: pause so that a dead connection does not spin.
    (void)poll(nullptr, 0, 100);
  }
  client_state.trust = kalvor::event_trust_now();
  char why[200];
  const int conn = kalvor::connect_event_socket(client_state.trust, why, sizeof why);
  if (conn >= 0 && dup3(conn, fd, O_CLOEXEC) >= 0) {
    (void)close(conn);
    client_state.stream_down = false;
    client_state.stream_fill = 0;
    kalvor_log(KALVOR_LOG_HIGH, "%s(): connected to the daemon's event socket again\n", "kalvor_client_recv_nl_msg");
    return;
  }
  if (conn >= 0) (void)close(conn);
  client_stream_arm_retry(fd);
}

// Delivers the whole messages at the front of the stream buffer and keeps
// the rest; false when the stream is not made of netlink messages. With the
// client lock held.
bool client_stream_deliver() {
  kalvor_client_state &st = client_state;
  uint32_t off = 0;
  while (st.stream_fill - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr {};
    std::memcpy(&hdr, st.stream + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > KALVOR_NL_MSG_MAX_LEN) {
      kalvor::health_note_undecodable();
      return false;
    }
    const uint32_t whole = NLMSG_ALIGN(hdr.nlmsg_len);
    if (st.stream_fill - off < whole) break;
    const uint8_t *msg = st.stream + off;
    kalvor_log(KALVOR_LOG_MEDIUM, "Received nl msg, recvmsg returned %d\n", static_cast<int>(hdr.nlmsg_len));
    if (hdr.nlmsg_type == NLMSG_OVERRUN) {
      uint32_t lost = 0;
      if (hdr.nlmsg_len >= sizeof hdr + sizeof lost) std::memcpy(&lost, msg + sizeof hdr, sizeof lost);
      uint32_t overruns = 0;
      uint32_t drops = 0;
      (void)kalvor::count_overrun(st.sk.fd, overruns, drops);
      kalvor_log(KALVOR_LOG_ERROR,
                 "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost (%u dropped by the daemon "
                 "while this connection was full)\n",
                 st.sk.fd, overruns, lost);
      // The gap is here in the stream: what came before has been delivered.
      kalvor::health_note_daemon_overrun(lost);
      client_notify_lost(-1);
    } else {
      kalvor_nl_decoded_msg &decoded = st.rx_msg;
      (void)kalvor_nl_decode_nlmsg(msg, hdr.nlmsg_len, &decoded);
      if ((decoded.param_mask & KALVOR_NL_PARAM_EVENT) == 0) {
        kalvor::health_note_undecodable();
        kalvor_log(KALVOR_LOG_LOW, "Unknown Netlink msg type, ignoring!\n");
      } else {
        kalvor_client_notify(&decoded.event_info);
      }
    }
    off += whole;
  }
  if (off > 0) {
    std::memmove(st.stream, st.stream + off, st.stream_fill - off);
    st.stream_fill -= off;
  }
  return true;
}

// The read callback on the event socket: a few reads per wake, each one's
// messages delivered with the client lock held; registry calls get the lock
// between two reads.
int client_recv_stream(int fd) {
  int result = 0;
  for (uint32_t reads = 0; reads < kStreamReadsPerWake; ++reads) {
    if (const int lock_rc = client_lock_for_listener(); lock_rc != 0) {
      if (lock_rc != 1) {
        kalvor_log_sys_errnum("Failed to lock mutex", lock_rc);
        result = -1;
      }
      break;
    }
    kalvor_client_state &st = client_state;
    if (fd != st.sk.fd) {
      kalvor_log(KALVOR_LOG_ERROR, "unexpected socket fd(%d), expected fd(%d)\n", fd, st.sk.fd);
      (void)client_unlock_as("kalvor_client_recv_nl_msg");
      result = -1;
      break;
    }
    if (!st.listener_running) {
      (void)client_unlock_as("kalvor_client_recv_nl_msg");
      break;
    }
    if (st.stream_down) {
      client_stream_retry(fd);
      (void)client_unlock_as("kalvor_client_recv_nl_msg");
      break;
    }
    const uint32_t room = std::min<uint32_t>(kStreamReadBytes, sizeof st.stream - st.stream_fill);
    const ssize_t got = recv(fd, st.stream + st.stream_fill, room, MSG_DONTWAIT);
    bool done = false;
    if (got > 0) {
      st.stream_fill += static_cast<uint32_t>(got);
      if (!client_stream_deliver()) client_stream_lost(fd, "it carried something that is not a netlink message");
      done = static_cast<uint32_t>(got) < room;
    } else if (got == 0) {
      client_stream_lost(fd, "the daemon closed it");
      done = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      done = true;
    } else {
      const int err = errno;
      char err_buf[128];
      char buf[160];
      (void)std::snprintf(buf, sizeof buf, "recv: (%d)%s", err, kalvor::error_text(err, err_buf, sizeof err_buf));
      client_stream_lost(fd, buf);
      done = true;
    }
    if (client_unlock_as("kalvor_client_recv_nl_msg") != 0) result = -1;
    if (done) break;
  }
  return result;
}

// Datagrams read per wake at most, so a flood cannot keep the listener from
// its other descriptors; what is left keeps the socket readable.
constexpr unsigned kClientReadsPerWake = 256;

// How often a wake that read one datagram reads on to see whether more are
// queued. Events mostly come one per wake, and a read of 32 slots that finds
// one datagram goes on to a receive that finds the queue empty; a read of one
// does not, but cannot tell a flood from a single event. Probing every 8th
// wake finds a flood within 8 datagrams and costs the empty receive on one
// wake in 8. Measured (20,000 events/s, CPU per event against a thread in
// recv, five alternating runs): 1.05 to 1.19 with this, 1.06 to 1.18 with a
// read of 32 per wake; the work it saves is below that noise.
constexpr uint32_t kClientProbeEvery = 8;

// The read callback of the listener: the datagrams queued on the event
// socket, one per wake while they come one at a time, a batch per system
// call in a flood; each one decoded and delivered on its own, in order, with
// the client lock held. A registry call that comes meanwhile gets the lock
// between two datagrams.
int kalvor_client_recv_nl_msg(int fd) {
  kalvor_log_func_entry();
  if (client_event_path.load(std::memory_order_acquire) == KALVOR_EVENT_PATH_SOCKET) {
    const int rc = client_recv_stream(fd);
    kalvor_log_func_exit();
    return rc;
  }
  int result = 0;
  bool stopped = false;
  bool batched = false;  // the last read of this wake asked for a whole batch
  kalvor::recv_result results[kalvor::recv_batch::kSlots];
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
    const unsigned want = reads == 0 && !client_state.rx_flood ? 1u : kalvor::recv_batch::kSlots;
    batched = want == kalvor::recv_batch::kSlots;
    const unsigned count = kalvor::recv_queued(fd, client_state.rx, results, want);
    // poll reported the socket readable: an empty first read is a failure.
    if (reads == 0 && results[0].status == kalvor::recv_status::empty) results[0].status = kalvor::recv_status::failed;
    const kalvor::recv_status first = results[0].status;
    if (first == kalvor::recv_status::empty) {
      client_notify_lost(fd);
      if (client_unlock_as(__func__) != 0) result = -1;
      break;
    }
    for (unsigned i = 0; i < count; ++i) {
      if (i > 0 && client_lock_waiters.load(std::memory_order_relaxed) != 0) {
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
      const kalvor::recv_result &got = results[i];
      kalvor::log_recv(__func__, fd, got);
      if (got.status != kalvor::recv_status::ok) {
        if (got.status == kalvor::recv_status::overrun) kalvor::health_note_overrun(fd);
        if (got.status == kalvor::recv_status::truncated || got.status == kalvor::recv_status::bad_name) {
          kalvor::health_note_undecodable();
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
        kalvor::health_note_undecodable();
        kalvor_log(KALVOR_LOG_LOW, "Unknown Netlink msg type, ignoring!\n");
      } else {
        kalvor_client_notify(&msg.event_info);
      }
    }
    if (stopped) break;
    // Losses are reported once the datagrams queued before them are
    // delivered: when a read finds the queue emptied.
    if (first == kalvor::recv_status::ok && batched && count < want) client_notify_lost(fd);
    if (client_unlock_as(__func__) != 0) result = -1;
    reads += count;
    // After an overrun, a bad address or a truncated datagram the next ones
    // are still queued and whole; any other failure ends this wake. A read
    // that got fewer than it asked for emptied the queue: what comes later
    // wakes poll. A single datagram ends the wake unless this wake probes.
    if (first == kalvor::recv_status::failed) break;
    if (first == kalvor::recv_status::ok && count < want) break;
    if (first == kalvor::recv_status::ok && !batched && ++client_state.rx_single_wakes % kClientProbeEvery != 0) break;
  }
  // Only a wake whose last read asked for a batch knows whether more than
  // one datagram was queued.
  if (batched) client_state.rx_flood = reads > 1;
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
// thread of an earlier run (see client_join_state).
listener_start kalvor_client_start_listener(client_guard &guard) {
  kalvor_log_func_entry();
  for (;;) {
    if (client_state.listener_running) {
      kalvor_log(KALVOR_LOG_LOW, "Listener already running\n");
      kalvor_log_func_exit();
      return listener_start::running;
    }
    if (!client_join.unjoined) break;
    const bool ok = client_join.joining
                        ? client_wait_for_change(guard)
                        : client_join_listener(guard, "kalvor_client_start_listener: pthread_join failed\n");
    if (!ok) {
      kalvor_log_func_exit();
      return listener_start::lock_failed;
    }
  }
  client_pin_library();
  kalvor_client_state &st = client_state;
  st.trust = kalvor::event_trust_now();
  kalvor::health_listener_starting();
  (void)kalvor_nl_socklthrd_init(&st.listener, st.fd_table, kListenerTableSize);
  // A kernel may refuse the event group, and a process may lack the right
  // to the other paths: that is not a fault of this process, so the
  // registration fails and says what is missing.
  int path = KALVOR_EVENT_PATH_NONE;
  if (kalvor::open_event_channel(__func__, st.sk, st.trust, path) != 0) {
    kalvor_log_func_exit();
    return listener_start::no_path;
  }
  if (path == KALVOR_EVENT_PATH_SOCKET) {
    st.stream_fill = 0;
    st.stream_down = false;
  } else {
    if (!kalvor::grow_rcvbuf(st.sk.fd)) kalvor_log_sys_err("cannot enlarge nl sock receive buffer:");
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
               kalvor::error_text(err, err_buf, sizeof err_buf));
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
  client_join.unjoined = true;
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
  const kalvor::no_cancel no_cancel;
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
  if (!client_init_or_log(__func__)) {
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
  const kalvor::no_cancel no_cancel;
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
  if (!client_init_or_log(__func__)) {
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
  const kalvor::no_cancel no_cancel;
  kalvor_log_func_entry();
  if (client_in_callback) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not allowed from a client callback\n", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  if (!client_init_or_log(__func__)) {
    kalvor_log_func_exit();
    return -1;
  }
  int result = -1;
  {
    client_guard guard(__func__);
    if (guard.held()) {
      if (!client_join.unjoined) {
        // No listener was ever started, or its thread has been joined already
        // (by an earlier wait or by a restart): there is nothing that
        // pthread_join could be given, and that is the join's failure.
        (void)guard.unlock();
        kalvor_log(KALVOR_LOG_ERROR, "%s(): no listener thread left to join\n", __func__);
        kalvor_fatal("kalvor_client_thread_wait: pthread_join failed\n");
      }
      bool ok = true;
      if (client_join.joining) {
        // Another call is joining the thread: it has ended once that join has.
        for (const uint64_t seen = client_join.joins; ok && client_join.joins == seen;) {
          ok = client_wait_for_change(guard);
        }
      } else {
        ok = client_join_listener(guard, "kalvor_client_thread_wait: pthread_join failed\n");
      }
      if (ok) result = guard.unlock() == 0 ? 0 : -1;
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
  if (client_in_callback) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): not allowed from a client callback\n", __func__);
    return -1;
  }
  if (!client_init_or_log(__func__)) return -1;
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

KALVOR_API int kalvor_client_send_ping_msg(int32_t timeout_ms) {
  const kalvor::no_cancel no_cancel;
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
  const kalvor::no_cancel no_cancel;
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
