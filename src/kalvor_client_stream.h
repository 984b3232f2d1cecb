// SPDX-License-Identifier: Apache-2.0
// The listener's receive path on the daemon's event socket (a byte stream of
// whole netlink messages), and its reconnection when the daemon goes away.
#ifndef KALVOR_CLIENT_STREAM_H
#define KALVOR_CLIENT_STREAM_H

#pragma GCC visibility push(hidden)

namespace kalvor {

// The read callback on the event socket: a few reads per wake, each one's
// messages delivered with the client lock held; registry calls get the lock
// between two reads. 0, or -1 after a failure (logged).
int client_recv_stream(int fd);

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_CLIENT_STREAM_H
