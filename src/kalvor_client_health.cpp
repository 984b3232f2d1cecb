// SPDX-License-Identifier: Apache-2.0
// The event channel's health: the listener thread's counters and the record
// a caller reads them into.
#include "kalvor_client_health.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kalvor_client.h"
#include "kalvor_transport.h"

namespace {

// Written by the listener thread only (a load and a store, no locked
// instruction), read by anyone.
struct health_counters {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> forged{0};
  std::atomic<uint64_t> undecodable{0};
  std::atomic<int64_t> last_event_ns{0};
  std::atomic<bool> lost_uncounted{false};
  std::atomic<uint32_t> generic_group{KALVOR_GENERIC_GROUP_UNTRIED};
};
health_counters health;

// The listener thread's own: the kernel's drop count of the running
// listener's socket at the last look, and the losses not yet reported to a
// lost-events callback. Reset before a listener thread starts.
uint32_t health_drops_seen = 0;
uint64_t health_unreported = 0;

void bump(std::atomic<uint64_t> &counter, uint64_t by) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The kernel's drops on fd since the last look; false when it does not tell.
bool drops_since_last_look(int fd, uint64_t &dropped) {
  uint32_t drops = 0;
  if (!kalvor::socket_drops(fd, drops)) return false;
  dropped = static_cast<uint32_t>(drops - health_drops_seen);
  health_drops_seen = drops;
  return true;
}

void count_lost(uint64_t lost) {
  bump(health.lost, lost);
  health_unreported += lost;
}

}  // namespace

namespace kalvor {

void health_note_event() {
  bump(health.delivered, 1);
  // The coarse clock is the monotonic one as of the last tick, read from the
  // vDSO's data page without touching the hardware counter.
  struct timespec now {};
  (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  // 0 means "no event yet".
  health.last_event_ns.store(ns != 0 ? ns : 1, std::memory_order_relaxed);
}

void health_note_forged() { bump(health.forged, 1); }

void health_note_undecodable() { bump(health.undecodable, 1); }

void health_note_overrun(int fd) {
  bump(health.overruns, 1);
  uint64_t dropped = 0;
  if (drops_since_last_look(fd, dropped)) {
    // 0 when the look after the last loss already counted this one: the
    // kernel reports an overrun at the next read, after that look.
    if (dropped > 0) count_lost(dropped);
  } else {
    health.lost_uncounted.store(true, std::memory_order_relaxed);
    count_lost(1);
  }
}

void health_note_daemon_overrun(uint32_t lost) {
  bump(health.overruns, 1);
  count_lost(std::max<uint32_t>(lost, 1));
}

uint64_t health_take_unreported(int fd) {
  if (health_unreported == 0) return 0;
  uint64_t dropped = 0;
  if (fd >= 0 && drops_since_last_look(fd, dropped) && dropped > 0) count_lost(dropped);
  const uint64_t lost = health_unreported;
  health_unreported = 0;
  return lost;
}

void health_listener_starting() {
  health.generic_group.store(KALVOR_GENERIC_GROUP_UNTRIED, std::memory_order_relaxed);
  health_drops_seen = 0;
  health_unreported = 0;
}

void health_note_generic(int open_rc) {
  const uint32_t seen = open_rc == 0  ? KALVOR_GENERIC_GROUP_GRANTED
                        : open_rc > 0 ? KALVOR_GENERIC_GROUP_REFUSED
                                      : KALVOR_GENERIC_GROUP_UNAVAILABLE;
  health.generic_group.store(seen, std::memory_order_relaxed);
}

void health_reset() {
  for (auto *counter : {&health.delivered, &health.lost, &health.overruns, &health.forged, &health.undecodable}) {
    counter->store(0, std::memory_order_relaxed);
  }
  health.last_event_ns.store(0, std::memory_order_relaxed);
  health.lost_uncounted.store(false, std::memory_order_relaxed);
  health_listener_starting();
}

}  // namespace kalvor

extern "C" {

KALVOR_API int kalvor_client_get_health(kalvor_client_health *health_out) {
  uint32_t size = 0;
  if (health_out != nullptr) std::memcpy(&size, &health_out->size, sizeof size);
  if (health_out == nullptr || size < sizeof size) {
    errno = EINVAL;
    return -1;
  }
  kalvor_client_health now{};
  now.event_path = kalvor_client_event_path();
  now.listener_running = now.event_path != KALVOR_EVENT_PATH_NONE ? 1 : 0;
  now.generic_group = health.generic_group.load(std::memory_order_relaxed);
  now.events_delivered = health.delivered.load(std::memory_order_relaxed);
  now.events_lost = health.lost.load(std::memory_order_relaxed);
  now.overruns = health.overruns.load(std::memory_order_relaxed);
  now.forged = health.forged.load(std::memory_order_relaxed);
  now.undecodable = health.undecodable.load(std::memory_order_relaxed);
  now.last_event_ns = health.last_event_ns.load(std::memory_order_relaxed);
  now.lost_counted = health.lost_uncounted.load(std::memory_order_relaxed) ? 0 : 1;
  // An older caller's smaller record gets the fields it knows; a newer
  // caller's larger one learns from size which fields this library filled.
  const uint32_t filled = std::min<uint32_t>(size, sizeof now);
  now.size = filled;
  std::memcpy(health_out, &now, filled);
  return 0;
}

}  // extern "C"
