// SPDX-License-Identifier: Apache-2.0
// What kalvorctl's subcommands share: exit statuses, messages, the library's
// log on standard error, stop signals and time-outs, arrival times, and the
// option helpers of the command line. Each subcommand lives in a file of its
// own (ping.cpp, cmd.cpp, events.cpp, kernel.cpp, decode.cpp) and adds itself
// to the command line with its add_* function.
#ifndef KALVORCTL_CLI_H
#define KALVORCTL_CLI_H

#include <CLI/CLI.hpp>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli_number.h"
#include "event_script.h"
#include "log_level.h"
#include "render.h"

namespace kalvorctl {

// Exit statuses shared by every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the daemon did not answer, nothing decoded, output lost, ...
constexpr int kExitUsage = 2;   // bad arguments or malformed input

struct common_options {
  bool json = false;
  std::optional<tools::log_level> log_level;
};

// What a parsed subcommand runs; its exit status.
using action = std::function<int()>;

// "kalvorctl SUBCOMMAND", first on every message.
extern const char *g_command;

// "kalvorctl ...: text" on standard error.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A note that is no error, in the same form.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A bad argument that the option parser could not tell: the error, then
// where the subcommand's help is, as the parser's own errors have it.
void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes text to standard output; false, with a message, when it cannot be
// written (a full disk). A closed pipe ends the process quietly instead.
bool print(const std::string &text);

// Standard output's reader has gone (head, a closed pager): ends the process
// as SIGPIPE ends cat, quietly, with status 141. The tool itself ignores
// SIGPIPE, so that a closed recording FIFO is an error it reports.
[[noreturn]] void end_on_closed_output();
bool print_json(const json &object);

double elapsed_ms(std::chrono::steady_clock::time_point since);
std::string ms_text(double ms);

// Writes all of text to fd; false on an error other than EINTR.
bool write_all(int fd, const std::string &text);

// With --log-level the library's log file sink becomes a stream onto
// standard error for the object's lifetime, showing exactly the levels
// asked for; without it the library shows the fallback level, or stays quiet
// with none, unless KALVOR_LOG_MASK asks the host platform for its sinks.
class library_log {
 public:
  explicit library_log(const common_options &options, std::optional<tools::log_level> fallback = std::nullopt);
  // Whether the library's error lines reach standard error.
  bool shows_errors() const { return shows_errors_; }
  ~library_log();
  library_log(const library_log &) = delete;
  library_log &operator=(const library_log &) = delete;

 private:
  FILE *stream_ = nullptr;
  bool shows_errors_ = false;
  bool at_line_start_ = true;  // the stream's line state (tools::write_log_lines)
};

// Blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 in this thread and in every thread it
// starts later (the library's listener included), so that only the thread
// that waits for them takes them.
sigset_t block_stop_signals();
std::optional<std::chrono::steady_clock::time_point> deadline_after(int32_t timeout_ms);
// Milliseconds left before the deadline, -1 for none, 0 when it has passed.
int remaining_ms(const std::optional<std::chrono::steady_clock::time_point> &deadline);

struct timespec wall_clock();
int64_t monotonic_us();
// Local time with microseconds, "2026-12-24T21:05:44.123456"; with_offset
// adds the UTC offset ("+01:00") as RFC 3339 has it.
std::string time_text(const struct timespec &ts, bool with_offset);
// As `ip -ts monitor` prints it, first on a record's line.
std::string stamp_prefix(const struct timespec &ts);
// The object with "timestamp" right after "kind".
json with_timestamp(const json &object, const struct timespec &ts);
// Every line of a record's text that is not a continuation (indented) gets
// the prefix.
std::string stamp_lines(const std::string &text, const std::string &prefix);

// The command socket gave no valid answer: says on standard error why, and
// what to do; returns the cause in a few words for the result line.
std::string explain_no_answer(int timeout_ms, double elapsed_ms, const char *answer);

// ---- Command line -----------------------------------------------------------

void add_common(CLI::App *sub, common_options &options);

using tools::add_number;

CLI::Option *add_u32(CLI::App *sub, const std::string &name, uint32_t &target, const std::string &help);
CLI::Option *add_timeout(CLI::App *sub, int32_t &target, const std::string &help);
// --path: auto, generic, usersock or socket, into path.
void add_event_path(CLI::App *sub, std::string &path, const std::string &help);
// Sets KALVOR_EVENT_PATH, which the library reads at the listener's start,
// to a --path given; false with a message when it cannot.
bool set_event_path(const std::string &path);

// Each adds its subcommand to app; once parsed, run holds what it does.
void add_events(CLI::App &app, common_options &options, action &run);
void add_ping(CLI::App &app, common_options &options, action &run);
void add_cmd(CLI::App &app, common_options &options, action &run);
void add_kernel(CLI::App &app, common_options &options, action &run);
void add_decode(CLI::App &app, common_options &options, action &run);
void add_status(CLI::App &app, common_options &options, action &run);

}  // namespace kalvorctl

#endif
