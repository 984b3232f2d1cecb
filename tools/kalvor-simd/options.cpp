// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the command line, its help text and the script format that
// --help explains.
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli_error.h"
#include "cli_number.h"
#include "kalvor_config.h"
#include "kalvor_version.h"
#include "log_level.h"

namespace simd {
namespace {

// A plain decimal factor ("2", "0.5"); 0 means no sleeping at all.
std::optional<double> parse_speed(const char *text) {
  const std::string_view s(text);
  // strtod alone would also take leading spaces, signs, exponents, hexadecimal, "inf" and "nan".
  // Checking the characters first leaves digits and dots, so "1e3" and "-1" are refused.
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  // The character check still lets odd forms through: "." converts nothing, "1.2.3" stops at the
  // second dot, and a very long row of digits overflows to infinity.
  if (end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  // Zero is let through as its own case, since it lies below the smallest factor: "0" passes,
  // "0.0005" does not.
  if (value != 0 && (value < 0.001 || value > 1e6)) return std::nullopt;
  return value;
}

// The socket paths are joined in as string literals, so both macros must expand to literals. The
// event numbers are written out by hand and do not follow the KALVOR_EVENT_ constants.
const char *const kDescription =
    "A stand-in for the kalvor daemon. It answers pings (event 13, with event 14) and user commands (event 15, with "
    "event 15 carrying the command's code and data back) on " KALVOR_CONNECT_SOCKET_PATH
    ", and multicasts one event message to the event group for every event line it reads from standard input or "
    "from a script; clients that may not join the group receive the same message on the event "
    "socket " KALVOR_EVENT_SOCKET_PATH ".";

// The script format and the exit statuses, after the options in --help.
std::string footer() {
  // The leading std::string makes the + operators work on the literals that follow. The exit
  // statuses listed here are set elsewhere: parse_options gives 2, run gives 3 for skipped lines,
  // and main replaces that with 1 when events were refused or failed, so 1 wins when both
  // happened.
  return std::string(
             "Event lines: one event a line, words of the form key=value:\n"
             "  event=N            event identifier, 1 to 16 (required)\n"
             "  link=N             link number\n"
             "  dev=NAME           device name, at most 16 characters\n"
             "  addr=IP[/PREFIX]   interface address; the mask goes out as netmask bytes for\n"
             "                     IPv4 and as the prefix length for IPv6 (default: full length)\n"
             "  cache=P,V,C,T      address lifetimes: prefered, valid, cstamp, tstamp (needs addr=)\n"
             "  gw=IP[/PREFIX]     gateway (mask as for addr=, default 0)\n"
             "  dns1=IP  dns2=IP   primary and secondary DNS server\n"
             "  mtu=N              MTU\n"
             "  flow=ID[/TYPE]     flow id and flow type (0 to 255, default 0)\n"
             "  cmd=N              user command code\n"
             "  cmd_data=P,I,S,C,A command data: pid, txn_id, txn_status, cmd_id, cmd_arg\n"
             "Numbers are decimal (leading zeros too) or 0x hexadecimal. Only the keys given go\n"
             "into the message.\n"
             "  block=HEX          instead of the keys: the attribute block, sent byte for byte\n"
             "                     (whole attributes, at most ") +
         std::to_string(KALVOR_NL_EVENT_MAX_LEN) +
         " bytes; what kalvorctl events\n"
         "                     --record writes where the keys cannot express the bytes)\n"
         "  sleep MS           wait MS milliseconds before the next line (commands are\n"
         "                     still answered meanwhile)\n"
         "  # ...              comment; blank lines are ignored\n"
         "Example:\n"
         "  event=1 link=0 dev=rmnet0 addr=10.0.0.5/24 gw=10.0.0.1 dns1=8.8.8.8 "
         "dns2=2001:4860:4860::8888 mtu=1400 flow=0x1234/2\n"
         "A malformed line is reported with its line number and skipped.\n"
         "\n"
         "Multicasting needs CAP_NET_ADMIN: run as root, or as a user under\n"
         "'unshare --user --map-root-user --net' (a private network namespace).\n"
         "SIGINT or SIGTERM stop the daemon; it removes its sockets.\n"
         "\n"
         "Exit status: 0 success; 1 it could not start (the event socket included, unless\n"
         "--no-event-socket), or events were not sent (a multicast refused or failed); 2 bad\n"
         "options; 3 with --exit-at-eof, malformed lines were skipped.\n"
         "Man page: kalvor-simd(1).\n";
}

// The log level words of both tools: the library's four and off; the
// Android log that reaches this program tells medium from high no more.
verbosity to_verbosity(tools::log_level level) {
  // print_library_line in main.cpp compares against the result: it asks info for warn and info
  // lines alike, so high and medium cannot differ here.
  switch (level) {
    case tools::log_level::off: return verbosity::off;
    case tools::log_level::error: return verbosity::error;
    case tools::log_level::high:
    case tools::log_level::medium: return verbosity::info;
    case tools::log_level::low: return verbosity::debug;
  }
  return verbosity::error;
}

}  // namespace

// An empty result means carry on; a value is the exit status, which main returns at once. Options
// that are not given leave their fields in opt as the caller passed them. The option callbacks
// hold references to opt and run inside app.parse, and main copies opt.level to g_level only after
// this returns.
std::optional<int> parse_options(int argc, char **argv, options &opt) {
  CLI::App app{kDescription, kProgram};
  app.set_version_flag("-V,--version", std::string(kProgram) + " " KALVOR_VERSION_STRING, "print the version and exit");
  app.footer(footer());
  // CLI11 uses this message for real errors only; --help and --version print their own text.
  app.failure_message([](const CLI::App *, const CLI::Error &e) { return tools::usage_error_message(kProgram, e); });
  tools::add_number(&app, "-s,--status", opt.txn_status, 0, UINT32_MAX, "txn_status in the answers to user commands")
      ->type_name("N");
  // With no script name, main reads standard input instead.
  app.add_option("-f,--script", opt.script, "read event lines from FILE instead of standard input")->type_name("FILE");
  // The end of the input alone does not stop the daemon: run also waits until no line is pending
  // and the last sleep is over.
  app.add_flag("-x,--exit-at-eof", opt.exit_at_eof, "stop once the event lines are used up");
  app.add_flag("--no-event-socket", opt.no_event_socket,
               "do not serve the event socket " KALVOR_EVENT_SOCKET_PATH " (clients then have the netlink paths only)");
  // A callback rather than a bound number, so that parse_speed sets the accepted form and the
  // message can quote the text as typed. default_str only changes what the help shows and does not
  // set opt.speed.
  app.add_option_function<std::string>(
         "-S,--speed",
         [&opt](const std::string &text) {
           const auto speed = parse_speed(text.c_str());
           if (!speed) {
             throw CLI::ValidationError("--speed",
                                        "'" + text + "' is not 0 or a factor from 0.001 to 1000000 such as 0.5 or 10");
           }
           opt.speed = *speed;
         },
         "replay X times as fast: every sleep lasts MS / X (0 sends the events back to back)")
      ->type_name("X")
      ->default_str("1");
  // The time counts from accept, not from the last byte received. The lower limit is 1 because run
  // checks deadlines before it polls: at 0 a new connection would be closed before its request was
  // read.
  tools::add_number(&app, "--client-timeout", opt.client_timeout_ms, 1, INT32_MAX,
                    "close a connection that has sent no complete request after MS milliseconds")
      ->type_name("MS");
  // The old spelling, kept for scripts; -t means --timestamp in kalvorctl.
  tools::add_number(&app, "-t", opt.client_timeout_ms, 1, INT32_MAX, "")->group("");
  // The delay starts when serve_readable has a complete request. It only sets answer_at, so run
  // goes on serving other clients meanwhile, and the client timeout no longer applies to that
  // connection.
  tools::add_number(&app, "-d,--reply-delay", opt.reply_delay_ms, 0, INT32_MAX,
                    "wait MS milliseconds before each answer")
      ->type_name("MS");
  app.add_option_function<std::string>(
         "-l,--log-level",
         [&opt](const std::string &text) {
           const auto level = tools::parse_log_level(text);
           if (!level) {
             throw CLI::ValidationError("--log-level", "'" + text +
                                                           "' is no log level (off, error, high, medium, low, or a "
                                                           "logcat letter S E F W I D V)");
           }
           opt.level = to_verbosity(*level);
         },
         std::string(tools::kLogLevelHelp) + "; default error; high and medium show the same lines here")
      ->type_name("LEVEL");
  // CLI11 runs these callbacks in the order the options were added, not the order on the command
  // line. So -v raises the level that -l set even when it comes first, and -q, added last,
  // overrides both.
  app.add_flag_function(
      "-v,--verbose",
      [&opt](int64_t count) {
        // Steps through the enumerators by number, so they must stay consecutive with debug as the
        // highest. From error, -v gives info and -vv gives debug; further ones change nothing.
        for (int64_t i = 0; i < count && opt.level < verbosity::debug; ++i) {
          opt.level = static_cast<verbosity>(static_cast<int>(opt.level) + 1);
        }
      },
      "one log level more (-v medium, -vv low)");
  app.add_flag_function(
      "-q,--quiet", [&opt](int64_t) { opt.level = verbosity::off; }, "no log lines but errors of kalvor-simd itself");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version also arrive here as exceptions, with code 0. CLI11 has a different
    // nonzero code for each kind of error, and all of them become the 2 that the help text
    // promises.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace simd
