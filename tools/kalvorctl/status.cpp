// SPDX-License-Identifier: Apache-2.0
// kalvorctl status: the event channel's health as this process sees it,
// from a listener that runs for a moment (kalvor_client_get_health).
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "kalvor_client.h"
#include "kalvor_netlink.h"

namespace kalvorctl {
namespace {

struct status_options {
  int32_t duration_ms = 1000;
  std::string path;  // --path: KALVOR_EVENT_PATH for the registration; empty leaves it as it is
};

// The callback runs on the listener thread with the client lock held: it
// does nothing; the library counts.
void on_event(uint32_t, const kalvor_nl_event_info *, void *) {}

const char *generic_group_text(uint32_t group) {
  switch (group) {
    case KALVOR_GENERIC_GROUP_GRANTED: return "granted";
    case KALVOR_GENERIC_GROUP_REFUSED: return "refused";
    case KALVOR_GENERIC_GROUP_UNAVAILABLE: return "unavailable";
    default: return "untried";
  }
}

// Milliseconds since the last event, or a negative number when none came.
double last_event_age_ms(const kalvor_client_health &h) {
  if (h.last_event_ns == 0) return -1;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return now_ns > h.last_event_ns ? static_cast<double>(now_ns - h.last_event_ns) / 1e6 : 0.0;
}

json status_json(const kalvor_client_health &h, bool registered, double listened_ms) {
  const char *path = kalvor_nl_event_path_name(h.event_path);
  json out = {{"kind", "status"},
              {"path", path != nullptr ? path : "unknown"},
              {"generic_group", generic_group_text(h.generic_group)},
              {"registered", registered},
              {"listened_ms", listened_ms},
              {"events_delivered", h.events_delivered},
              {"events_lost", h.events_lost},
              {"lost_counted", h.lost_counted != 0},
              {"overruns", h.overruns},
              {"forged", h.forged},
              {"undecodable", h.undecodable}};
  if (const double age = last_event_age_ms(h); age >= 0) out["last_event_age_ms"] = age;
  return out;
}

std::string status_text(const kalvor_client_health &h, bool registered, double listened_ms) {
  const char *path = kalvor_nl_event_path_name(h.event_path);
  auto line = [](const char *name, const std::string &value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-22s %s\n", name, value.c_str());
    return std::string(buf);
  };
  auto number = [](uint64_t n) { return std::to_string(n); };
  std::string out;
  out += line("event path:", registered ? (path != nullptr ? path : "unknown") : "none (no path works)");
  out += line("generic group:", generic_group_text(h.generic_group));
  out += line("listened:", registered ? ms_text(listened_ms) : "not at all");
  out += line("events delivered:", number(h.events_delivered));
  out += line("events lost:", number(h.events_lost) + " in " + number(h.overruns) + " overrun(s)" +
                                  (h.lost_counted != 0 ? "" : " (the kernel did not count them all: at least this)"));
  out += line("not the daemon's:", number(h.forged) + " datagram(s) dropped");
  out += line("not decodable:", number(h.undecodable) + " datagram(s)");
  const double age = last_event_age_ms(h);
  out += line("last event:", age < 0 ? std::string("none") : ms_text(age) + " ago");
  return out;
}

// Waits until the duration has passed or a stop signal came.
void listen_for(int32_t duration_ms, const sigset_t &stop) {
  const auto deadline = deadline_after(duration_ms);
  for (;;) {
    const int left = remaining_ms(deadline);
    if (left == 0) return;
    const struct timespec wait { left / 1000, static_cast<long>(left % 1000) * 1000000L };
    const int sig = sigtimedwait(&stop, nullptr, &wait);
    if (sig < 0 && errno == EINTR) continue;
    return;
  }
}

int run_status(const common_options &options, const status_options &opts) {
  library_log log(options, tools::log_level::error);
  if (!set_event_path(opts.path)) return kExitFailed;
  const sigset_t stop = block_stop_signals();
  uint32_t handle = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool registered = kalvor_client_register(on_event, nullptr, &handle) == 0;
  double listened_ms = 0;
  kalvor_client_health h{};
  h.size = sizeof h;
  if (registered) {
    listen_for(opts.duration_ms, stop);
    // Read while the listener runs, so that the record names its path.
    (void)kalvor_client_get_health(&h);
    listened_ms = elapsed_ms(start);
    if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
    if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
  } else {
    (void)kalvor_client_get_health(&h);
    error(log.shows_errors() ? "kalvor_client_register failed: the library's error line says why"
                             : "kalvor_client_register failed; run with --log-level error to see why");
  }
  const bool written = options.json ? print_json(status_json(h, registered, listened_ms))
                                    : print(status_text(h, registered, listened_ms));
  return registered && written ? kExitOk : kExitFailed;
}

}  // namespace

void add_status(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("status",
                                 "listen for daemon events for a moment and print the event channel's health: "
                                 "the path, events delivered and lost, datagrams dropped");
  auto opts = std::make_shared<status_options>();
  add_common(sub, options);
  add_number(sub, "--duration", opts->duration_ms, 0, INT32_MAX,
             "listen for MS milliseconds (default 1000); Ctrl-C stops earlier")
      ->type_name("MS");
  add_event_path(sub, opts->path,
                 "listen on this event path (auto, generic, usersock or socket), as kalvorctl events --path");
  sub->callback([&options, &run, opts] { run = [&options, opts] { return run_status(options, *opts); }; });
}

}  // namespace kalvorctl
