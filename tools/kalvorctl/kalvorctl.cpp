// kalvorctl: a command-line tool over the library's client calls and
// decoders. It uses only the library's exported interface.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_script.h"
#include "hexinput.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "render.h"

namespace kalvorctl {
namespace {

// Exit statuses shared by every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the daemon did not answer, nothing decoded, ...
constexpr int kExitUsage = 2;   // bad arguments or malformed input

// The options that add_common gives to each subcommand. An empty log_level means that --log-level
// was not given.
struct common_options {
  bool json = false;
  std::string log_level;
};

// Put before each message on standard error. run() points it at a static string before the command
// starts threads, so they can read it without a lock.
const char *g_command = "kalvorctl";

// The format attribute has the compiler check the callers' arguments. Callers may pass
// strerror(errno), which is evaluated before the first write in here can change errno.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char *fmt, ...) {
  std::fprintf(stderr, "%s: ", g_command);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Flushes on each call, so that a record reaches a pipe when it is printed and not when the buffer
// fills.
void print(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_json(const json &object) { print(json_line(object) + "\n"); }

// The steady clock keeps a change of the system time out of the measured span.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", ms);
  return buf;
}

// ---- The library's log on standard error ------------------------------------

ssize_t write_stderr(void *, const char *buf, size_t size) {
  // write may take less than was asked or be interrupted, so the loop goes on from the first byte
  // not yet written.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(STDERR_FILENO, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// Levels are cumulative: "high" selects HIGH and ERROR. What is not low, medium or high falls
// through to errors alone; the command line admits just "error" there.
uint32_t level_mask(const std::string &level) {
  if (level == "low") return KALVOR_LOG_LOW | KALVOR_LOG_MEDIUM | KALVOR_LOG_HIGH | KALVOR_LOG_ERROR;
  if (level == "medium") return KALVOR_LOG_MEDIUM | KALVOR_LOG_HIGH | KALVOR_LOG_ERROR;
  if (level == "high") return KALVOR_LOG_HIGH | KALVOR_LOG_ERROR;
  return KALVOR_LOG_ERROR;
}

// With --log-level the library's log file sink is a stream onto standard
// error: the file mask then selects exactly the levels asked for, and each
// line carries its time and function. The stream cannot seek, so the
// library never rotates it. Without the option the library stays quiet
// unless KALVOR_LOG_MASK asks the host platform for its sinks.
class library_log {
 public:
  // The object must outlive the calls it is to log, so the command functions make it their first
  // local variable, which is destroyed last.
  explicit library_log(const common_options &options) {
    if (options.log_level.empty()) {
      const char *mask = std::getenv("KALVOR_LOG_MASK");
      if (mask == nullptr || *mask == '\0') util_log_mask = 0;
      return;
    }
    const cookie_io_functions_t io{nullptr, write_stderr, nullptr, nullptr};
    stream_ = fopencookie(nullptr, "w", io);
    // Without a stream the command still runs and just lacks the log.
    if (stream_ == nullptr) return;
    // Line buffering passes a log line on as soon as it is complete, so it keeps its place among
    // the tool's own messages.
    setvbuf(stream_, nullptr, _IOLBF, 0);
    // The mask and the switch are set before the stream is stored, so that a thread that sees the
    // new pointer through an acquire load also sees them.
    pthread_mutex_lock(&logging_mutex);
    kalvor_log_to_file_mask = level_mask(options.log_level);
    log_to_file = 1;
    // Stored atomically: the listener thread may be logging meanwhile.
    __atomic_store_n(&logging_fd, stream_, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&logging_mutex);
  }
  // Takes the stream out of the library before closing it, since the library would otherwise keep
  // a pointer to a closed FILE. A pointer that is no longer ours is left alone.
  ~library_log() {
    if (stream_ == nullptr) return;
    pthread_mutex_lock(&logging_mutex);
    if (__atomic_load_n(&logging_fd, __ATOMIC_RELAXED) == stream_)
      __atomic_store_n(&logging_fd, nullptr, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&logging_mutex);
    std::fclose(stream_);
  }
  // A copy would close the same stream a second time.
  library_log(const library_log &) = delete;
  library_log &operator=(const library_log &) = delete;

 private:
  FILE *stream_ = nullptr;
};

// ---- Command socket ---------------------------------------------------------

// One connect to the command socket, bounded as the library bounds its own:
// a daemon that has stopped accepting (its queue of connections full) holds
// connect until the caller's time-out; a negative time-out waits as long as
// the library did. Returns 0 or the error number.
int probe_connect(const char *path, int timeout_ms) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (timeout_ms >= 0) {
    const int limit_ms = timeout_ms > 0 ? timeout_ms : 1;  // a send time-out of 0 means none
    // A limit of 2500 ms becomes 2 s and 500000 us; tv_usec has to stay below one million.
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(limit_ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((limit_ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      const int err = errno;
      close(fd);
      return err;
    }
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  // Covers the characters of the name without its NUL, counted in the copy in addr.
  const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  const int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
  // Saved before close, which may change errno.
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Says why the command socket gave no valid answer, and what to do about it.
// `elapsed_ms` is how long the failed call took; `answer` names the answer
// that was wanted.
void explain_no_answer(int timeout_ms, double elapsed_ms, const char *answer) {
  // Goes from the outside in: does the path exist, is it a socket, does a connect succeed, did the
  // call run out of time. The probe is a new connection made after the failure, so it shows the
  // daemon's state now and not during the call.
  const char *path = KALVOR_CONNECT_SOCKET_PATH;
  struct stat st {};
  if (stat(path, &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      error("no daemon: there is no command socket at %s; start kalvor-simd (or the daemon) first", path);
    } else {
      error("cannot reach the command socket %s: %s", path, std::strerror(err));
    }
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error("%s is not a socket; remove it and start kalvor-simd (or the daemon)", path);
    return;
  }
  // The probe may wait for timeout_ms once more, so the explanation can take as long as the failed
  // call did.
  const int err = probe_connect(path, timeout_ms);
  if (err == ECONNREFUSED) {
    error("no daemon listens on the command socket %s (the file is stale); start kalvor-simd (or the daemon)", path);
  } else if (err == EACCES || err == EPERM) {
    error("permission denied on the command socket %s; run as a user that may write to it", path);
  } else if (err == EAGAIN) {
    // connect on a Unix socket reports a queue that stayed full past the send time-out as EAGAIN.
    error(
        "the daemon at %s took no connection within %d ms: it has stopped accepting them (its queue of "
        "connections is full); check that it is not stuck, or try a longer --timeout",
        path, timeout_ms);
  } else if (err != 0) {
    error("cannot connect to the command socket %s: %s", path, std::strerror(err));
  } else if (timeout_ms >= 0 && elapsed_ms >= timeout_ms) {
    // With a time-out of 1000 ms, a call that failed after 1000.4 ms lands here and one that
    // failed after 3 ms in the branch below. A negative time-out goes there too, since it cannot
    // run out.
    error(
        "the daemon at %s took the request but gave no valid answer within %d ms; try a longer --timeout, "
        "or read the daemon's log",
        path, timeout_ms);
  } else {
    // The call ended before its time-out: the daemon closed the connection
    // or answered with something else.
    error(
        "the daemon at %s took the request but answered after %s with no %s (it closed the connection, or sent "
        "something else); read the daemon's log, or run with --log-level low to see the exchange",
        path, ms_text(elapsed_ms).c_str(), answer);
  }
}

// The result goes to standard output whether the ping worked or not. The explanation of a failure
// goes to standard error, so a reader of the JSON gets one object and nothing else.
int run_ping(const common_options &options, int32_t timeout_ms) {
  library_log log(options);
  const auto start = std::chrono::steady_clock::now();
  const int rc = kalvor_client_send_ping_msg(timeout_ms);
  const double ms = elapsed_ms(start);
  if (options.json) {
    print_json({{"kind", "ping"}, {"ok", rc == 0}, {"rtt_ms", ms}, {"socket", KALVOR_CONNECT_SOCKET_PATH}});
  } else if (rc == 0) {
    print(std::string("the daemon at ") + KALVOR_CONNECT_SOCKET_PATH + " answered the ping in " + ms_text(ms) + "\n");
  } else {
    print(std::string("no answer to the ping from ") + KALVOR_CONNECT_SOCKET_PATH + " (gave up after " + ms_text(ms) + ")\n");
  }
  if (rc != 0) {
    explain_no_answer(timeout_ms, ms, "ping answer (event 14)");
    return kExitFailed;
  }
  return kExitOk;
}

// The values sent when their options are absent. pid is read when the object is made.
struct cmd_options {
  uint32_t code = 0;
  uint32_t pid = static_cast<uint32_t>(getpid());
  uint32_t txn = 0;
  uint32_t status = 0;
  uint32_t cmd_id = 0;
  uint32_t arg = 0;
  int32_t timeout_ms = 1000;
};

int run_cmd(const common_options &options, const cmd_options &cmd) {
  library_log log(options);
  // Filled by position, so the order here must match the members of kalvor_cmd_data.
  const kalvor_cmd_data data{cmd.pid, cmd.txn, cmd.status, cmd.cmd_id, cmd.arg};
  kalvor_nl_event_info reply{};
  const auto start = std::chrono::steady_clock::now();
  const int rc = kalvor_client_send_user_cmd(cmd.code, &data, &reply, cmd.timeout_ms);
  const double ms = elapsed_ms(start);
  if (options.json) {
    json out = {{"kind", "reply"}, {"ok", rc == 0}, {"rtt_ms", ms}, {"socket", KALVOR_CONNECT_SOCKET_PATH}};
    // update() lets the fields of the reply replace equal keys set above. Without a reply there
    // are no event fields to add.
    if (rc == 0) out.update(event_json(reply));
    print_json(out);
  } else if (rc == 0) {
    print(std::string("reply from ") + KALVOR_CONNECT_SOCKET_PATH + " in " + ms_text(ms) + ": " + event_text(reply));
  } else {
    print(std::string("no reply to user command ") + std::to_string(cmd.code) + " from " +
          KALVOR_CONNECT_SOCKET_PATH + " (gave up after " + ms_text(ms) + ")\n");
  }
  if (rc != 0) {
    // The measured time goes along because it tells a time-out from a connection that ended early.
    explain_no_answer(cmd.timeout_ms, ms, "reply the library could decode");
    return kExitFailed;
  }
  return kExitOk;
}

// ---- Waiting for a stop -----------------------------------------------------

// Blocks SIGINT, SIGTERM and SIGUSR1 in this thread and in every thread it
// starts later (the library's listener included), so that only the thread
// that waits for them takes them.
sigset_t block_stop_signals() {
  // A blocked signal stays pending, so one that arrives before the wait begins is taken by it and
  // not lost. SIGUSR1 is the one on_event sends when --count is reached.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// A fixed point in time lets the wait loops start over after an interruption without stretching
// the total.
std::optional<std::chrono::steady_clock::time_point> deadline_after(int32_t timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Milliseconds left before the deadline, -1 for none, 0 when it has passed.
int remaining_ms(const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  if (!deadline) return -1;
  // Rounds down, so 0.6 ms left gives 0. The cast to int fits, since the deadline was set at most
  // an int32_t of milliseconds ahead.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// ---- Arrival times --------------------------------------------------------------

struct timespec wall_clock() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// For gaps and stalls, which a step of the wall clock must not distort. 12 s and 345678901 ns give
// 12345678.
int64_t monotonic_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Local time with microseconds, "2026-12-24T21:05:44.123456"; with_offset
// adds the UTC offset ("+01:00") as RFC 3339 has it.
std::string time_text(const struct timespec &ts, bool with_offset) {
  struct tm local {};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  char date[32] = {};
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char text[64];
  // Cuts to whole microseconds: 123456789 ns prints as .123456 and 5000 ns as .000005.
  std::snprintf(text, sizeof text, "%s.%06ld", date, static_cast<long>(ts.tv_nsec / 1000));
  std::string out = text;
  if (with_offset) {
    char zone[8] = {};
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    // "+0100" becomes "+01:00". A text of another length is left out, as the split at the third
    // character would not fit it.
    if (std::strlen(zone) == 5) out += std::string(zone, 3) + ":" + std::string(zone + 3, 2);
  }
  return out;
}

// As `ip -ts monitor` prints it, first on a record's line.
std::string stamp_prefix(const struct timespec &ts) { return "[" + time_text(ts, false) + "] "; }

// The object with "timestamp" right after "kind".
json with_timestamp(const json &object, const struct timespec &ts) {
  // Builds a new object so that the time can be placed before the remaining keys. A missing "kind"
  // comes out as an empty string.
  json out;
  out["kind"] = object.value("kind", "");
  out["timestamp"] = time_text(ts, true);
  for (const auto &item : object.items()) {
    if (item.key() != "kind") out[item.key()] = item.value();
  }
  return out;
}

// Every line of a record's text that is not a continuation (indented) gets
// the prefix.
std::string stamp_lines(const std::string &text, const std::string &prefix) {
  // With the prefix "P ", "a\n  b\nc\n" becomes "P a\n  b\nP c\n". A last line without a newline
  // is handled like the others.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text[start] != ' ') out += prefix;
    out.append(text, start, end - start);
    start = end;
  }
  return out;
}

// Writes all of text to fd; false on an error other than EINTR.
bool write_all(int fd, const std::string &text) {
  // After a failure part of the text may already be written, and errno still holds the reason for
  // the caller's message.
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

// ---- events -------------------------------------------------------------------

// Events the callback may queue ahead of a slow standard output; more are
// dropped and counted.
constexpr size_t kQueueCapacity = 1024;
// A stop gives up on output that has taken nothing for this long.
constexpr int64_t kStallUs = 1000000;

// The arrival time travels with the event, since the printer may get to it much later.
struct queued_event {
  kalvor_nl_event_info info;
  struct timespec arrival;
};

// The callback runs on the library's listener thread with the client mutex
// held, so it only copies the event into this bounded queue; a thread of our
// own prints it. A stalled standard output then costs queued events (counted)
// but never holds the listener, and stopping releases the client at once.
struct events_state {
  // json, timestamp and count are set before the printer starts and do not change after that, so
  // they are read without the mutex. The mutex guards the members from ring to dropped.
  bool json = false;
  bool timestamp = false;
  uint64_t count = 0;  // 0: no limit
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<queued_event> ring = std::vector<queued_event>(kQueueCapacity);
  // The oldest event is at head and the next free slot at (head + queued) % 1024: with head 1020
  // and 10 queued, slot 6. The count beside head tells a full ring from an empty one.
  size_t head = 0;
  size_t queued = 0;
  bool closing = false;   // no more events come: print what is queued, then end
  uint64_t received = 0;  // events the callback took
  uint64_t dropped = 0;   // events the full queue had no room for
  // The printer's, read by the stopping thread.
  std::atomic<uint64_t> printed{0};
  std::atomic<bool> output_failed{false};
  // When the printer last finished with an event, by monotonic_us(); 0 before the first one.
  std::atomic<int64_t> progress_us{0};
  std::atomic<bool> done{false};
};

// data is the events_state handed to kalvor_client_register. It must exist until the client is
// released and its thread has ended.
void on_event(uint32_t, const kalvor_nl_event_info *info, void *data) {
  auto *state = static_cast<events_state *>(data);
  // Taken before the lock, so that a wait for the mutex does not shift the time.
  const struct timespec arrival = wall_clock();
  bool last = false;
  {
    const std::lock_guard lock(state->mutex);
    // More events may come before the main thread has released the client. With a count of 5, the
    // fifth event sets last and a sixth returns here, uncounted.
    if (state->count != 0 && state->received >= state->count) return;
    ++state->received;
    last = state->count != 0 && state->received == state->count;
    if (state->queued == state->ring.size()) {
      // A dropped event was still counted as received, so it uses up one of --count.
      ++state->dropped;
    } else {
      state->ring[(state->head + state->queued) % state->ring.size()] = {*info, arrival};
      ++state->queued;
    }
  }
  state->ready.notify_one();
  // Wakes the main thread, which waits for SIGUSR1. kill addresses the process, so that thread can
  // take the signal although the callback runs on another one.
  if (last) kill(getpid(), SIGUSR1);
}

std::string event_output(const events_state &state, const queued_event &ev) {
  if (state.json) {
    json out = {{"kind", "event"}};
    out.update(event_json(ev.info));
    return json_line(state.timestamp ? with_timestamp(out, ev.arrival) : out) + "\n";
  }
  const std::string text = event_text(ev.info);
  return state.timestamp ? stamp_prefix(ev.arrival) + text : text;
}

// The printer thread: takes the queue in order and writes each event with
// write(2) on standard output, outside every lock.
void print_events(events_state &state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.ready.wait(lock, [&state] { return state.queued > 0 || state.closing; });
    // An empty queue after the wait means that closing is set. Testing the queue and not closing
    // itself gets the remaining events printed before the thread ends.
    if (state.queued == 0) break;
    // A copy, since the callback may fill the slot again once the lock is released.
    const queued_event ev = state.ring[state.head];
    state.head = (state.head + 1) % state.ring.size();
    --state.queued;
    lock.unlock();
    // After a failed write the queue is still emptied, just without output, so that the loop can
    // reach its end.
    if (!state.output_failed.load()) {
      try {
        if (write_all(STDOUT_FILENO, event_output(state, ev))) {
          state.printed.fetch_add(1);
        } else {
          state.output_failed.store(true);
          error("cannot write to standard output: %s; events are no longer printed", std::strerror(errno));
        }
      } catch (const std::exception &e) {
        // An event that cannot be formatted ends neither the thread nor the printing. It is
        // missing from printed and so counts as unprinted at the end.
        error("cannot print an event: %s", e.what());
      }
    }
    // Set even when nothing was written, so that wait_for_workers sees the emptying of the queue
    // as progress.
    state.progress_us.store(monotonic_us());
    lock.lock();
  }
  state.done.store(true);
}

// --record: every event message as it arrives, in kalvor-simd's script
// format. It reads a socket of its own on the event group, beside the
// client's, because the client gets the decoded record only, and a faithful
// recording needs the bytes (carried bytes, unknown or short attributes).
struct recorder {
  // run_events opens the three descriptors and closes them after the thread has ended. The time
  // fields further down belong to the recording thread alone and need no atomics.
  int sock_fd = -1;
  int file_fd = -1;
  int stop_fd = -1;  // an eventfd: stop after what is queued on the socket
  std::string path;
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> overruns{0};
  // Datagrams sent to this socket's own port, which are left out of the file.
  std::atomic<uint64_t> unicasts{0};
  bool have_first = false;
  int64_t first_us = 0;
  int64_t last_ms = 0;  // the previous event's arrival, ms after the first
  std::atomic<bool> write_failed{false};
  std::atomic<int64_t> progress_us{0};
  std::atomic<bool> done{false};
};

// The lines for one datagram: for each event message the sleep since the
// previous one, the arrival time and the event line.
std::string record_datagram(recorder &rec, const uint8_t *data, size_t len, const struct timespec &arrival,
                            int64_t arrival_us) {
  // Gaps count from the first event in whole milliseconds, so that rounding
  // never adds up over a long recording.
  if (!rec.have_first) {
    rec.have_first = true;
    rec.first_us = arrival_us;
  }
  // Datagrams at 5000000, 5001700 and 5003400 us get at_ms 0, 1 and 3, so the sleeps are 1 and 2
  // and add up to 3 ms. Rounding down each gap of 1.7 ms by itself would give 2.
  const int64_t at_ms = (arrival_us - rec.first_us) / 1000;
  std::string out;
  // The first datagram gets no sleep. Once an event has been recorded, a gap under a millisecond
  // still writes "sleep 0".
  if (rec.recorded.load() > 0 || at_ms > rec.last_ms) out += "sleep " + std::to_string(at_ms - rec.last_ms) + "\n";
  rec.last_ms = at_ms;
  out += "# " + time_text(arrival, true) + "\n";
  size_t off = 0;
  bool any = false;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    // Copied out, so that the read does not depend on how the message is aligned in the buffer.
    std::memcpy(&hdr, data + off, sizeof hdr);
    // A length below the header's 16 bytes would make block_len wrap around, and one past the end
    // would read beyond the datagram. The next message cannot be located from such a header, so
    // the rest becomes a comment with at most 64 bytes as hex.
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > len - off) {
      out += "# " + std::to_string(len - off) + " byte(s) that are no complete netlink message: " +
             event_script::hex(data + off, std::min<size_t>(len - off, 64)) + "\n";
      break;
    }
    const uint8_t *block = data + off + sizeof hdr;
    const size_t block_len = hdr.nlmsg_len - sizeof hdr;
    if (hdr.nlmsg_type != KALVOR_NL_EVENT) {
      out += "# a netlink message of type " + std::to_string(hdr.nlmsg_type) + " (" + std::to_string(hdr.nlmsg_len) +
             " bytes), not an event message\n";
    } else {
      const auto lines = event_script::record_block(block, block_len);
      for (const auto &comment : lines.comments) out += comment + "\n";
      if (!lines.line.empty()) out += lines.line + "\n";
      any = true;
    }
    // Messages start on 4-byte boundaries, and the last one may lack its padding: a length of 50
    // aligns to 52, past a 50-byte datagram. Without the check below, len - off would then wrap
    // around to a huge value and the loop would read on.
    off += NLMSG_ALIGN(hdr.nlmsg_len);
    if (off > len) break;
  }
  // Adds one for a datagram that held an event message, after the sleep test above has read the
  // old value.
  if (any) rec.recorded.fetch_add(1);
  return out;
}

// Whether a datagram came to the event group rather than to our port alone.
bool to_event_group(struct msghdr &msg) {
  // The kernel reports the group in a control message once NETLINK_PKTINFO is set on the socket,
  // which run_events does. Without that message the datagram counts as not sent to the group.
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_NETLINK || c->cmsg_type != NETLINK_PKTINFO ||
        c->cmsg_len < CMSG_LEN(sizeof(struct nl_pktinfo))) {
      continue;
    }
    struct nl_pktinfo info {};
    // Group 0 marks a datagram sent to the port alone. Group 3 tests bit 2, and the limit of 32
    // keeps the shift at 31 or less.
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    // Group numbers count from 1: bit n - 1 of the mask.
    return info.group != 0 && info.group <= 32 && ((KALVOR_NL_EVENT_GROUPS >> (info.group - 1)) & 1u) != 0;
  }
  return false;
}

// One round handles one datagram or one socket error. The thread ends after a stop once the socket
// is empty, after a failed write, or on an error it cannot go on from, and it sets done on each of
// these ways out.
void record_events(recorder &rec) {
  std::vector<uint8_t> buf(65536);
  bool stopping = false;
  while (!rec.write_failed.load()) {
    struct pollfd fds[2] = {{rec.sock_fd, POLLIN, 0}, {rec.stop_fd, POLLIN, 0}};
    // Once stopping is set, poll is skipped and the socket is read until it is empty, so that
    // events queued before the stop still get into the file.
    if (!stopping && poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) stopping = true;
    struct iovec iov {
      buf.data(), buf.size()
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct nl_pktinfo))];
    // Set up anew in each round, as recvmsg writes the received lengths back into it.
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes recvmsg return the real length, so a result above the buffer's 65536 bytes
    // shows that the datagram was cut. MSG_DONTWAIT keeps the call from blocking when the eventfd
    // alone ended the poll.
    const ssize_t n = recvmsg(rec.sock_fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    const struct timespec arrival = wall_clock();
    const int64_t arrival_us = monotonic_us();
    std::string text;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // An empty socket ends the thread after a stop; before one it just leads back to poll.
        if (stopping) break;
        continue;
      }
      if (errno != ENOBUFS) {
        error("the recording's socket failed: %s; recording stopped", std::strerror(errno));
        break;
      }
      // The socket stays usable after an overrun, so the loss is marked in the file and the
      // recording goes on. last_ms is left as it is, so the next event's sleep still covers the
      // whole gap.
      rec.overruns.fetch_add(1);
      text = "# " + time_text(arrival, true) + ": the receive buffer overran: the kernel dropped events here\n";
    } else if (!to_event_group(msg)) {
      // Any local process may send to our port; only the group is the daemon's.
      rec.unicasts.fetch_add(1);
      continue;
    } else if (static_cast<size_t>(n) > buf.size()) {
      text = "# " + time_text(arrival, true) + ": a datagram of " + std::to_string(n) + " bytes, too long to record\n";
    } else {
      text = record_datagram(rec, buf.data(), static_cast<size_t>(n), arrival, arrival_us);
    }
    // One write per event: what is in the file stays there after a crash.
    if (!write_all(rec.file_fd, text)) {
      rec.write_failed.store(true);
      error("cannot write to %s: %s; recording stopped", rec.path.c_str(), std::strerror(errno));
    }
    rec.progress_us.store(monotonic_us());
  }
  rec.done.store(true);
}

// After a stop: waits while the printer and the recorder still make progress;
// true when both ended. A stop signal meanwhile gives up at once.
bool wait_for_workers(const sigset_t &stop, const events_state &state, const recorder *rec) {
  // A stall counts from the stop at the earliest, so a worker that was idle for minutes before
  // still gets a full second from here.
  const int64_t since = monotonic_us();
  auto stalled = [since](const std::atomic<bool> &done, const std::atomic<int64_t> &progress) {
    return !done.load() && monotonic_us() - std::max(since, progress.load()) > kStallUs;
  };
  for (;;) {
    const bool printer_busy = !state.done.load();
    const bool recorder_busy = rec != nullptr && !rec->done.load();
    if (!printer_busy && !recorder_busy) return true;
    // Gives up when no busy worker moves any more. One that still makes progress keeps the wait
    // going, even if the other has stalled.
    if ((!printer_busy || stalled(state.done, state.progress_us)) &&
        (!recorder_busy || stalled(rec->done, rec->progress_us))) {
      return false;
    }
    // Waiting for a signal doubles as the 20 ms pause between two looks. SIGUSR1 does not end the
    // wait, since on_event may have sent one that is still pending.
    const struct timespec step { 0, 20000000L };
    const int sig = sigtimedwait(&stop, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM) return false;
  }
}

volatile sig_atomic_t g_exit_status = kExitFailed;

// _exit may be called from a signal handler; exit, which runs exit handlers and flushes streams,
// may not.
void exit_now(int) { _exit(g_exit_status); }

// The order is fixed: probe the group, open the recording, block the signals, start the printer,
// register the client, start the recorder, wait for a stop, release the client, let the threads
// finish. Success needs a working setup, each received event printed, no failed write and, with
// --count, enough events before the time-out.
int run_events(const common_options &options, uint64_t count, int32_t timeout_ms, bool timestamp,
               const std::string &record_path) {
  library_log log(options);
  // Joining the event group first with a socket of our own turns a refusal
  // into advice; the library would end the process on a failed setup.
  kalvor_nl_sk_info probe{};
  if (kalvor_nl_open_sock(&probe, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS) != 0) {
    const int err = errno;
    if (err == EPERM || err == EACCES) {
      error("joining the daemon's event group (netlink protocol 16, groups 0x%08x) was refused: %s. It needs "
            "CAP_NET_ADMIN in this network namespace: run as root, or run both the daemon and kalvorctl inside "
            "`unshare --user --map-root-user --net`",
            KALVOR_NL_EVENT_GROUPS, std::strerror(err));
    } else {
      error("cannot open a netlink socket on the daemon's event group (protocol 16, groups 0x%08x): %s",
            KALVOR_NL_EVENT_GROUPS, std::strerror(err));
    }
    return kExitFailed;
  }
  // The probe was there to test the join; nothing reads from it.
  close(probe.fd);

  std::unique_ptr<recorder> rec;
  if (!record_path.empty()) {
    rec = std::make_unique<recorder>();
    rec->path = record_path;
    // Opened after the probe, so that a refused join leaves an existing file as it was.
    rec->file_fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (rec->file_fd < 0) {
      error("cannot open %s for the recording: %s", record_path.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    const std::string header =
        "# daemon events recorded by kalvorctl events --record; replay: kalvor-simd --script FILE [--speed X]\n";
    // An eventfd can be polled together with the socket, so the recorder waits for both in one
    // call.
    rec->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (rec->stop_fd < 0 || !write_all(rec->file_fd, header)) {
      error("cannot write to %s: %s", record_path.c_str(), std::strerror(errno));
      close(rec->file_fd);
      if (rec->stop_fd >= 0) close(rec->stop_fd);
      return kExitFailed;
    }
  }

  // Done before the first thread starts, since a thread inherits the mask of the one that creates
  // it. SIGUSR1 in a thread that does not block it would end the process, which is its default
  // action.
  const sigset_t stop = block_stop_signals();
  auto state = std::make_unique<events_state>();
  state->json = options.json;
  state->timestamp = timestamp;
  state->count = count;
  // Started before the client is registered, as events can arrive from that moment on.
  std::thread printer(print_events, std::ref(*state));
  // Stays without a thread when nothing is recorded or the socket cannot be opened; joinable()
  // tells this apart below.
  std::thread recording;
  uint32_t handle = 0;
  bool registered = kalvor_client_register(on_event, state.get(), &handle) == 0;
  if (!registered) error("kalvor_client_register failed; run with --log-level low to see why");
  if (registered && rec) {
    // The recording's own socket on the group, bound after the client's so
    // that the kernel picks it a port other than the pid that the client's
    // takes.
    rec->sock_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = KALVOR_NL_EVENT_GROUPS;
    const int on = 1;
    // to_event_group depends on the packet info, so failing to switch it on counts like a failed
    // bind.
    if (rec->sock_fd < 0 || bind(rec->sock_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        setsockopt(rec->sock_fd, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof on) != 0) {
      error("cannot open the recording's netlink socket on the event group: %s", std::strerror(errno));
      // Undoes the registration in the order of the normal stop. Clearing registered then skips
      // the wait below and makes the exit status a failure.
      if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
      if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
      registered = false;
    } else {
      recording = std::thread(record_events, std::ref(*rec));
    }
  }
  bool timed_out = false;
  if (registered) {
    std::fprintf(stderr,
                 "%s: listening for daemon events (netlink protocol 16, groups 0x%08x, handle 0x%08x)%s%s; "
                 "Ctrl-C stops\n",
                 g_command, KALVOR_NL_EVENT_GROUPS, handle, rec ? "; recording to " : "",
                 rec ? record_path.c_str() : "");
    // The time-out runs from here, so the setup does not use it up.
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
      const int left = remaining_ms(deadline);
      int sig;
      if (left < 0) {
        sig = sigwaitinfo(&stop, nullptr);
      } else {
        // 2500 ms become 2 s and 500000000 ns. With 0 left the call still takes a signal that is
        // already pending, so a count reached just in time wins over the time-out.
        const struct timespec wait { left / 1000, static_cast<long>(left % 1000) * 1000000L };
        sig = sigtimedwait(&stop, nullptr, &wait);
      }
      if (sig < 0 && errno == EINTR) continue;
      // EAGAIN is the time-out. A signal of the set ends the loop as a stop, whether it came from
      // the user or from on_event.
      if (sig < 0 && errno == EAGAIN) timed_out = true;
      break;
    }
    // Release first, so no callback runs any more, then wait for the thread.
    // Neither waits for the output: the callback never writes.
    if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
    if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
  }

  {
    const std::lock_guard lock(state->mutex);
    // Set under the mutex, so that the printer cannot miss it between testing its condition and
    // going to sleep.
    state->closing = true;
  }
  state->ready.notify_all();
  if (recording.joinable()) {
    const uint64_t one = 1;
    (void)!write(rec->stop_fd, &one, sizeof one);
  } else if (rec) {
    // No thread was started that could set it, and wait_for_workers would take the recorder for a
    // stalled one.
    rec->done.store(true);
  }
  const bool finished = wait_for_workers(stop, *state, rec.get());

  uint64_t received = 0;
  uint64_t dropped = 0;
  {
    // A stalled printer may still be running, so the counters are read under the mutex.
    const std::lock_guard lock(state->mutex);
    received = state->received;
    dropped = state->dropped;
  }
  const uint64_t printed = state->printed.load();
  // With 1500 received, 300 dropped and 1100 printed, 100 are left: still queued, stuck in a write
  // or not formatted.
  const uint64_t unprinted = received - dropped - printed;
  int status = registered ? kExitOk : kExitFailed;
  if (dropped > 0 || unprinted > 0 || state->output_failed.load()) status = kExitFailed;
  if (rec && rec->write_failed.load()) status = kExitFailed;
  // Without --count a time-out is a normal end and leaves the status alone.
  if (timed_out && count != 0 && received < count) status = kExitFailed;
  // Whatever still blocks from here on (a stalled standard error too) ends
  // the process after two seconds with this status.
  g_exit_status = status;
  // SIGALRM is not among the blocked signals, so its handler can run even while a thread hangs in
  // a write.
  signal(SIGALRM, exit_now);
  alarm(2);

  if (registered) {
    std::fprintf(stderr, "%s: stopped after %llu event(s)\n", g_command, static_cast<unsigned long long>(received));
  }
  if (dropped > 0) {
    error("%llu event(s) were dropped, not printed: standard output did not keep up (%zu events were queued)",
          static_cast<unsigned long long>(dropped), kQueueCapacity);
  }
  // After a failed write the printer has already given the reason, so this message is left out.
  if (!state->output_failed.load() && unprinted > 0) {
    error("%llu event(s) were not printed: standard output took nothing for %lld ms",
          static_cast<unsigned long long>(unprinted), static_cast<long long>(kStallUs / 1000));
  }
  if (rec) {
    std::fprintf(stderr, "%s: recorded %llu event(s) in %s\n", g_command,
                 static_cast<unsigned long long>(rec->recorded.load()), record_path.c_str());
    if (rec->overruns.load() > 0) {
      error("the recording socket overran %llu time(s): events are missing from %s (marked there)",
            static_cast<unsigned long long>(rec->overruns.load()), record_path.c_str());
    }
    if (rec->unicasts.load() > 0) {
      error("%llu datagram(s) sent to the recording's own port, not to the event group, were not recorded",
            static_cast<unsigned long long>(rec->unicasts.load()));
    }
  }
  if (timed_out && count != 0 && received < count) {
    error("timed out after %d ms with %llu of %llu events", timeout_ms, static_cast<unsigned long long>(received),
          static_cast<unsigned long long>(count));
  }
  if (!finished) {
    // A thread is stuck in a write that may never return: leave without it.
    std::fflush(stderr);
    // Returning is no way out here: a join would wait for the stuck thread, and destroying a
    // joinable std::thread calls std::terminate.
    std::_Exit(status);
  }
  printer.join();
  if (recording.joinable()) recording.join();
  if (rec) {
    // Closed after the joins, since the recording thread uses these descriptors until it ends.
    if (rec->sock_fd >= 0) close(rec->sock_fd);
    close(rec->file_fd);
    close(rec->stop_fd);
  }
  // The threads have ended, so the forced exit is called off.
  alarm(0);
  return status;
}

// ---- kernel -------------------------------------------------------------------

struct kernel_source {
  const char *name;
  const char *what;
  uint32_t protocol;
  uint32_t groups;
  kalvor_nl_sk_info sk;
  // Whether sk holds an open socket; the loops in run_kernel pass over a source without one.
  bool open;
};

// Prints what the library decodes from each netlink message of a datagram;
// returns the number of records printed.
uint64_t print_datagram(const uint8_t *data, size_t len, bool as_json, const struct timespec *arrival) {
  // A record is one part with --json and one message in text, so a message with two parts counts
  // as 2 towards --count with --json and as 1 without it.
  uint64_t printed = 0;
  size_t off = 0;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, data + off, sizeof hdr);
    // A message that does not fit ends the walk; records printed before it still count.
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > len - off) break;
    kalvor_nl_decoded_msg decoded;
    kalvor_nl_decode_nlmsg(data + off, hdr.nlmsg_len, &decoded);
    if (as_json) {
      for (const auto &part : decoded_parts_json(decoded)) {
        print_json(arrival != nullptr ? with_timestamp(part, *arrival) : part);
        ++printed;
      }
    } else if (decoded.param_mask != 0) {
      const std::string text = decoded_text(decoded);
      print(arrival != nullptr ? stamp_lines(text, stamp_prefix(*arrival)) : text);
      ++printed;
    }
    // As in record_datagram, a last message without padding can push off past len, and the loop
    // must end before len - off is computed again.
    off += NLMSG_ALIGN(hdr.nlmsg_len);
    if (off > len) break;
  }
  return printed;
}

