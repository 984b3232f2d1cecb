// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: the exit status and the closing summary of a run.
#include "events_summary.h"

#include <cstdio>

#include "cli.h"
#include "events_queue.h"
#include "kalvor_netlink.h"

namespace kalvorctl {

int events_exit_status(const events_outcome &outcome) {
  const uint64_t unprinted = outcome.received - outcome.dropped - outcome.printed;
  int status = outcome.registered ? kExitOk : kExitFailed;
  if (outcome.dropped > 0 || unprinted > 0 || outcome.output_failed) status = kExitFailed;
  // A recording that lost events (a failed or stalled write, an overrun) is
  // no faithful one.
  if (outcome.rec && (outcome.rec->write_failed.load() || outcome.rec_stalled || outcome.rec->overruns.load() > 0))
    status = kExitFailed;
  if (outcome.timed_out && outcome.count != 0 && outcome.received < outcome.count) status = kExitFailed;
  // Events the listener lost never reached this tool: the stream is not whole.
  if (outcome.have_health && outcome.health.events_lost > 0) status = kExitFailed;
  return status;
}

void report_events(const events_outcome &outcome, const std::string &record_path) {
  const uint64_t unprinted = outcome.received - outcome.dropped - outcome.printed;
  if (outcome.registered) {
    std::fprintf(stderr, "%s: stopped after %llu event(s)\n", g_command,
                 static_cast<unsigned long long>(outcome.received));
    if (outcome.have_health && outcome.health.events_lost > 0) {
      error("lost %llu event(s) in %llu socket overrun(s)%s: the daemon sent them and this listener never got them",
            static_cast<unsigned long long>(outcome.health.events_lost),
            static_cast<unsigned long long>(outcome.health.overruns),
            outcome.health.lost_counted != 0 ? "" : " (at least: the kernel did not count them all)");
    }
  }
  if (outcome.dropped > 0) {
    error("%llu event(s) were dropped, not printed: standard output did not keep up (%zu events were queued)",
          static_cast<unsigned long long>(outcome.dropped), kQueueCapacity);
  }
  if (!outcome.output_failed && unprinted > 0) {
    error("%llu event(s) were not printed: standard output took nothing for %lld ms",
          static_cast<unsigned long long>(unprinted), static_cast<long long>(kStallUs / 1000));
  }
  if (outcome.rec) {
    std::fprintf(stderr, "%s: recorded %llu event(s) in %s\n", g_command,
                 static_cast<unsigned long long>(outcome.rec->recorded.load()), record_path.c_str());
    if (outcome.rec_stalled && !outcome.rec->write_failed.load()) {
      error("%s took nothing for %lld ms: events that came after the last one written are missing from it",
            record_path.c_str(), static_cast<long long>(kStallUs / 1000));
    }
    if (outcome.rec->overruns.load() > 0) {
      error("the recording %s overran %llu time(s): events are missing from %s (marked there)",
            outcome.rec->event_path == KALVOR_EVENT_PATH_SOCKET ? "connection" : "socket",
            static_cast<unsigned long long>(outcome.rec->overruns.load()), record_path.c_str());
    }
    if (outcome.rec->reconnects.load() > 0) {
      note(
          "the daemon closed the recording's event socket %llu time(s): events it sent while the recording was "
          "not connected are missing from %s (marked there)",
          static_cast<unsigned long long>(outcome.rec->reconnects.load()), record_path.c_str());
    }
    if (outcome.rec->forged.load() > 0) {
      error("%llu datagram(s) on the event group from a sender that is not the daemon were not recorded",
            static_cast<unsigned long long>(outcome.rec->forged.load()));
    }
    if (outcome.rec->unicasts.load() > 0) {
      error("%llu datagram(s) sent to the recording's own port, not to the event group, were not recorded",
            static_cast<unsigned long long>(outcome.rec->unicasts.load()));
    }
  }
  if (outcome.timed_out && outcome.count != 0 && outcome.received < outcome.count) {
    error("timed out after %d ms with %llu of %llu events", outcome.timeout_ms,
          static_cast<unsigned long long>(outcome.received), static_cast<unsigned long long>(outcome.count));
  }
}

}  // namespace kalvorctl
