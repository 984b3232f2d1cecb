// SPDX-License-Identifier: Apache-2.0
// The listener's pass state: what the thread is doing with its table, as far
// as closing the socket is concerned. Teardown closes the socket itself once
// no pass is being served: from another thread it waits for the end of the
// pass; from a callback on the listener thread (which cannot wait for its own
// pass) it hands the descriptor over and the thread closes it right after
// the pass.
//
// Invariants (pass_state in the listener record, atomic; every change is a
// compare and swap or made by the one party that owns that state):
// - idle -> serving (the thread, at the start of a pass) -> idle (its end).
// - idle -> closed (a teardown: it closes the socket itself).
// - serving -> close_pending (a teardown on the listener thread, from a
//   callback; deferred_fd is the thread's to close) -> closed (the pass end,
//   after closing deferred_fd under the listener close mutex).
// - serving -> awaited (a teardown on another thread, which then sleeps on
//   the word) -> closed (the pass end, which wakes every sleeper); the
//   teardown that marked it closes the socket.
// - closed stays closed until the next start: a pass never begins on a
//   closed socket, and a second teardown finds nothing to close.
#ifndef KALVOR_LISTENER_PASS_H
#define KALVOR_LISTENER_PASS_H

#include <stdint.h>

#include "kalvor_netlink.h"

#pragma GCC visibility push(hidden)

namespace kalvor {

// Idle, with no socket handed over: a record before its start.
void listener_pass_reset(kalvor_socklthrd_info &info);
// A pass begins unless teardown closed the socket since the wait returned.
bool listener_pass_begin(kalvor_socklthrd_info &info);
// A socket handed over during the pass is closed right after it; a teardown
// that waits for the pass is let go.
void listener_pass_end(kalvor_socklthrd_info &info);

// What teardown does with the socket.
enum class listener_close_action {
  close_now,       // close it now (after waiting for a pass on another thread to end)
  handed_over,     // the pass closes it (a teardown from a callback on the listener thread), or has closed it
  already_closed,  // an earlier teardown closed it: the descriptor may belong to someone else by now
};

// Teardown's side of the pass state, for the socket fd.
listener_close_action listener_close_now(kalvor_socklthrd_info &info, int fd);

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_LISTENER_PASS_H
