// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the command socket, where clients ping and send user
// commands: its set-up and the connections it serves.
#pragma once

#include <cstdint>
#include <vector>

#include "kalvor_netlink.h"
#include "options.h"

namespace simd {

struct connection {
  int fd = -1;
  std::vector<uint8_t> request;
  int64_t deadline = 0;   // closed unanswered after this
  int64_t answer_at = 0;  // 0: request not complete yet
  kalvor_nl_event_info reply{};
};

// The command socket, bound (a stale one removed) but not listening yet;
// -1 with a message on failure.
int open_listener();

// A command socket that takes connections tells clients (and tests) that
// the daemon is up: it listens only once everything else is served.
bool start_listening(int fd);

// Sends the answer built for the connection's request.
void answer(connection &c);

// Reads what the client sent; false when the connection is finished.
bool serve_readable(const options &opt, connection &c);

}  // namespace simd
