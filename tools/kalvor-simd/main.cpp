// kalvor-simd: a stand-in for the kalvor daemon, built on libkalvor's own
// calls. It answers pings and user commands on the command socket and
// multicasts event messages that it reads, one a line, from standard input or
// a script file. See README.md beside this file, or --help.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/netlink.h>
#include <poll.h>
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

#include "event_script.h"
#include "kalvor_attr.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"
#include "kalvor_unix.h"

namespace {

constexpr const char *kProgram = "kalvor-simd";
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxLineLen = 4096;
constexpr int kCapNetAdmin = 12;

enum class verbosity { off = 0, error = 1, info = 2, debug = 3 };

struct options {
  uint32_t txn_status = 0;
  const char *script = nullptr;  // null: standard input
  int client_timeout_ms = 5000;
  int reply_delay_ms = 0;
  bool exit_at_eof = false;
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
};

// Multicasts one attribute block as the daemon does; what is logged names
// the line and, for replays, when it went out after the first one.
void send_block(netlink_out &out, event_input &in, const uint8_t *block, size_t block_len, const char *what) {
  errno = 0;
  if (kalvor_nl_send_msg(out.sk.fd, 0, block, static_cast<uint16_t>(block_len)) != 0) {
    const int err = errno;
    if (err == EPERM || !has_cap_net_admin()) {
      say(verbosity::error,
          "%s:%u: multicast refused: sending to the event group needs CAP_NET_ADMIN "
          "(run as root, or under 'unshare --user --map-root-user --net')",
          in.name.c_str(), in.line_no);
    } else {
      say(verbosity::error, "%s:%u: sending the event failed: %s", in.name.c_str(), in.line_no, std::strerror(err));
    }
    return;
  }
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
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 16) != 0) {
    say(verbosity::error, "cannot listen on %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void on_signal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &byte, 1);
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

void usage(FILE *out) {
  std::fprintf(out,
               "Usage: %s [OPTION]...\n"
               "A stand-in for the kalvor daemon. It answers pings (event 13, with event 14) and\n"
               "user commands (event 15, with event 15 carrying the command's code and data back)\n"
               "on %s,\n"
               "and multicasts one event message to the event group for every event line it reads\n"
               "from standard input or from a script.\n"
               "\n"
               "Options:\n"
               "  -s, --status N          txn_status in the answers to user commands (default 0)\n"
               "  -f, --script FILE       read event lines from FILE instead of standard input\n"
               "  -x, --exit-at-eof       stop once the event lines are used up\n"
               "  -S, --speed X           replay X times as fast: every sleep lasts MS / X\n"
               "                          (default 1; 0 sends the events back to back)\n"
               "  -t, --client-timeout MS close a connection that has sent no complete request\n"
               "                          after MS milliseconds (default 5000)\n"
               "  -d, --reply-delay MS    wait MS milliseconds before each answer (default 0)\n"
               "  -l, --log-level LEVEL   library log lines on standard error: off, error (default),\n"
               "                          info or debug (debug adds the packet dumps)\n"
               "  -v, --verbose           one log level more (-v info, -vv debug)\n"
               "  -q, --quiet             no log lines but errors of %s itself\n"
               "  -h, --help              this text\n"
               "\n"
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
               "                     (whole attributes, at most %d bytes; what kalvorctl events\n"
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
               "SIGINT or SIGTERM stop the daemon; it removes its socket.\n",
               kProgram, KALVOR_CONNECT_SOCKET_PATH, kProgram, KALVOR_NL_EVENT_MAX_LEN);
}

std::optional<verbosity> parse_level(const char *text) {
  std::string_view s(text);
  if (s == "off" || s == "none") return verbosity::off;
  if (s == "error") return verbosity::error;
  if (s == "info") return verbosity::info;
  if (s == "debug") return verbosity::debug;
  return std::nullopt;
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

bool parse_options(int argc, char **argv, options &opt) {
  static const struct option longs[] = {
      {"status", required_argument, nullptr, 's'},
      {"script", required_argument, nullptr, 'f'},
      {"exit-at-eof", no_argument, nullptr, 'x'},
      {"speed", required_argument, nullptr, 'S'},
      {"client-timeout", required_argument, nullptr, 't'},
      {"reply-delay", required_argument, nullptr, 'd'},
      {"log-level", required_argument, nullptr, 'l'},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "s:f:xS:t:d:l:vqh", longs, nullptr)) != -1) {
    std::optional<uint64_t> n;
    switch (c) {
      case 's':
        if (!(n = event_script::parse_number(optarg, UINT32_MAX))) {
          say(verbosity::error, "bad --status '%s'", optarg);
          return false;
        }
        opt.txn_status = static_cast<uint32_t>(*n);
        break;
      case 'f': opt.script = optarg; break;
      case 'x': opt.exit_at_eof = true; break;
      case 'S':
        if (auto speed = parse_speed(optarg)) {
          opt.speed = *speed;
        } else {
          say(verbosity::error, "bad --speed '%s' (0, or a factor from 0.001 to 1000000 such as 0.5 or 10)", optarg);
          return false;
        }
        break;
      case 't':
        if (!(n = event_script::parse_number(optarg, INT32_MAX)) || *n == 0) {
          say(verbosity::error, "bad --client-timeout '%s'", optarg);
          return false;
        }
        opt.client_timeout_ms = static_cast<int>(*n);
        break;
      case 'd':
        if (!(n = event_script::parse_number(optarg, INT32_MAX))) {
          say(verbosity::error, "bad --reply-delay '%s'", optarg);
          return false;
        }
        opt.reply_delay_ms = static_cast<int>(*n);
        break;
      case 'l':
        if (auto level = parse_level(optarg)) {
          opt.level = *level;
        } else {
          say(verbosity::error, "bad --log-level '%s' (off, error, info or debug)", optarg);
          return false;
        }
        break;
      case 'v':
        if (opt.level < verbosity::debug) opt.level = static_cast<verbosity>(static_cast<int>(opt.level) + 1);
        break;
      case 'q': opt.level = verbosity::off; break;
      case 'h': usage(stdout); std::exit(0);
      default: return false;
    }
  }
  if (optind < argc) {
    say(verbosity::error, "unexpected argument '%s'", argv[optind]);
    return false;
  }
  return true;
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
    int64_t wake = INT64_MAX;
    if (sleep_until > now) wake = sleep_until;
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

// The library's log lines that util_log_mask routes to the Android log (the
// host platform's default, KALVOR_LOG_MASK=2) arrive here; they go to
// standard error filtered by --log-level.
extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
  verbosity needed = prio >= ANDROID_LOG_ERROR  ? verbosity::error
                     : prio >= ANDROID_LOG_INFO ? verbosity::info
                                                : verbosity::debug;
  if (needed > g_level) return 0;
  char text[4096];
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) return n;
  size_t len = std::min(static_cast<size_t>(n), sizeof text - 1);
  while (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
  const char letter = prio >= ANDROID_LOG_ERROR ? 'E' : prio >= ANDROID_LOG_INFO ? 'I' : 'D';
  std::fprintf(stderr, "%s: %c %s: %s\n", kProgram, letter, tag != nullptr ? tag : "", text);
  return n;
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

int main(int argc, char **argv) {
  options opt;
  if (!parse_options(argc, argv, opt)) {
    std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
    return 2;
  }
  g_level = opt.level;

  event_input in;
  in.speed = opt.speed;
  if (opt.script != nullptr) {
    in.fd = open(opt.script, O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
      say(verbosity::error, "cannot open the script %s: %s", opt.script, std::strerror(errno));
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
  int listen_fd = open_listener();
  if (listen_fd < 0) {
    close(out.sk.fd);
    return 1;
  }
  say(verbosity::info, "listening on %s", KALVOR_CONNECT_SOCKET_PATH);

  int rc = run(opt, listen_fd, out, in);
  close(listen_fd);
  unlink(KALVOR_CONNECT_SOCKET_PATH);
  close(out.sk.fd);
  say(verbosity::info, "stopped; %s removed", KALVOR_CONNECT_SOCKET_PATH);
  return rc;
}
