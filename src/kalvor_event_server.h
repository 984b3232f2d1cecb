// SPDX-License-Identifier: Apache-2.0
// The daemon's side of the event socket: what kalvor_nl_send_msg hands to
// the clients connected to this process's event server.
#ifndef KALVOR_EVENT_SERVER_H
#define KALVOR_EVENT_SERVER_H

#include <stdint.h>

namespace kalvor {

// Queues one whole netlink message of len bytes (at most
// KALVOR_NL_MSG_MAX_LEN) for every client connected to this process's event
// server, in the order of the calls; does nothing when no server runs. A
// client whose connect returned before the call gets the message, also when
// the server thread has not taken the connection yet. Never blocks and never
// fails: a client whose connection is full loses the message alone and is
// told so later. Any thread.
__attribute__((visibility("hidden"))) void event_server_broadcast(const uint8_t *msg, uint32_t len);

}  // namespace kalvor

#endif  // KALVOR_EVENT_SERVER_H
