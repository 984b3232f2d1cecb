// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: what a run ends with, its exit status and the summary on
// standard error.
#pragma once

#include <cstdint>
#include <string>

#include "events_record.h"
#include "kalvor_client.h"

namespace kalvorctl {

// What the run saw, gathered once its workers stopped.
struct events_outcome {
  bool registered = false;
  bool timed_out = false;
  uint64_t count = 0;  // --count; 0: no limit
  int32_t timeout_ms = -1;
  uint64_t received = 0;  // events the callback took
  uint64_t dropped = 0;   // of those, the ones the full queue had no room for
  uint64_t printed = 0;
  bool output_failed = false;
  const recorder *rec = nullptr;  // nullptr without --record
  bool rec_stalled = false;       // the recorder had not ended
  bool have_health = false;
  kalvor_client_health health{};
};

// 0 when every event was taken, printed and recorded; 1 otherwise.
int events_exit_status(const events_outcome &outcome);

// The lines on standard error that end a run: counts, and what was lost where.
void report_events(const events_outcome &outcome, const std::string &record_path);

}  // namespace kalvorctl
