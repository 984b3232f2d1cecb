// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: the bounded queue between the library's callback and
// the thread that prints each event on standard output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "kalvor_client.h"

namespace kalvorctl {

// Events the callback may queue ahead of a slow standard output; more are
// dropped and counted.
constexpr size_t kQueueCapacity = 1024;
// A stop gives up on output that has taken nothing for this long.
constexpr int64_t kStallUs = 1000000;

struct queued_event {
  kalvor_nl_event_info info;
  struct timespec arrival;
  uint64_t lost;  // not 0: no event, the library's notice of this many lost
};

// The callback runs on the library's listener thread with the client mutex
// held, so it only copies the event into this bounded queue; a thread of our
// own prints it. A stalled standard output then costs queued events (counted)
// but never holds the listener, and stopping releases the client at once.
struct events_state {
  bool json = false;
  bool timestamp = false;
  bool multiline = false;
  uint64_t count = 0;                 // 0: no limit
  std::vector<uint32_t> only_events;  // --event: empty for all
  std::string only_dev;               // --dev: empty for all
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<queued_event> ring = std::vector<queued_event>(kQueueCapacity);
  size_t head = 0;
  size_t queued = 0;
  bool closing = false;   // no more events come: print what is queued, then end
  uint64_t received = 0;  // events the callback took
  uint64_t dropped = 0;   // events the full queue had no room for
  // Lost events whose notice found the queue full.
  uint64_t lost_unqueued = 0;
  // The printer's, read by the stopping thread.
  std::atomic<uint64_t> printed{0};
  std::atomic<bool> output_failed{false};
  std::atomic<int64_t> progress_us{0};
  std::atomic<bool> done{false};
};

// The client callbacks: each takes an events_state as data.
void on_event(uint32_t handle, const kalvor_nl_event_info *info, void *data);
void on_lost(uint64_t lost, void *data);

// The printer thread: takes the queue in order and writes each event with
// write(2) on standard output, outside every lock; ends once closing is set
// and the queue is empty.
void print_events(events_state &state);

}  // namespace kalvorctl