// Works in one thread: a signalfd turns the stop signals into a descriptor that poll watches
// together with the sockets. One open socket of the two is enough to go on.
int run_kernel(const common_options &options, uint64_t count, int32_t timeout_ms, bool timestamp) {
  library_log log(options);
  // The groups are a bit mask, while XFRMNLGRP_AEVENTS is a group number: number 5 becomes bit 4,
  // which is 0x10.
  kernel_source sources[] = {
      {"route", "link, IPv4 and IPv6 address and IPv6 prefix notifications", NETLINK_ROUTE,
       RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_PREFIX, {}, false},
      {"xfrm", "IPsec replay events", NETLINK_XFRM, 1u << (XFRMNLGRP_AEVENTS - 1), {}, false},
  };
  int opened = 0;
  for (auto &source : sources) {
    if (kalvor_nl_open_sock(&source.sk, source.protocol, source.groups) == 0) {
      source.open = true;
      ++opened;
    } else {
      // Saved first, since it is used twice below and a library call may change it.
      const int err = errno;
      std::fprintf(stderr, "%s: note: the system refused the %s socket (%s): %s; going on without it%s\n", g_command,
                   source.name, source.what, std::strerror(err),
                   err == EPERM || err == EACCES ? " (it needs CAP_NET_ADMIN in this network namespace)" : "");
    }
  }
  if (opened == 0) {
    error("no kernel notification socket could be opened; run as root, or inside "
          "`unshare --user --map-root-user --net`");
    return kExitFailed;
  }
  // The signals have to be blocked for the signalfd to deliver them; otherwise their default
  // action would end the process.
  const sigset_t stop = block_stop_signals();
  const int sig_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sig_fd < 0) {
    error("signalfd failed: %s", std::strerror(errno));
    return kExitFailed;
  }
  std::string listening;
  for (const auto &source : sources) {
    if (source.open) listening += std::string(listening.empty() ? "" : "; ") + source.name + ": " + source.what;
  }
  std::fprintf(stderr, "%s: listening for kernel notifications (%s); Ctrl-C stops\n", g_command, listening.c_str());

  const auto deadline = deadline_after(timeout_ms);
  uint64_t printed = 0;
  bool timed_out = false;
  bool stopped = false;
  // The count is checked between datagrams, so one with several records can take printed past it.
  while (!stopped && (count == 0 || printed < count)) {
    // Built anew in each round, the sockets first and the signal descriptor last, so that fds[i]
    // belongs to owners[i] and back() is the one for signals.
    std::vector<struct pollfd> fds;
    std::vector<kernel_source *> owners;
    for (auto &source : sources) {
      if (!source.open) continue;
      fds.push_back({source.sk.fd, POLLIN, 0});
      owners.push_back(&source);
    }
    fds.push_back({sig_fd, POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error("poll failed: %s", std::strerror(errno));
      break;
    }
    if (ready == 0) {
      timed_out = true;
      break;
    }
    // Sockets that are ready in the same round are still read after a stop signal.
    if ((fds.back().revents & POLLIN) != 0) stopped = true;
    for (size_t i = 0; i < owners.size() && (count == 0 || printed < count); ++i) {
      // An overrun shows up as POLLERR. Receiving collects that error, which would otherwise wake
      // poll again at once.
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      kalvor_nl_msg_buf *msg = nullptr;
      uint32_t len = 0;
      // A datagram that cannot be received costs a note and not the whole run. A buffer handed out
      // in spite of the failure is released.
      if (kalvor_nl_recv_msg(owners[i]->sk.fd, &msg, &len) != 0 || msg == nullptr) {
        std::fprintf(stderr, "%s: note: a datagram on the %s socket could not be received (over 2048 bytes, or the "
                     "socket overran); going on\n", g_command, owners[i]->name);
        if (msg != nullptr) kalvor_nl_release_msg(msg);
        continue;
      }
      const struct timespec arrival = wall_clock();
      printed += print_datagram(static_cast<const uint8_t *>(msg->msg_iov[0].iov_base), len, options.json,
                                timestamp ? &arrival : nullptr);
      kalvor_nl_release_msg(msg);
    }
  }
  for (auto &source : sources) {
    if (source.open) close(source.sk.fd);
  }
  close(sig_fd);
  // A time-out is a failure just when --count asked for more records than came.
  if (timed_out && count != 0 && printed < count) {
    error("timed out after %d ms with %llu of %llu records", timeout_ms, static_cast<unsigned long long>(printed),
          static_cast<unsigned long long>(count));
    return kExitFailed;
  }
  return kExitOk;
}

