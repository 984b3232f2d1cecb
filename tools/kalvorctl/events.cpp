// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: the run that registers with the client, starts the
// printer and the recording, waits for a stop and ends with the summary.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "events.h"
#include "events_queue.h"
#include "events_record.h"
#include "events_summary.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"

namespace kalvorctl {
namespace {

// After a stop: waits while the printer and the recorder still make progress;
// true when both ended. A stop signal meanwhile gives up at once.
bool wait_for_workers(const sigset_t &stop, const events_state &state, const recorder *rec) {
  const int64_t since = monotonic_us();
  auto stalled = [since](const std::atomic<bool> &done, const std::atomic<int64_t> &progress) {
    return !done.load() && monotonic_us() - std::max(since, progress.load()) > kStallUs;
  };
  for (;;) {
    const bool printer_busy = !state.done.load();
    const bool recorder_busy = rec != nullptr && !rec->done.load();
    if (!printer_busy && !recorder_busy) return true;
    if ((!printer_busy || stalled(state.done, state.progress_us)) &&
        (!recorder_busy || stalled(rec->done, rec->progress_us))) {
      return false;
    }
    const struct timespec step { 0, 20000000L };
    const int sig = sigtimedwait(&stop, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return false;
  }
}

// Waits for a stop signal (true: none came before the deadline).
bool wait_for_stop(const sigset_t &stop, const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  for (;;) {
    const int left = remaining_ms(deadline);
    int sig;
    if (left < 0) {
      sig = sigwaitinfo(&stop, nullptr);
    } else {
      const struct timespec wait { left / 1000, static_cast<long>(left % 1000) * 1000000L };
      sig = sigtimedwait(&stop, nullptr, &wait);
    }
    if (sig < 0 && errno == EINTR) continue;
    return sig < 0 && errno == EAGAIN;
  }
}

volatile sig_atomic_t g_exit_status = kExitFailed;

void exit_now(int) { _exit(g_exit_status); }

// Descriptors the library's listener takes (measured: its socket on the
// event path and one more), and those a recording adds (file, socket,
// eventfd). The library ends the process when its listener cannot get them,
// so they are checked first.
constexpr int kListenerDescriptors = 2;
constexpr int kRecordDescriptors = 3;

// Whether n more descriptors can be opened now.
bool descriptors_free(int n) {
  std::vector<int> fds;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ok = false;
      break;
    }
    fds.push_back(fd);
  }
  for (const int fd : fds) close(fd);
  return ok;
}

// Where a path listens, for the note that names it.
std::string path_place(int path) {
  char text[80];
  switch (path) {
    case KALVOR_EVENT_PATH_GENERIC:
      std::snprintf(text, sizeof text, "NETLINK_GENERIC group 0x%08x", KALVOR_NL_EVENT_GROUPS);
      return text;
    case KALVOR_EVENT_PATH_USERSOCK:
      std::snprintf(text, sizeof text, "NETLINK_USERSOCK group 0x%08x", KALVOR_NL_EVENT_GROUPS);
      return text;
    case KALVOR_EVENT_PATH_SOCKET: return KALVOR_EVENT_SOCKET_PATH;
    default: return "path " + std::to_string(path);
  }
}
}  // namespace

