// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kalvor_log.h"

namespace kalvorctl {

const char *g_command = "kalvorctl";

namespace {

// A line "kalvorctl: TEXT" on standard error.
void say_line(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void say_line(const char *fmt, va_list ap) {
  std::fprintf(stderr, "%s: ", g_command);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

}  // namespace

void error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say_line(fmt, ap);
  va_end(ap);
}

void note(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say_line(fmt, ap);
  va_end(ap);
}

void usage_error(const char *fmt, ...) {
  std::fprintf(stderr, "%s: ", g_command);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\nTry '%s --help'.\n", g_command);
}

bool print(const std::string &text) {
  // write(2), not stdio: a failed write shows at once, with its errno.
  if (write_all(STDOUT_FILENO, text)) return true;
  if (errno == EPIPE) end_on_closed_output();
  error("cannot write to standard output: %s", std::strerror(errno));
  return false;
}

void end_on_closed_output() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

bool print_json(const json &object) { return print(json_line(object) + "\n"); }

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", ms);
  return buf;
}

// ---- The library's log on standard error ------------------------------------

// Each line once (tools::write_log_lines); the cookie is the stream's state.
static ssize_t write_stderr(void *at_line_start, const char *buf, size_t size) {
  return tools::write_log_lines(STDERR_FILENO, buf, size, *static_cast<bool *>(at_line_start));
}

// The file mask selects exactly the levels asked for, and each line carries
// its time and function. The stream cannot seek, so the library never
// rotates it.
library_log::library_log(const common_options &options, std::optional<tools::log_level> fallback) {
  std::optional<tools::log_level> level = options.log_level;
  if (!level) {
    const char *mask = std::getenv("KALVOR_LOG_MASK");
    // The platform's sinks, when asked for, get the lines as they would in any client.
    if (mask != nullptr && *mask != '\0') {
      shows_errors_ = tools::library_sinks() != 0;
      return;
    }
    tools::set_library_sinks(0);
    level = fallback;
    if (!level) return;
  }
  shows_errors_ = *level != tools::log_level::off;
  const cookie_io_functions_t io{nullptr, write_stderr, nullptr, nullptr};
  stream_ = fopencookie(&at_line_start_, "w", io);
  if (stream_ == nullptr) {
    shows_errors_ = false;
    return;
  }
  setvbuf(stream_, nullptr, _IOLBF, 0);
  pthread_mutex_lock(&logging_mutex);
  kalvor_log_to_file_mask = tools::log_level_mask(*level);
  log_to_file = 1;
  // Stored atomically: the listener thread may be logging meanwhile.
  __atomic_store_n(&logging_fd, stream_, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&logging_mutex);
}

// Withdraws the stream before closing it, since a logger that still found it in logging_fd would
// write to a closed FILE. The comparison leaves logging_fd alone if it no longer holds this
// object's stream.
library_log::~library_log() {
  if (stream_ == nullptr) return;
  pthread_mutex_lock(&logging_mutex);
  if (__atomic_load_n(&logging_fd, __ATOMIC_RELAXED) == stream_)
    __atomic_store_n(&logging_fd, nullptr, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&logging_mutex);
  std::fclose(stream_);
}

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(int32_t timeout_ms) {
  // Zero is a real limit, a deadline that is due at once; only negative values mean none.
  if (timeout_ms < 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

int remaining_ms(const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 1.9 ms left gives 1 and 0.9 ms gives 0. A passed deadline is
  // clamped to 0 because -1 already means that there is none.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// ---- Arrival times --------------------------------------------------------------

struct timespec wall_clock() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

int64_t monotonic_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string time_text(const struct timespec &ts, bool with_offset) {
  struct tm local {};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  char date[32] = {};
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char text[64];
  // Nanoseconds are cut, not rounded, and padded to six digits: 5000999 ns becomes ".005000".
  std::snprintf(text, sizeof text, "%s.%06ld", date, static_cast<long>(ts.tv_nsec / 1000));
  std::string out = text;
  if (with_offset) {
    char zone[8] = {};
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    // Puts the colon into the offset, "+0100" becoming "+01:00"; a result of any other length is
    // left out.
    if (std::strlen(zone) == 5) out += std::string(zone, 3) + ":" + std::string(zone + 3, 2);
  }
  return out;
}

std::string stamp_prefix(const struct timespec &ts) { return "[" + time_text(ts, false) + "] "; }

json with_timestamp(const json &object, const struct timespec &ts) {
  json out;
  out["kind"] = object.value("kind", "");
  out["timestamp"] = time_text(ts, true);
  // "kind" is skipped because it was set above, as an empty string if the object has none. A
  // "timestamp" already in the object replaces the one set here.
  for (const auto &item : object.items()) {
    if (item.key() != "kind") out[item.key()] = item.value();
  }
  return out;
}

std::string stamp_lines(const std::string &text, const std::string &prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // end moves past the newline, so the newline is copied with its line; a last line without one
    // runs to the end of the text. With prefix "P ", "a\n  b\nc" becomes "P a\n  b\nP c".
    end = end == std::string::npos ? text.size() : end + 1;
    if (text[start] != ' ') out += prefix;
    out.append(text, start, end - start);
    start = end;
  }
  return out;
}

// On failure errno is still that of the failed write, which print puts in its message. Part of the
// text may already have been written by then.
bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void add_common(CLI::App *sub, common_options &options) {
  sub->add_flag("--json", options.json, "print one JSON object per line (fields: docs/json.md)");
  sub->add_option_function<std::string>(
         "--log-level",
         [&options](const std::string &text) {
           options.log_level = tools::parse_log_level(text);
           if (!options.log_level) {
             throw CLI::ValidationError("--log-level", "'" + text +
                                                           "' is no log level (off, error, high, medium, "
                                                           "low, or a logcat letter S E F W I D V)");
           }
         },
         tools::kLogLevelHelp)
      ->type_name("LEVEL");
}

CLI::Option *add_u32(CLI::App *sub, const std::string &name, uint32_t &target, const std::string &help) {
  return add_number(sub, name, target, 0, UINT32_MAX, help)->type_name("N");
}

CLI::Option *add_timeout(CLI::App *sub, int32_t &target, const std::string &help) {
  // The range includes negative numbers so that a user can ask for no limit, as deadline_after
  // reads them.
  return add_number(sub, "--timeout", target, INT32_MIN, INT32_MAX, help)->type_name("MS");
}

void add_event_path(CLI::App *sub, std::string &path, const std::string &help) {
  sub->add_option_function<std::string>(
         "--path",
         [&path](const std::string &text) {
           if (text != "auto" && text != "generic" && text != "usersock" && text != "socket") {
             throw CLI::ValidationError("--path",
                                        "'" + text + "' is no event path (auto, generic, usersock or socket)");
           }
           path = text;
         },
         help)
      ->type_name("PATH");
}

bool set_event_path(const std::string &path) {
  if (path.empty() || setenv("KALVOR_EVENT_PATH", path.c_str(), 1) == 0) return true;
  error("cannot set KALVOR_EVENT_PATH: %s", std::strerror(errno));
  return false;
}

}  // namespace kalvorctl
