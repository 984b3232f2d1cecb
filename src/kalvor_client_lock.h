// SPDX-License-Identifier: Apache-2.0
// The client lock: who may touch the client state (kalvor_client_state.h).
// It is built from an inner mutex that is only ever held for a few
// instructions and a condition variable, and it is fair: registry calls
// (register, release, wait, set_lost_cb) and the listener take tickets and
// are served in arrival order.
//
// Invariants, all under the inner mutex:
// - held: some thread owns the client lock; held_by_listener: that thread is
//   the listener. At most one owner at a time.
// - served <= next_ticket; the lock goes only to the holder of ticket
//   `served`, and only while !held and !fork_pending. Taking a turn raises
//   served, passing over `abandoned` when it is next.
// - abandoned: the ticket of a listener that was stopped while it waited,
//   or kNoTicket; at most one (one listener waits at a time).
// - A listener's wait ends as soon as its record's running flag is cleared
//   (client_stop_listener_wait broadcasts with the inner mutex taken), so a
//   release that holds the lock never waits for a listener that waits for it.
// - fork_pending: from the prepare handler to the parent handler; nobody
//   gets the lock meanwhile, and the prepare handler waits only for registry
//   holders, never for the listener (which may be the forking thread).
// - join_changes: completed joins of a listener thread, raised with the
//   client lock held (kalvor_client_join.h), waited for under the inner mutex
//   so that no change slips in between letting the lock go and waiting.
// No wait has a time-out, so none depends on any clock.
#ifndef KALVOR_CLIENT_LOCK_H
#define KALVOR_CLIENT_LOCK_H

#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace kalvor {

// Initialises the client once (its state zero-filled, the lock ready);
// false after logging a failure under func, the name of the calling call.
bool client_init_or_log(const char *func);

// The registry's side: waits for its turn. 0, or the error number of a
// failed mutex (logged in the system-error form under func).
int client_lock_as(const char *func);
// Gives the lock back: 0, or the error number of a failed mutex (logged).
int client_unlock_as(const char *func);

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

// Waits until the next join of a listener thread ends, with the client lock
// held by the caller's guard on entry and on return unless it failed (false).
bool client_wait_for_change(client_guard &guard);
// Tells the calls waiting in client_wait_for_change that a join has ended;
// with the client lock held.
void client_note_join_change();

// The listener's side: 0 once it holds the lock, 1 when its listener is
// being stopped (a release may hold the lock while it waits for this pass to
// end), or the error number of a failed mutex.
int client_lock_for_listener();
// Whether registry calls wait for the lock; the listener reads it between
// datagrams without taking anything.
bool client_lock_has_waiters();
// Tells a listener that waits for the lock that it is being stopped; with
// the lock held by a registry call.
void client_stop_listener_wait();

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_CLIENT_LOCK_H
