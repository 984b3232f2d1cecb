// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the script player, which reads event lines from standard
// input or a script and multicasts each one as the daemon does, keeping the
// script's sleeps.
#pragma once

#include <cstdint>
#include <string>

#include "kalvor_netlink.h"

namespace simd {

struct event_input {
  int fd = -1;          // -1 once closed
  std::string name;     // "stdin" or the script's path
  std::string pending;  // bytes read but not yet taken as lines
  unsigned line_no = 0;
  bool at_eof = false;
  bool skipping = false;       // inside a line that was too long
  unsigned skipped = 0;        // malformed lines so far
  double speed = 1.0;          // sleeps last MS / speed; 0: no sleeping at all
  int64_t sleep_until_ns = 0;  // no line is taken before this time
  int64_t first_sent_ns = -1;  // when the first event went out
};

struct netlink_out {
  kalvor_nl_sk_info sk{};
  bool cap_warned = false;
  unsigned sent = 0;
  unsigned refused = 0;  // no CAP_NET_ADMIN
  unsigned failed = 0;   // any other error
};

// Whether this process may multicast to the event group (true when it
// cannot tell: the send decides).
bool has_cap_net_admin();

// Takes the complete lines that are due. A line that grows beyond
// kMaxLineLen without a line end is reported and dropped up to its end.
void take_due_lines(netlink_out &out, event_input &in);

// Reads what the input has; at its end (or a read error) closes it.
void read_input(event_input &in);

}  // namespace simd
