// SPDX-License-Identifier: Apache-2.0
// The join state: which listener thread may be joined, and who joins it.
//
// A registration sets the listener records up again only when no thread of
// an earlier run is left unjoined, because teardown does not wait for that
// thread and it keeps using the records until it returns. The registration
// joins such a thread itself, with the client lock released: teardown has
// already stopped its loop and woken it, so the join ends as soon as the
// thread has left the receive routine. kalvor_client_thread_wait joins it
// the same way.
//
// Invariants, under the client lock:
// - unjoined: listener.thread names a started thread nobody has joined; set
//   when a listener thread starts, cleared by the join that ends it.
// - joining: some call is joining it without the client lock; at most one
//   call joins at a time. Every other call that needs the thread ended waits
//   for the next join change (kalvor_client_lock.h) and looks afresh, since
//   the listener may be running again by then.
// - A join that returned ends with unjoined and joining clear and the change
//   told, or with the fatal stop when the join or the relock after it
//   failed: no call is left waiting for a join that no one finishes.
// So at most one listener thread exists at any time, and pthread_join only
// ever gets an identifier of a started, unjoined thread.
#ifndef KALVOR_CLIENT_JOIN_H
#define KALVOR_CLIENT_JOIN_H

#include "kalvor_client_lock.h"

#pragma GCC visibility push(hidden)

namespace kalvor {

// The state of a fresh client (at the first call, and in a forked child).
void client_join_reset();
// A listener thread has just started: it is left to join.
void client_join_started();
// Whether a thread of an earlier run is left to join.
bool client_join_pending();
// Ends the thread left to join, with the client lock held by the guard on
// entry and on return but released meanwhile: joins it, or waits for the
// join under way. false when the lock failed (then it is not held); the
// fatal stop with join_failed when the join, or the relock after it, failed.
bool client_join_or_wait(client_guard &guard, const char *join_failed);

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_CLIENT_JOIN_H
