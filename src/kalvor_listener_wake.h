// SPDX-License-Identifier: Apache-2.0
// The listener's wake-up descriptor and its hold count.
//
// The wake-up eventfd is shared by the listener thread and a teardown that
// signals it. Neither may close it while the other can still touch it, and
// teardown does not wait for the thread, so the descriptor is counted.
// Invariants (wake_holds in the listener record, atomic):
// - 0: no thread of this record runs and wake_fd is -1 (or closed); start
//   sets it to 1 (the thread's hold) before it creates the thread.
// - A hold is taken only while the count is above 0 (compare and swap), so
//   a count that reached 0 never rises again until the next start.
// - The thread holds the descriptor from start until it leaves its loop, a
//   teardown while it signals; whoever drops the count to 0 closes it and
//   sets wake_fd to -1.
// - The thread drops its hold under the listener close mutex
//   (kalvor_listener.h), so a fork sees the descriptor open and counted, or
//   closed.
#ifndef KALVOR_LISTENER_WAKE_H
#define KALVOR_LISTENER_WAKE_H

#include <stdint.h>

#include "kalvor_netlink.h"

#pragma GCC visibility push(hidden)

namespace kalvor {

// No hold: a record before its first start, or after a failed one.
void listener_wake_reset(kalvor_socklthrd_info &info);
// The thread's hold on fd, taken by start before it creates the thread.
void listener_wake_arm(kalvor_socklthrd_info &info, int fd);
// Whether some hold is left: a thread of this record may still run.
bool listener_wake_held(kalvor_socklthrd_info &info);
// A teardown's hold: false when the count is 0 already (nothing to signal).
bool listener_wake_hold(kalvor_socklthrd_info &info);
// Lets a hold go; the last one closes the descriptor.
void listener_wake_drop(kalvor_socklthrd_info &info);
// The thread's drop, under the listener close mutex.
void listener_wake_drop_on_thread(kalvor_socklthrd_info &info);
// Wakes the thread's wait.
void listener_wake_signal(int fd);
// Takes the wake-ups that are pending, after a wait that fd ended.
void listener_wake_drain(int fd);

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_LISTENER_WAKE_H
