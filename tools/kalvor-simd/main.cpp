// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: a stand-in for the kalvor daemon, built on libkalvor's own
// calls. It answers pings and user commands on the command socket and
// multicasts event messages that it reads, one a line, from standard input or
// a script file; the library also hands each one to the clients of its event
// socket. See README.md beside this file, or --help.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_error.h"
#include "cli_number.h"
#include "event_script.h"
#include "kalvor_attr.h"
#include "kalvor_config.h"
#ifdef KALVOR_HOST_PLATFORM
#include "kalvor_host.h"
#endif
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"
#include "kalvor_unix.h"
#include "kalvor_version.h"
#include "log_level.h"

namespace {

constexpr const char *kProgram = "kalvor-simd";
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxLineLen = 4096;
constexpr int kCapNetAdmin = 12;

enum class verbosity { off = 0, error = 1, info = 2, debug = 3 };

struct options {
  uint32_t txn_status = 0;
  std::string script;  // empty: standard input
  int client_timeout_ms = 5000;
  int reply_delay_ms = 0;
  bool exit_at_eof = false;
  bool no_event_socket = false;
  double speed = 1.0;  // --speed: sleeps are divided by it; 0 drops them
  verbosity level = verbosity::error;
};

verbosity g_level = verbosity::error;
int g_signal_pipe[2] = {-1, -1};

// ---- Messages -----------------------------------------------------------------

void say(verbosity at, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(verbosity at, const char *fmt, ...) {
  if (at > g_level && at != verbosity::error) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s: %s\n", kProgram, text);
}

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ms() { return now_ns() / 1000000; }

bool has_cap_net_admin() {
  FILE *status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return true;  // cannot tell; let the send decide
  char line[256];
  bool have = true;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long caps = 0;
    if (std::sscanf(line, "CapEff: %llx", &caps) == 1) {
      have = ((caps >> kCapNetAdmin) & 1) != 0;
      break;
    }
  }
  std::fclose(status);
  return have;
}

// ---- Event input ------------------------------------------------------------------

struct event_input {
  int fd = -1;          // -1 once closed
  std::string name;     // "stdin" or the script's path
  std::string pending;  // bytes read but not yet taken as lines
  unsigned line_no = 0;
  bool at_eof = false;
  bool skipping = false;       // inside a line that was too long
  unsigned skipped = 0;        // malformed lines so far
  double speed = 1.0;          // sleeps last MS / speed; 0: no sleeping at all
  int64_t sleep_until_ns = 0;  // no line is taken before this time
  int64_t first_sent_ns = -1;  // when the first event went out
};

struct netlink_out {
  kalvor_nl_sk_info sk{};
  bool cap_warned = false;
  unsigned sent = 0;
  unsigned refused = 0;  // no CAP_NET_ADMIN
  unsigned failed = 0;   // any other error
};

// Multicasts one attribute block as the daemon does; what is logged names
// the line and, for replays, when it went out after the first one.
void send_block(netlink_out &out, event_input &in, const uint8_t *block, size_t block_len, const char *what) {
  errno = 0;
  if (kalvor_nl_send_msg(out.sk.fd, 0, block, static_cast<uint16_t>(block_len)) != 0) {
    const int err = errno;
    if (err == EPERM || !has_cap_net_admin()) {
      ++out.refused;
      say(verbosity::error,
          "%s:%u: multicast refused: sending to the event group needs CAP_NET_ADMIN "
          "(run as root, or under 'unshare --user --map-root-user --net')",
          in.name.c_str(), in.line_no);
    } else {
      ++out.failed;
      say(verbosity::error, "%s:%u: sending the event failed: %s", in.name.c_str(), in.line_no, std::strerror(err));
    }
    return;
  }
  ++out.sent;
  const int64_t now = now_ns();
  if (in.first_sent_ns < 0) in.first_sent_ns = now;
  say(verbosity::info, "%s:%u: sent %s (%zu bytes) at +%.3f ms", in.name.c_str(), in.line_no, what, block_len,
      static_cast<double>(now - in.first_sent_ns) / 1e6);
}

void send_event(netlink_out &out, event_input &in, const kalvor_nl_event_info &ev) {
  char *block = nullptr;
  uint32_t block_len = 0;
  if (kalvor_nl_encode_kalvor_event(&ev, &block, &block_len) != 0) {
    say(verbosity::error, "%s:%u: the event could not be encoded", in.name.c_str(), in.line_no);
    return;
  }
  const std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
  const std::string what = "event " + std::to_string(ev.event);
  send_block(out, in, reinterpret_cast<const uint8_t *>(block), block_len, what.c_str());
}

// Handles one line: a comment, a blank, "sleep MS", an event or a block. A
// sleep counts from the moment it is taken, so that no gap comes out
// shorter than the script says, however late the line before it went out.
void take_line(netlink_out &out, event_input &in, std::string_view raw) {
  ++in.line_no;
  try {
    const event_script::line line = event_script::parse_line(raw);
    switch (line.what) {
      case event_script::line::kind::blank: break;
      case event_script::line::kind::sleep:
        if (in.speed > 0) {
          in.sleep_until_ns =
              now_ns() + static_cast<int64_t>(std::min(std::ceil(line.sleep_ms * 1e6 / in.speed), 1e17));
        }
        break;
      case event_script::line::kind::event: send_event(out, in, line.event); break;
      case event_script::line::kind::block: send_block(out, in, line.block.data(), line.block.size(), "block"); break;
    }
  } catch (const event_script::parse_error &e) {
    say(verbosity::error, "%s:%u: %s; line skipped", in.name.c_str(), in.line_no, e.text.c_str());
    ++in.skipped;
  }
}

// Takes the complete lines that are due. A line that grows beyond
// kMaxLineLen without a line end is reported and dropped up to its end.
void take_due_lines(netlink_out &out, event_input &in) {
  while (now_ns() >= in.sleep_until_ns) {
    size_t nl = in.pending.find('\n');
    if (nl == std::string::npos) {
      if (in.pending.size() > kMaxLineLen) {
        if (!in.skipping) {
          ++in.line_no;
          say(verbosity::error, "%s:%u: line longer than %zu characters; line skipped", in.name.c_str(), in.line_no,
              kMaxLineLen);
          ++in.skipped;
        }
        in.pending.clear();
        in.skipping = true;
      } else if (in.at_eof && !in.pending.empty()) {
        std::string last;
        last.swap(in.pending);
        if (!in.skipping) take_line(out, in, last);
      }
      return;
    }
    std::string line = in.pending.substr(0, nl);
    in.pending.erase(0, nl + 1);
    if (in.skipping) {
      in.skipping = false;  // the end of a dropped line, already counted
      continue;
    }
    take_line(out, in, line);
  }
}

void read_input(event_input &in) {
  char chunk[4096];
  ssize_t n = read(in.fd, chunk, sizeof chunk);
  if (n > 0) {
    in.pending.append(chunk, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0) say(verbosity::error, "%s: read failed: %s", in.name.c_str(), std::strerror(errno));
  if (in.fd != STDIN_FILENO) close(in.fd);
  in.fd = -1;
  in.at_eof = true;
}

// ---- Command socket ---------------------------------------------------------------

struct connection {
  int fd = -1;
  std::vector<uint8_t> request;
  int64_t deadline = 0;   // closed unanswered after this
  int64_t answer_at = 0;  // 0: request not complete yet
  kalvor_nl_event_info reply{};
};

// A request is complete when its attributes cover every byte received (the
// client sends one event message and waits).
bool request_complete(const std::vector<uint8_t> &request) {
  size_t covered = 0;
  kalvor::for_each_attr(kalvor::bytes(request.data(), request.size()), [&](const kalvor::attr &attr) {
    covered = static_cast<size_t>(attr.payload.data() + attr.payload.size() - request.data());
  });
  return covered > 0 && kalvor::align4(covered) >= request.size();
}

// The reply to a complete request; false when the request gets none.
bool build_reply(const options &opt, const std::vector<uint8_t> &request, kalvor_nl_event_info &reply) {
  kalvor_nl_event_info req{};
  kalvor_nl_decode_kalvor_event(request.data(), static_cast<uint32_t>(request.size()), &req);
  reply = {};
  if (req.event == KALVOR_EVENT_PING) {
    reply.event = KALVOR_EVENT_PING_RESP;
    say(verbosity::info, "ping: answering with event %d", KALVOR_EVENT_PING_RESP);
    return true;
  }
  if (req.event == KALVOR_EVENT_USER_CMD) {
    reply.event = KALVOR_EVENT_USER_CMD;
    reply.param_mask = KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA;
    reply.user_cmd = req.user_cmd;
    reply.cmd_data = req.cmd_data;
    reply.cmd_data.txn_status = opt.txn_status;
    say(verbosity::info, "user command %u (cmd_id %u txn_id %u): answering with txn_status %u", req.user_cmd,
        req.cmd_data.cmd_id, req.cmd_data.txn_id, opt.txn_status);
    return true;
  }
  say(verbosity::error, "request with event %u: no answer for it, closing the connection", req.event);
  return false;
}

void answer(connection &c) {
  char *block = nullptr;
  uint32_t block_len = 0;
  if (kalvor_nl_encode_kalvor_event(&c.reply, &block, &block_len) != 0) return;
  std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
  if (send(c.fd, block, block_len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    say(verbosity::info, "client went away before its answer: %s", std::strerror(errno));
  }
}

// Reads what the client sent; false when the connection is finished.
bool serve_readable(const options &opt, connection &c) {
  uint8_t chunk[KALVOR_UNIX_RSP_MAX_LEN];
  ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0 && c.request.empty()) return false;  // connected and left
  c.request.insert(c.request.end(), chunk, chunk + n);
  if (c.request.size() > KALVOR_UNIX_RSP_MAX_LEN) {
    say(verbosity::error, "request longer than %d bytes; closing the connection", KALVOR_UNIX_RSP_MAX_LEN);
    return false;
  }
  if (!request_complete(c.request)) {
    if (n == 0) {
      say(verbosity::error, "client closed after %zu bytes of an incomplete request", c.request.size());
      return false;
    }
    return true;
  }
  if (!build_reply(opt, c.request, c.reply)) return false;
  c.answer_at = now_ms() + opt.reply_delay_ms;
  return true;
}

// ---- Startup and shutdown ---------------------------------------------------------

int make_folders(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

sockaddr_un socket_address(socklen_t &len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  return addr;
}

// Removes a stale socket; refuses when another daemon answers there.
bool claim_socket_path() {
  const char *path = KALVOR_CONNECT_SOCKET_PATH;
  struct stat st {};
  if (lstat(path, &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    say(verbosity::error, "%s exists and is not a socket; not starting", path);
    return false;
  }
  // Non-blocking: a listener that never accepts, its queue full, would hold
  // a blocking connect for ever.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  socklen_t len;
  sockaddr_un addr = socket_address(len);
  int rc = connect(probe, reinterpret_cast<sockaddr *>(&addr), len);
  int err = errno;
  close(probe);
  if (rc == 0) {
    say(verbosity::error, "another daemon answers on %s; not starting", path);
    return false;
  }
  if (err == EAGAIN) {
    say(verbosity::error, "a process listens on %s but takes no connections (its queue is full); not starting", path);
    return false;
  }
  if (err != ECONNREFUSED) {
    say(verbosity::error, "cannot check %s: %s; not starting", path, std::strerror(err));
    return false;
  }
  if (unlink(path) != 0) {
    say(verbosity::error, "cannot remove the stale socket %s: %s", path, std::strerror(errno));
    return false;
  }
  say(verbosity::info, "removed a stale socket at %s", path);
  return true;
}

int open_listener() {
  if (make_folders(KALVOR_CONNECT_SOCKET_PATH) != 0) {
    say(verbosity::error, "cannot create the folder of %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
    return -1;
  }
  if (!claim_socket_path()) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    say(verbosity::error, "socket failed: %s", std::strerror(errno));
    return -1;
  }
  socklen_t len;
  sockaddr_un addr = socket_address(len);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    say(verbosity::error, "cannot listen on %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// A command socket that takes connections tells clients (and tests) that
// the daemon is up: it listens only once everything else is served.
bool start_listening(int fd) {
  if (listen(fd, 16) == 0) return true;
  say(verbosity::error, "cannot listen on %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
  return false;
}

void on_signal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &byte, 1);
}

// Starts the library's event server with the stop signals blocked, so that
// its thread inherits them blocked and they reach the main loop's handler.
bool start_event_server() {
  sigset_t stop;
  sigset_t old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  const int rc = kalvor_nl_event_server_start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

bool install_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// A plain decimal factor ("2", "0.5"); 0 means no sleeping at all.
std::optional<double> parse_speed(const char *text) {
  const std::string_view s(text);
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  if (value != 0 && (value < 0.001 || value > 1e6)) return std::nullopt;
  return value;
}

const char *const kDescription =
    "A stand-in for the kalvor daemon. It answers pings (event 13, with event 14) and user commands (event 15, with "
    "event 15 carrying the command's code and data back) on " KALVOR_CONNECT_SOCKET_PATH
    ", and multicasts one event message to the event group for every event line it reads from standard input or "
    "from a script; clients that may not join the group receive the same message on the event "
    "socket " KALVOR_EVENT_SOCKET_PATH ".";

// The script format and the exit statuses, after the options in --help.
std::string footer() {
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
  switch (level) {
    case tools::log_level::off: return verbosity::off;
    case tools::log_level::error: return verbosity::error;
    case tools::log_level::high:
    case tools::log_level::medium: return verbosity::info;
    case tools::log_level::low: return verbosity::debug;
  }
  return verbosity::error;
}

// Parses the command line; an exit status when the program should end now
// (help, version, a bad option), nothing to go on.
std::optional<int> parse_options(int argc, char **argv, options &opt) {
  CLI::App app{kDescription, kProgram};
  app.set_version_flag("-V,--version", std::string(kProgram) + " " KALVOR_VERSION_STRING, "print the version and exit");
  app.footer(footer());
  app.failure_message([](const CLI::App *, const CLI::Error &e) { return tools::usage_error_message(kProgram, e); });
  tools::add_number(&app, "-s,--status", opt.txn_status, 0, UINT32_MAX, "txn_status in the answers to user commands")
      ->type_name("N");
  app.add_option("-f,--script", opt.script, "read event lines from FILE instead of standard input")->type_name("FILE");
  app.add_flag("-x,--exit-at-eof", opt.exit_at_eof, "stop once the event lines are used up");
  app.add_flag("--no-event-socket", opt.no_event_socket,
               "do not serve the event socket " KALVOR_EVENT_SOCKET_PATH " (clients then have the netlink paths only)");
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
  tools::add_number(&app, "--client-timeout", opt.client_timeout_ms, 1, INT32_MAX,
                    "close a connection that has sent no complete request after MS milliseconds")
      ->type_name("MS");
  // The old spelling, kept for scripts; -t means --timestamp in kalvorctl.
  tools::add_number(&app, "-t", opt.client_timeout_ms, 1, INT32_MAX, "")->group("");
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
  app.add_flag_function(
      "-v,--verbose",
      [&opt](int64_t count) {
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
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  return std::nullopt;
}

// ---- Main loop ----------------------------------------------------------------------

int run(const options &opt, int listen_fd, netlink_out &out, event_input &in) {
  std::vector<connection> conns;
  for (;;) {
    take_due_lines(out, in);
    // A script with malformed lines did not all happen: say so in the status.
    if (opt.exit_at_eof && in.at_eof && in.pending.empty() && now_ns() >= in.sleep_until_ns)
      return in.skipped > 0 ? 3 : 0;

    const int64_t now = now_ms();
    for (auto &c : conns) {
      if (c.answer_at != 0 && now >= c.answer_at) {
        answer(c);
        close(c.fd);
        c.fd = -1;
      } else if (c.answer_at == 0 && now >= c.deadline) {
        say(verbosity::info, "client sent no complete request within %d ms; closing", opt.client_timeout_ms);
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const connection &c) { return c.fd < 0; });

    std::vector<pollfd> fds;
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    fds.push_back({conns.size() < kMaxConnections ? listen_fd : -1, POLLIN, 0});
    // Milliseconds, rounded up: poll never wakes before the sleep is over.
    const int64_t sleep_until = (in.sleep_until_ns + 999999) / 1000000;
    const bool want_input = in.fd >= 0 && now >= sleep_until && in.pending.find('\n') == std::string::npos;
    fds.push_back({want_input ? in.fd : -1, POLLIN, 0});
    // Lines held back by a sleep (or an exit at the end of the script) need
    // a wake even when the sleep ran out after take_due_lines looked: with
    // no time-out this poll would wait for a signal or a client instead.
    const bool lines_wait = in.pending.find('\n') != std::string::npos || (in.at_eof && !in.pending.empty());
    const bool exit_waits = opt.exit_at_eof && in.at_eof;
    int64_t wake = INT64_MAX;
    if (sleep_until > now || lines_wait || exit_waits) wake = sleep_until;
    for (const auto &c : conns) {
      fds.push_back({c.answer_at == 0 ? c.fd : -1, POLLIN, 0});
      wake = std::min(wake, c.answer_at != 0 ? c.answer_at : c.deadline);
    }
    const int timeout = wake == INT64_MAX ? -1 : static_cast<int>(std::max<int64_t>(0, wake - now));
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      say(verbosity::error, "poll failed: %s", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) {
      unsigned char sig = 0;
      (void)!read(g_signal_pipe[0], &sig, 1);
      say(verbosity::info, "signal %d: stopping", sig);
      return 0;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fds[3 + i].revents != 0 && !serve_readable(opt, conns[i])) {
        close(conns[i].fd);
        conns[i].fd = -1;
      }
    }
    if (fds[2].revents != 0) read_input(in);
    if (fds[1].revents != 0) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        connection c;
        c.fd = fd;
        c.deadline = now_ms() + opt.client_timeout_ms;
        conns.push_back(std::move(c));
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        say(verbosity::error, "accept failed: %s", std::strerror(errno));
      }
    }
  }
}

}  // namespace

#ifdef KALVOR_HOST_PLATFORM
// The library's log lines that the host stand-in routes to the Android log
// (its default, KALVOR_LOG_MASK=2) arrive here; they go to standard error
// filtered by --log-level. On a device they stay in the platform's log.
static void print_library_line(void *, int prio, const char *tag, const char *text) {
  const verbosity needed = prio >= ANDROID_LOG_ERROR  ? verbosity::error
                           : prio >= ANDROID_LOG_INFO ? verbosity::info
                                                      : verbosity::debug;
  if (needed > g_level) return;
  const std::string line = tools::library_line(kProgram, prio, tag, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}
#endif

int main(int argc, char **argv) {
  options opt;
  if (const auto status = parse_options(argc, argv, opt)) return *status;
  g_level = opt.level;
#ifdef KALVOR_HOST_PLATFORM
  kalvor_host_set_log_sink(print_library_line, nullptr);
#endif

  event_input in;
  in.speed = opt.speed;
  if (!opt.script.empty()) {
    in.fd = open(opt.script.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
      say(verbosity::error, "cannot open the script %s: %s", opt.script.c_str(), std::strerror(errno));
      return 1;
    }
    in.name = opt.script;
  } else {
    in.fd = STDIN_FILENO;
    in.name = "stdin";
  }
  if (!install_signals()) {
    say(verbosity::error, "cannot set up signal handling: %s", std::strerror(errno));
    return 1;
  }

  netlink_out out;
  if (kalvor_nl_open_sock(&out.sk, NETLINK_GENERIC, 0) != 0) {
    say(verbosity::error, "cannot open the netlink socket for events: %s", std::strerror(errno));
    return 1;
  }
  if (!has_cap_net_admin()) {
    say(verbosity::error,
        "warning: no CAP_NET_ADMIN; multicasting events will fail "
        "(run as root, or under 'unshare --user --map-root-user --net')");
  }
  int listen_fd = open_listener();  // bound; it listens below
  if (listen_fd < 0) {
    close(out.sk.fd);
    return 1;
  }
  // Clients that may join neither netlink group receive the events here:
  // not serving it is as fatal as not taking the command socket.
  if (!opt.no_event_socket) {
    if (!start_event_server()) {
      say(verbosity::error,
          "cannot serve the event socket %s (the library's error line says why); not starting "
          "(--no-event-socket runs without it)",
          KALVOR_EVENT_SOCKET_PATH);
      close(listen_fd);
      unlink(KALVOR_CONNECT_SOCKET_PATH);
      close(out.sk.fd);
      return 1;
    }
  }

  if (!start_listening(listen_fd)) {
    if (!opt.no_event_socket) kalvor_nl_event_server_stop();
    close(listen_fd);
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    close(out.sk.fd);
    return 1;
  }
  say(verbosity::info, "listening on %s", KALVOR_CONNECT_SOCKET_PATH);

  int rc = run(opt, listen_fd, out, in);
  // Events that never went out make the run a failure, whatever came after.
  if (out.refused > 0 || out.failed > 0) {
    say(verbosity::error,
        "%u of %u event(s) were not sent: %u refused for want of CAP_NET_ADMIN (run as root, or under 'unshare "
        "--user --map-root-user --net'), %u failed otherwise",
        out.refused + out.failed, out.refused + out.failed + out.sent, out.refused, out.failed);
    rc = 1;
  }
  if (!opt.no_event_socket) kalvor_nl_event_server_stop();
  close(listen_fd);
  unlink(KALVOR_CONNECT_SOCKET_PATH);
  close(out.sk.fd);
  say(verbosity::info, "stopped; %s removed", KALVOR_CONNECT_SOCKET_PATH);
  return rc;
}
