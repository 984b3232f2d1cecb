// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "say.h"

namespace simd {

struct options {
  uint32_t txn_status = 0;
  std::string script;  // empty: standard input
  int client_timeout_ms = 5000;
  int reply_delay_ms = 0;
  bool exit_at_eof = false;
  bool no_event_socket = false;
  double speed = 1.0;  // --speed: sleeps are divided by it; 0 drops them
  verbosity level = verbosity::error;
};

// Parses the command line; an exit status when the program should end now
// (help, version, a bad option), nothing to go on.
std::optional<int> parse_options(int argc, char **argv, options &opt);

}  // namespace simd
