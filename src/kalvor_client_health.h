// SPDX-License-Identifier: Apache-2.0
// The event channel's health as a caller reads it (kalvor_client_get_health):
// counters that only the listener thread writes, with plain relaxed stores,
// so that delivery pays no lock and no system call, and any thread reads
// them without taking anything.
#ifndef KALVOR_CLIENT_HEALTH_H
#define KALVOR_CLIENT_HEALTH_H

#include <stdint.h>

namespace kalvor {

// ---- The listener thread's, as it goes ----

// An event handed to the callbacks: counted, and its time kept.
__attribute__((visibility("hidden"))) void health_note_event();
// A datagram dropped because the daemon did not send it.
__attribute__((visibility("hidden"))) void health_note_forged();
// A datagram or stream message that could not be decoded.
__attribute__((visibility("hidden"))) void health_note_undecodable();
// A read of fd found its receive buffer overrun (ENOBUFS): counts what the
// kernel dropped on fd since the last look, or one when it does not tell.
__attribute__((visibility("hidden"))) void health_note_overrun(int fd);
// The daemon's event server reported lost messages for this connection.
__attribute__((visibility("hidden"))) void health_note_daemon_overrun(uint32_t lost);
// The losses no lost-events notice has reported yet, then none: 0 when there
// are none. fd >= 0: looks at its drop count once more first, for what the
// kernel dropped after the overrun was reported (it reports one per spell).
__attribute__((visibility("hidden"))) uint64_t health_take_unreported(int fd);

// ---- Registry calls, with the client lock held ----

// A listener is about to start on a new socket: its drop count starts at 0.
__attribute__((visibility("hidden"))) void health_listener_starting();
// What opening the generic group came to: 0 joined, 1 bound but the group
// refused, -1 no socket.
__attribute__((visibility("hidden"))) void health_note_generic(int open_rc);
// A forked child's client starts from nothing.
__attribute__((visibility("hidden"))) void health_reset();

}  // namespace kalvor

#endif  // KALVOR_CLIENT_HEALTH_H