// ---- decode -------------------------------------------------------------------

enum class decode_as { automatic, block, datagram };

// An attribute block opens with the event message's own attribute types; a
// datagram with a netlink header whose length fits the bytes.
bool looks_like_block(const std::vector<uint8_t> &bytes) {
  // Too short for an attribute header, and so for a netlink header too. Block is the answer
  // wherever a datagram cannot be made out.
  if (bytes.size() < 4) return true;
  uint16_t len, type;
  std::memcpy(&len, bytes.data(), sizeof len);
  std::memcpy(&type, bytes.data() + 2, sizeof type);
  // An attribute opens with a 16-bit length and a 16-bit type, a netlink header with a 32-bit
  // length, so the same four bytes are read both ways, as an attribute first.
  if (len >= 4 && type >= KALVOR_NL_ATTR_EVENT && type <= KALVOR_NL_ATTR_MTU) return true;
  if (bytes.size() < sizeof(struct nlmsghdr)) return true;
  uint32_t nl_len;
  std::memcpy(&nl_len, bytes.data(), sizeof nl_len);
  // With 44 bytes given, a length of 44 or 20 means a datagram. 60 would reach past the end and 8
  // is below the header's 16, so both mean a block.
  return !(nl_len >= sizeof(struct nlmsghdr) && nl_len <= bytes.size());
}

