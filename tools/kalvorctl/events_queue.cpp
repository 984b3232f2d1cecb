// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: the queue the library's callback fills and the printer
// thread that empties it, one event (or notice of lost ones) a write.
#include "events_queue.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli.h"
#include "kalvor_netlink.h"

namespace kalvorctl {
namespace {

// Whether an event passes --event and --dev; the fields read only are those
// the state never changes after the start.
bool wanted(const events_state &state, const kalvor_nl_event_info &info) {
  if (!state.only_events.empty() &&
      std::find(state.only_events.begin(), state.only_events.end(), info.event) == state.only_events.end()) {
    return false;
  }
  if (state.only_dev.empty()) return true;
  if ((info.param_mask & KALVOR_EVT_PARAM_DEV_NAME) == 0) return false;
  return std::string(info.dev_name, strnlen(info.dev_name, KALVOR_DEV_NAME_LEN)) == state.only_dev;
}

// The daemon never sends event 0: a record without an event number came
// from a block whose attributes the library could not decode.
constexpr char kUndecodedMark[] = " not-decoded (no event attribute the library decodes; --record keeps the bytes)";

std::string lost_output(const events_state &state, const queued_event &ev) {
  if (state.json) {
    const json out = {{"kind", "lost"}, {"count", ev.lost}, {"reason", "socket overrun"}};
    return json_line(state.timestamp ? with_timestamp(out, ev.arrival) : out) + "\n";
  }
  const std::string text = "lost " + std::to_string(ev.lost) + " events (socket overrun)\n";
  return state.timestamp ? stamp_prefix(ev.arrival) + text : text;
}

std::string event_output(const events_state &state, const queued_event &ev) {
  if (ev.lost != 0) return lost_output(state, ev);
  const bool undecoded = ev.info.event == 0;
  if (state.json) {
    json out = {{"kind", "event"}};
    out.update(event_json(ev.info));
    if (undecoded) out["undecoded"] = true;
    return json_line(state.timestamp ? with_timestamp(out, ev.arrival) : out) + "\n";
  }
  std::string text = state.multiline ? event_text_multiline(ev.info) : event_text(ev.info);
  if (undecoded) text.insert(text.find('\n'), kUndecodedMark);
  return state.timestamp ? stamp_lines(text, stamp_prefix(ev.arrival)) : text;
}

}  // namespace

void on_event(uint32_t, const kalvor_nl_event_info *info, void *data) {
  auto *state = static_cast<events_state *>(data);
  if (!wanted(*state, *info)) return;
  const struct timespec arrival = wall_clock();
  bool last = false;
  {
    const std::lock_guard lock(state->mutex);
    if (state->count != 0 && state->received >= state->count) return;
    ++state->received;
    last = state->count != 0 && state->received == state->count;
    if (state->queued == state->ring.size()) {
      ++state->dropped;
    } else {
      state->ring[(state->head + state->queued) % state->ring.size()] = {*info, arrival, 0};
      ++state->queued;
    }
  }
  state->ready.notify_one();
  if (last) kill(getpid(), SIGUSR1);
}

// The library's notice of events lost to an overrun, queued in order with
// the events; with no room left it goes with the next notice that fits (and
// the summary has them all).
void on_lost(uint64_t lost, void *data) {
  auto *state = static_cast<events_state *>(data);
  {
    const std::lock_guard lock(state->mutex);
    state->lost_unqueued += lost;
    if (state->queued == state->ring.size()) return;
    state->ring[(state->head + state->queued) % state->ring.size()] = {{}, wall_clock(), state->lost_unqueued};
    state->lost_unqueued = 0;
    ++state->queued;
  }
  state->ready.notify_one();
}

void print_events(events_state &state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.ready.wait(lock, [&state] { return state.queued > 0 || state.closing; });
    if (state.queued == 0) break;
    const queued_event ev = state.ring[state.head];
    state.head = (state.head + 1) % state.ring.size();
    --state.queued;
    lock.unlock();
    if (!state.output_failed.load()) {
      try {
        if (write_all(STDOUT_FILENO, event_output(state, ev))) {
          if (ev.lost == 0) state.printed.fetch_add(1);
        } else {
          if (errno == EPIPE) end_on_closed_output();
          state.output_failed.store(true);
          error("cannot write to standard output: %s; events are no longer printed", std::strerror(errno));
        }
      } catch (const std::exception &e) {
        error("cannot print an event: %s", e.what());
      }
    }
    state.progress_us.store(monotonic_us());
    lock.lock();
  }
  state.done.store(true);
}

}  // namespace kalvorctl
