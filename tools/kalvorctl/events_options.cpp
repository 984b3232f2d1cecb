// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: the subcommand's options and the --event filter they give.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "event_script.h"
#include "events.h"
#include "kalvor_client.h"

namespace kalvorctl {
namespace {

// The daemon's event numbers.
constexpr int kFirstEvent = 1;
// Taken from the client's header, so the accepted range and the error message both follow it.
constexpr int kLastEvent = KALVOR_EVENT_MAX;

}  // namespace

// Splits each list at its commas and gathers the numbers into one vector, duplicates kept, as they
// only feed a membership test. One bad word rejects the whole filter. Without --event the vector
// is empty, which lets every event number through and is not the same as the nothing returned on
// an error.
std::optional<std::vector<uint32_t>> parse_event_filter(const events_options &opts) {
  std::vector<uint32_t> only_events;
  for (const auto &list : opts.only_events) {
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      // For "3,12" the first pass takes one character from 0, the second the rest from 2. After a
      // trailing comma start equals the length, where substr still gives an empty word.
      const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const auto value = event_script::parse_number(word, UINT32_MAX);
      // 0 is refused too: the printer uses that number to mark a record as undecoded.
      if (!value || *value < uint64_t{kFirstEvent} || *value > uint64_t{kLastEvent}) {
        usage_error("--event '%s': '%s' is not an event number from %d to %d (decimal or 0x hex)", list.c_str(),
                    word.c_str(), kFirstEvent, kLastEvent);
        return std::nullopt;
      }
      only_events.push_back(static_cast<uint32_t>(*value));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return only_events;
}

void add_events(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("events",
                                 "print every daemon event as it arrives, one line each; Ctrl-C (SIGINT, "
                                 "SIGTERM or SIGHUP) stops");
  // Shared with the callback, because parsing fills the fields after this function has returned.
  auto opts = std::make_shared<events_options>();
  add_common(sub, options);
  // The lower bound of 0 keeps the cast to uint64_t in run_events exact. on_event counts after
  // filtering, so --event 3 --count 2 stops at the second event numbered 3.
  add_number(sub, "--count", opts->count, 0, INT64_MAX, "stop after N events (0: no limit)")->type_name("N");
  add_timeout(sub, opts->timeout_ms,
              "stop after MS milliseconds; with --count, an exit status of 1 when fewer events came");
  sub->add_flag("-t,--timestamp", opts->timestamp,
                "print each event's arrival time first (local time with microseconds, as ip -ts monitor)");
  sub->add_flag("-m,--multiline", opts->multiline, "print each event over several lines, one field a line");
  sub->add_option("--event", opts->only_events,
                  "print only events with these numbers (N[,N...]; the option may repeat)")
      ->type_name("N[,N...]");
  // An event that carries no device name is left out as well. run_events checks the length of
  // NAME.
  sub->add_option("--dev", opts->only_dev, "print only events for the device NAME")->type_name("NAME");
  add_event_path(sub, opts->path,
                 "receive on this event path: generic (the NETLINK_GENERIC group), usersock (the NETLINK_USERSOCK "
                 "group; needs CAP_NET_ADMIN), socket (the daemon's event socket), or auto, the first that works "
                 "(the default); sets KALVOR_EVENT_PATH, which it overrides");
  sub->add_option("--record", opts->record_path,
                  "also write every event as it arrives (filters aside) to FILE, as a script that kalvor-simd "
                  "--script replays with its timing; an existing FILE must be yours, and is never followed "
                  "as a symbolic link")
      ->type_name("FILE");
  sub->callback([&options, &run, opts] { run = [&options, opts] { return run_events(options, *opts); }; });
}

}  // namespace kalvorctl