const char *nl_type_name(uint32_t type) {
  switch (type) {
  case KALVOR_NL_EVENT: return "KALVOR_NL_EVENT";
  case RTM_NEWLINK: return "RTM_NEWLINK";
  case RTM_DELLINK: return "RTM_DELLINK";
  case RTM_NEWADDR: return "RTM_NEWADDR";
  case RTM_DELADDR: return "RTM_DELADDR";
  case XFRM_MSG_NEWAE: return "XFRM_MSG_NEWAE";
  case RTM_NEWPREFIX: return "RTM_NEWPREFIX";
  default: return "none";
  }
}

int run_decode(const common_options &options, const std::vector<std::string> &args, const std::string &as) {
  library_log log(options);
  std::string text;
  if (args.empty() || (args.size() == 1 && args[0] == "-")) {
    std::string read_error;
    if (!read_hex_input(stdin, text, read_error)) {
      error("%s", read_error.c_str());
      return kExitUsage;
    }
  } else {
    for (const auto &arg : args) text += arg + "\n";
  }
  const hex_result input = parse_hex_input(text);
  if (!input.error.empty()) {
    error("%s", input.error.c_str());
    return kExitUsage;
  }
  // The command line admits auto, block and datagram, so what is neither of the last two is
  // automatic.
  const decode_as mode = as == "block" ? decode_as::block : as == "datagram" ? decode_as::datagram
                                                                             : decode_as::automatic;
  // One packet that yields nothing makes the run a failure, but the packets after it are still
  // decoded.
  int status = kExitOk;
  for (size_t i = 0; i < input.packets.size(); ++i) {
    const auto &pkt = input.packets[i];
    // The cast fits, as parse_hex_input refuses a packet over 65536 bytes.
    const auto size = static_cast<uint32_t>(pkt.bytes.size());
    const bool block = mode == decode_as::block || (mode == decode_as::automatic && looks_like_block(pkt.bytes));
    json out = {{"kind", "decoded"}, {"as", block ? "block" : "datagram"}};
    if (!pkt.tag.empty()) out["tag"] = pkt.tag;
    out["length"] = size;
    std::string heading = pkt.tag.empty() ? std::string() : "[" + pkt.tag + "] ";
    bool nothing = false;
    if (block) {
      kalvor_nl_event_info event{};
      kalvor_nl_decode_kalvor_event(pkt.bytes.data(), size, &event);
      // An event number or a single parameter is enough for the block to count as decoded.
      nothing = event.event == 0 && event.param_mask == 0;
      out["event"] = event_json(event);
      heading += std::to_string(size) + "-byte event message: " + event_text(event);
    } else {
      kalvor_nl_decoded_msg decoded;
      kalvor_nl_decode_nlmsg(pkt.bytes.data(), size, &decoded);
      nothing = decoded.param_mask == 0;
      out["nl_type"] = decoded.type;
      out["param_mask"] = decoded.param_mask;
      out["parts"] = decoded_parts_json(decoded);
      heading += std::to_string(size) + "-byte netlink datagram, last message " + std::to_string(decoded.type) +
                 " (" + nl_type_name(decoded.type) + "):\n" + decoded_text(decoded);
    }
    print(options.json ? json_line(out) + "\n" : heading);
    if (nothing) {
      // With automatic the guess may be what went wrong, so the advice is to name the form; a form
      // the user chose leaves the bytes to check.
      error("packet %zu (%u bytes): the library decoded nothing from it as %s; %s", i + 1, size,
            block ? "an event message (no attribute of the daemon's event message)"
                  : "a netlink datagram (no message type it decodes)",
            mode == decode_as::automatic ? "try --as block or --as datagram" : "check the bytes");
      status = kExitFailed;
    }
  }
  return status;
}