int run_events(const common_options &options, const events_options &opts) {
  // The library's error lines say why a registration failed, and which
  // datagrams it dropped: shown unless --log-level says otherwise.
  library_log log(options, tools::log_level::error);
  const uint64_t count = static_cast<uint64_t>(opts.count);
  const int32_t timeout_ms = opts.timeout_ms;
  const std::string &record_path = opts.record_path;
  const auto filter = parse_event_filter(opts);
  if (!filter) return kExitUsage;
  const std::vector<uint32_t> &only_events = *filter;
  if (opts.only_dev.size() > KALVOR_DEV_NAME_LEN) {
    usage_error("--dev '%s' is longer than a device name (%d characters)", opts.only_dev.c_str(), KALVOR_DEV_NAME_LEN);
    return kExitUsage;
  }
  const int needed = kListenerDescriptors + (record_path.empty() ? 0 : kRecordDescriptors);
  if (!descriptors_free(needed)) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    error(
        "too few file descriptors: listening needs %d free ones, and this process may open only %llu in all "
        "(RLIMIT_NOFILE); raise the limit (ulimit -n) or close descriptors the caller passed on",
        needed, static_cast<unsigned long long>(limit.rlim_cur));
    return kExitFailed;
  }
  if (!set_event_path(opts.path)) return kExitFailed;

  const sigset_t stop = block_stop_signals();
  const auto deadline = deadline_after(timeout_ms);
  std::unique_ptr<recorder> rec;
  if (!record_path.empty()) {
    rec = start_recording(record_path, stop, deadline);
    if (!rec) return kExitFailed;
  }

  auto state = std::make_unique<events_state>();
  state->json = options.json;
  state->timestamp = opts.timestamp;
  state->multiline = opts.multiline;
  state->count = count;
  state->only_events = only_events;
  state->only_dev = opts.only_dev;
  std::thread printer(print_events, std::ref(*state));
  std::thread recording;
  uint32_t handle = 0;
  bool registered = kalvor_client_register(on_event, state.get(), &handle) == 0;
  if (registered && kalvor_client_set_lost_cb(handle, on_lost) != 0) error("kalvor_client_set_lost_cb failed");
  if (!registered) {
    error(log.shows_errors() ? "kalvor_client_register failed: the library's error line says why"
                             : "kalvor_client_register failed; run with --log-level error to see why");
  }
  const int path = registered ? kalvor_client_event_path() : KALVOR_EVENT_PATH_NONE;
  if (registered && rec) {
    // The recording's own channel on the client's path, opened after the
    // client's so that on netlink the kernel picks it a port other than the
    // pid that the client's takes.
    rec->event_path = path;
    if (!open_recording_channel(*rec)) {
      if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
      if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
      registered = false;
    } else {
      recording = std::thread(record_events, std::ref(*rec));
    }
  }
  bool timed_out = false;
  if (registered) {
    const char *name = kalvor_nl_event_path_name(path);
    note("listening for daemon events on the %s path (%s, handle 0x%08x)%s%s; Ctrl-C stops",
         name != nullptr ? name : "unknown", path_place(path).c_str(), handle, rec ? "; recording to " : "",
         rec ? record_path.c_str() : "");
    timed_out = wait_for_stop(stop, deadline);
    // Release first, so no callback runs any more, then wait for the thread.
    // Neither waits for the output: the callback never writes.
    if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
    if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
  }

  {
    const std::lock_guard lock(state->mutex);
    state->closing = true;
  }
  state->ready.notify_all();
  if (recording.joinable()) {
    const uint64_t one = 1;
    (void)!write(rec->stop_fd, &one, sizeof one);
  } else if (rec) {
    rec->done.store(true);
  }
  const bool finished = wait_for_workers(stop, *state, rec.get());

  events_outcome outcome;
  outcome.registered = registered;
  outcome.timed_out = timed_out;
  outcome.count = count;
  outcome.timeout_ms = timeout_ms;
  {
    const std::lock_guard lock(state->mutex);
    outcome.received = state->received;
    outcome.dropped = state->dropped;
  }
  outcome.printed = state->printed.load();
  outcome.output_failed = state->output_failed.load();
  outcome.rec = rec.get();
  outcome.rec_stalled = rec && !rec->done.load();
  outcome.health.size = sizeof outcome.health;
  outcome.have_health = registered && kalvor_client_get_health(&outcome.health) == 0;
  const int status = events_exit_status(outcome);
  // Whatever still blocks from here on (a stalled standard error too) ends
  // the process after two seconds with this status.
  g_exit_status = status;
  signal(SIGALRM, exit_now);
  alarm(2);

  report_events(outcome, record_path);
  if (!finished) {
    // A thread is stuck in a write that may never return: leave without it.
    std::fflush(stderr);
    std::_Exit(status);
  }
  printer.join();
  if (recording.joinable()) recording.join();
  if (rec) {
    if (rec->sock_fd >= 0) close(rec->sock_fd);
    close(rec->file_fd);
    close(rec->stop_fd);
  }
  alarm(0);
  return status;
}

}  // namespace kalvorctl
