// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: the options of the subcommand and the run that takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace kalvorctl {

struct events_options {
  int64_t count = 0;
  int32_t timeout_ms = -1;
  bool timestamp = false;
  bool multiline = false;
  std::string record_path;
  std::vector<std::string> only_events;  // as given, each "N" or "N,N,..."
  std::string only_dev;
  std::string path;  // --path: KALVOR_EVENT_PATH for the registration; empty leaves it as it is
};

// The --event lists as event numbers, or nothing after a usage message.
std::optional<std::vector<uint32_t>> parse_event_filter(const events_options &opts);

// Listens (and records) until a stop signal, --count or --timeout; the exit status.
int run_events(const common_options &options, const events_options &opts);

}  // namespace kalvorctl