// ---- Command line -----------------------------------------------------------

void add_common(CLI::App *sub, common_options &options) {
  // run() binds the same options object to each subcommand. One of them is parsed per run, so they
  // do not get in each other's way.
  sub->add_flag("--json", options.json, "print one JSON object per line (fields: docs/json.md)");
  sub->add_option("--log-level", options.log_level,
                  "show the library's own log lines of LEVEL and above on standard error")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"low", "medium", "high", "error"}));
}

// A number option read as the help says, decimal (leading zeros included)
// or 0x hex, from min to max; CLI11 on its own reads 010 as octal 8.
template <typename T>
CLI::Option *add_number(CLI::App *sub, const std::string &name, T &target, int64_t min, int64_t max,
                        const std::string &help) {
  // The callback keeps a reference to target, so the variable must live until parse() has run.
  // Without the option the callback does not run and target keeps its initial value.
  auto *option = sub->add_option_function<std::string>(
      name,
      [&target, name, min, max](const std::string &text) {
        const auto value = event_script::parse_signed(text, min, max);
        if (!value) {
          throw CLI::ValidationError(name, "'" + text + "' is not a number from " + std::to_string(min) + " to " +
                                               std::to_string(max) + " (decimal or 0x hex)");
        }
        // min and max must lie within the range of T, as they do in the calls here, so that the
        // cast loses nothing.
        target = static_cast<T>(*value);
      },
      help);
  // The help shows the value target has at this call, so it must be initialised before.
  option->default_str(std::to_string(target));
  return option;
}

