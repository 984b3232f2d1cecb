// SPDX-License-Identifier: Apache-2.0
// The client lock (kalvor_client_lock.h has its invariants), its one-time
// initialisation and the client's fork handlers, which take it around a fork.
// The module's name in log descriptors and assertions.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kalvor_atomic.h"
#include "kalvor_client_join.h"
#include "kalvor_client_state.h"
#include "kalvor_log.h"

namespace kalvor {

namespace {

constexpr uint64_t kNoTicket = UINT64_MAX;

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

client_lock_state client_lock;

// Registry calls waiting for the client lock; the listener reads it between
// datagrams without taking anything.
std::atomic<uint32_t> client_lock_waiters{0};

// Set once the state is zero-filled and its locks initialised; cleared only
// in a forked child, whose state starts afresh.
std::atomic<bool> client_initialised{false};
pthread_mutex_t client_init_mutex = PTHREAD_MUTEX_INITIALIZER;

// Ends the turn of the ticket being served, and passes over the ticket that a
// stopped listener gave up if it is next. With the inner mutex held.
void client_lock_take_turn(client_lock_state &lk) {
  lk.served += 1;
  if (lk.served == lk.abandoned) {
    lk.served += 1;
    lk.abandoned = kNoTicket;
  }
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
  client_lock_state &lk = client_lock;
  (void)pthread_mutex_lock(&lk.mutex);
  lk.fork_pending = true;
  while (lk.held && !lk.held_by_listener) (void)pthread_cond_wait(&lk.changed, &lk.mutex);
}

void client_fork_parent() {
  if (client_initialised.load(std::memory_order_acquire)) {
    client_lock_state &lk = client_lock;
    lk.fork_pending = false;
    (void)pthread_cond_broadcast(&lk.changed);
    (void)pthread_mutex_unlock(&lk.mutex);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
}

void client_fork_child() {
  if (client_initialised.load(std::memory_order_acquire)) {
    client_state_reset_in_child();
    client_lock_state &lk = client_lock;
    // Waiters of the parent's condition variable do not exist here.
    lk.held = false;
    lk.held_by_listener = false;
    lk.fork_pending = false;
    lk.next_ticket = 0;
    lk.served = 0;
    lk.abandoned = kNoTicket;
    lk.join_changes = 0;
    client_lock_waiters.store(0, std::memory_order_relaxed);
    (void)pthread_cond_init(&lk.changed, nullptr);
    (void)pthread_mutex_unlock(&lk.mutex);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
}

// The handlers are installed when the library is loaded, after the log's
// (see there), while no thread of the library runs yet: pthread_atfork waits
// while another thread's fork runs its handlers, and a child of that fork
// would inherit the init mutex held. 0, or the error number of the failed
// installation.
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
    client_lock = {};
    client_lock.abandoned = kNoTicket;
    client_join_reset();
    err = pthread_mutex_init(&client_lock.mutex, nullptr);
    if (err == 0) {
      err = pthread_cond_init(&client_lock.changed, nullptr);
      if (err != 0) (void)pthread_mutex_destroy(&client_lock.mutex);
    }
    // Without its fork handlers a child could inherit the client lock held.
    if (err == 0 && client_fork_handlers_err != 0) {
      err = client_fork_handlers_err;
      (void)pthread_cond_destroy(&client_lock.changed);
      (void)pthread_mutex_destroy(&client_lock.mutex);
    }
    if (err == 0) client_initialised.store(true, std::memory_order_release);
  }
  (void)pthread_mutex_unlock(&client_init_mutex);
  return err;
}

}  // namespace

// The registry's side of the client lock: waits for its turn. 0, or the
// error number of a failed mutex (logged in the system-error form under
// func, the name of the call it works for).
int client_lock_as(const char *func) {
  client_lock_state &lk = client_lock;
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
  client_lock_state &lk = client_lock;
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

// Waits until a join under way ends, with the client lock held by the
// caller's guard on entry and on return unless it failed. The lock is let go
// and the wait begins under the inner mutex, so the end of the join cannot
// slip in between.
bool client_wait_for_change(client_guard &guard) {
  client_lock_state &lk = client_lock;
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
  client_lock_state &lk = client_lock;
  (void)pthread_mutex_lock(&lk.mutex);
  lk.join_changes += 1;
  (void)pthread_cond_broadcast(&lk.changed);
  (void)pthread_mutex_unlock(&lk.mutex);
}

// The listener's side: 0 once it holds the lock, 1 when its listener is
// being stopped (a release may hold the lock while it waits for this pass to
// end), or the error number of a failed mutex.
int client_lock_for_listener() {
  client_lock_state &lk = client_lock;
  atomic_view<bool> running(client_state.listener.running);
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
  client_lock_state &lk = client_lock;
  atomic_view<bool>(client_state.listener.running).store(false, std::memory_order_release);
  (void)pthread_mutex_lock(&lk.mutex);
  (void)pthread_cond_broadcast(&lk.changed);
  (void)pthread_mutex_unlock(&lk.mutex);
}

bool client_lock_has_waiters() { return client_lock_waiters.load(std::memory_order_relaxed) != 0; }

// Initialises the client once; false after logging a failure.
bool client_init_or_log(const char *func) {
  const int err = client_init_once();
  if (err == 0) return true;
  KALVOR_LOG_SYS_ERRNUM_AS_(func, "Failed to initialize mutex", err);
  return false;
}

// Joins the listener thread named by the record, which nobody else is

}  // namespace kalvor