CLI::Option *add_u32(CLI::App *sub, const std::string &name, uint32_t &target, const std::string &help) {
  return add_number(sub, name, target, 0, UINT32_MAX, help)->type_name("N");
}

CLI::Option *add_timeout(CLI::App *sub, int32_t &target, const std::string &help) {
  return add_number(sub, "--timeout", target, INT32_MIN, INT32_MAX, help)->type_name("MS");
}

int run(int argc, char **argv) {
  CLI::App app{"kalvorctl: follow the kalvor daemon's events, talk to it over its command socket, watch the "
               "kernel's notifications and decode event messages, all through libkalvor.\n"
               "Command socket: " KALVOR_CONNECT_SOCKET_PATH};
  // Exactly one subcommand must be given; front() and the last return below rely on it.
  app.require_subcommand(1);
  app.footer(
      "Numbers are decimal or 0x hex. Exit status: 0 success, 1 the operation failed (no daemon, no answer, "
      "nothing decoded), 2 bad arguments or malformed input.");

  common_options options;

  auto *events = app.add_subcommand("events", "print every daemon event as it arrives; Ctrl-C (SIGINT or SIGTERM) "
                                              "stops");
  int64_t events_count = 0;
  int32_t events_timeout = -1;
  bool events_timestamp = false;
  std::string events_record;
  add_common(events, options);
  add_number(events, "--count", events_count, 0, INT64_MAX, "stop after N events (0: no limit)")->type_name("N");
  add_timeout(events, events_timeout,
              "stop after MS milliseconds; with --count, an exit status of 1 when fewer "
              "events came");
  events->add_flag("-t,--timestamp", events_timestamp,
                   "print each event's arrival time first (local time with microseconds, as ip -ts monitor)");
  events
      ->add_option("--record", events_record,
                   "also write every event as it arrives to FILE, as a script that kalvor-simd --script replays "
                   "with its timing")
      ->type_name("FILE");

  auto *ping = app.add_subcommand("ping", "check that the daemon answers on its command socket");
  int32_t ping_timeout = 1000;
  add_common(ping, options);
  add_timeout(ping, ping_timeout, "wait at most MS milliseconds for the answer (negative: no limit)");

  auto *cmd = app.add_subcommand("cmd", "send the daemon a user command and print its decoded reply");
  cmd_options cmd_opts;
  add_common(cmd, options);
  // CODE is required, so the empty default_str keeps its initial 0 from showing as a default.
  add_number(cmd, "CODE", cmd_opts.code, 0, UINT32_MAX, "the user command code (decimal or 0x hex)")
      ->type_name("N")
      ->default_str("")
      ->required();
  // The process id differs from run to run, so the help describes it and shows no number.
  add_u32(cmd, "--pid", cmd_opts.pid, "cmd_data.pid (default: this process)")->default_str("");
  add_u32(cmd, "--txn", cmd_opts.txn, "cmd_data.txn_id");
  add_u32(cmd, "--status", cmd_opts.status, "cmd_data.txn_status");
  add_u32(cmd, "--cmd-id", cmd_opts.cmd_id, "cmd_data.cmd_id");
  add_u32(cmd, "--arg", cmd_opts.arg, "cmd_data.cmd_arg");
  add_timeout(cmd, cmd_opts.timeout_ms, "wait at most MS milliseconds for the reply (negative: no limit)");

  auto *kernel = app.add_subcommand("kernel", "print the kernel's link, address, prefix and IPsec replay "
                                              "notifications as the library decodes them");
  int64_t kernel_count = 0;
  int32_t kernel_timeout = -1;
  bool kernel_timestamp = false;
  add_common(kernel, options);
  add_number(kernel, "--count", kernel_count, 0, INT64_MAX, "stop after N records (0: no limit)")->type_name("N");
  add_timeout(kernel, kernel_timeout,
              "stop after MS milliseconds; with --count, an exit status of 1 when fewer "
              "records came");
  kernel->add_flag("-t,--timestamp", kernel_timestamp,
                   "print each record's arrival time first (local time with microseconds, as ip -ts monitor)");

  auto *decode = app.add_subcommand("decode", "decode an event message or a netlink datagram given as hex: plain "
                                              "hex, or the library's dump rows (\"[Tx] 0000: 0008 0000 ...\") "
                                              "pasted from a log");
  std::vector<std::string> decode_args;
  std::string decode_as_text = "auto";
  add_common(decode, options);
  decode->add_option("HEX", decode_args, "the bytes; none or \"-\" reads standard input");
  decode->add_option("--as", decode_as_text, "what the bytes are: an event message (block), a netlink datagram, or "
                                             "auto (by their first bytes)")
      ->check(CLI::IsMember({"auto", "block", "datagram"}))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // exit() prints the help or the error. A request for help gives 0 and is a success; the
    // library's various error codes are folded into 2.
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  // Static, because g_command keeps pointing into it.
  static std::string command_name;
  command_name = "kalvorctl " + app.get_subcommands().front()->get_name();
  g_command = command_name.c_str();
  if (events->parsed()) {
    // The option's range starts at 0, so the cast to unsigned keeps the value.
    return run_events(options, static_cast<uint64_t>(events_count), events_timeout, events_timestamp, events_record);
  }
  if (ping->parsed()) return run_ping(options, ping_timeout);
  if (cmd->parsed()) return run_cmd(options, cmd_opts);
  if (kernel->parsed()) {
    return run_kernel(options, static_cast<uint64_t>(kernel_count), kernel_timeout, kernel_timestamp);
  }
  // decode is what remains once the four other subcommands are ruled out.
  return run_decode(options, decode_args, decode_as_text);
}

}  // namespace
}  // namespace kalvorctl

// Catches what run() lets through, such as a failed allocation, and ends with the status of a
// failed operation. An exception that leaves a thread would not get here; print_events catches its
// own.
int main(int argc, char **argv) {
  try {
    return kalvorctl::run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kalvorctl: %s\n", e.what());
    return 1;
  }
}
