// kalvorctl: a command-line tool over the library's client calls and
// decoders. It uses only the library's exported interface.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

struct common_options {
  bool json = false;
  std::string log_level;
};

const char *g_command = "kalvorctl";

void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char *fmt, ...) {
  std::fprintf(stderr, "%s: ", g_command);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void print(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_json(const json &object) { print(json_line(object) + "\n"); }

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
  explicit library_log(const common_options &options) {
    if (options.log_level.empty()) {
      const char *mask = std::getenv("KALVOR_LOG_MASK");
      if (mask == nullptr || *mask == '\0') util_log_mask = 0;
      return;
    }
    const cookie_io_functions_t io{nullptr, write_stderr, nullptr, nullptr};
    stream_ = fopencookie(nullptr, "w", io);
    if (stream_ == nullptr) return;
    setvbuf(stream_, nullptr, _IOLBF, 0);
    pthread_mutex_lock(&logging_mutex);
    kalvor_log_to_file_mask = level_mask(options.log_level);
    log_to_file = 1;
    logging_fd = stream_;
    pthread_mutex_unlock(&logging_mutex);
  }
  ~library_log() {
    if (stream_ == nullptr) return;
    pthread_mutex_lock(&logging_mutex);
    if (logging_fd == stream_) logging_fd = nullptr;
    pthread_mutex_unlock(&logging_mutex);
    std::fclose(stream_);
  }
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
  const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  const int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Says why the command socket gave no valid answer, and what to do about it.
// `elapsed_ms` is how long the failed call took; `answer` names the answer
// that was wanted.
void explain_no_answer(int timeout_ms, double elapsed_ms, const char *answer) {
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
  const int err = probe_connect(path, timeout_ms);
  if (err == ECONNREFUSED) {
    error("no daemon listens on the command socket %s (the file is stale); start kalvor-simd (or the daemon)", path);
  } else if (err == EACCES || err == EPERM) {
    error("permission denied on the command socket %s; run as a user that may write to it", path);
  } else if (err == EAGAIN) {
    error(
        "the daemon at %s took no connection within %d ms: it has stopped accepting them (its queue of "
        "connections is full); check that it is not stuck, or try a longer --timeout",
        path, timeout_ms);
  } else if (err != 0) {
    error("cannot connect to the command socket %s: %s", path, std::strerror(err));
  } else if (timeout_ms >= 0 && elapsed_ms >= timeout_ms) {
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
  const kalvor_cmd_data data{cmd.pid, cmd.txn, cmd.status, cmd.cmd_id, cmd.arg};
  kalvor_nl_event_info reply{};
  const auto start = std::chrono::steady_clock::now();
  const int rc = kalvor_client_send_user_cmd(cmd.code, &data, &reply, cmd.timeout_ms);
  const double ms = elapsed_ms(start);
  if (options.json) {
    json out = {{"kind", "reply"}, {"ok", rc == 0}, {"rtt_ms", ms}, {"socket", KALVOR_CONNECT_SOCKET_PATH}};
    if (rc == 0) out.update(event_json(reply));
    print_json(out);
  } else if (rc == 0) {
    print(std::string("reply from ") + KALVOR_CONNECT_SOCKET_PATH + " in " + ms_text(ms) + ": " + event_text(reply));
  } else {
    print(std::string("no reply to user command ") + std::to_string(cmd.code) + " from " +
          KALVOR_CONNECT_SOCKET_PATH + " (gave up after " + ms_text(ms) + ")\n");
  }
  if (rc != 0) {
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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(int32_t timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Milliseconds left before the deadline, -1 for none, 0 when it has passed.
int remaining_ms(const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// ---- events -------------------------------------------------------------------

struct events_state {
  bool json = false;
  uint64_t count = 0;  // 0: no limit
  std::atomic<uint64_t> seen{0};
};

// Runs on the library's listener thread with the client mutex held: it only
// formats and writes, and never calls back into the client interface.
void on_event(uint32_t, const kalvor_nl_event_info *info, void *data) {
  auto *state = static_cast<events_state *>(data);
  const uint64_t number = state->seen.load() + 1;
  if (state->count != 0 && number > state->count) return;
  try {
    if (state->json) {
      json out = {{"kind", "event"}};
      out.update(event_json(*info));
      print_json(out);
    } else {
      print(event_text(*info));
    }
  } catch (const std::exception &e) {
    error("cannot print an event: %s", e.what());
  }
  state->seen.store(number);
  if (state->count != 0 && number == state->count) kill(getpid(), SIGUSR1);
}

int run_events(const common_options &options, uint64_t count, int32_t timeout_ms) {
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
  close(probe.fd);

  const sigset_t stop = block_stop_signals();
  events_state state;
  state.json = options.json;
  state.count = count;
  uint32_t handle = 0;
  if (kalvor_client_register(on_event, &state, &handle) != 0) {
    error("kalvor_client_register failed; run with --log-level low to see why");
    return kExitFailed;
  }
  std::fprintf(stderr, "%s: listening for daemon events (netlink protocol 16, groups 0x%08x, handle 0x%08x); "
               "Ctrl-C stops\n", g_command, KALVOR_NL_EVENT_GROUPS, handle);

  const auto deadline = deadline_after(timeout_ms);
  bool timed_out = false;
  for (;;) {
    const int left = remaining_ms(deadline);
    int sig;
    if (left < 0) {
      sig = sigwaitinfo(&stop, nullptr);
    } else {
      const struct timespec wait {left / 1000, static_cast<long>(left % 1000) * 1000000L};
      sig = sigtimedwait(&stop, nullptr, &wait);
    }
    if (sig < 0 && errno == EINTR) continue;
    if (sig < 0 && errno == EAGAIN) timed_out = true;
    break;
  }
  // Release first, so no callback runs any more, then wait for the thread.
  if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
  if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
  const uint64_t seen = state.seen.load();
  std::fprintf(stderr, "%s: stopped after %llu event(s)\n", g_command, static_cast<unsigned long long>(seen));
  if (timed_out && count != 0 && seen < count) {
    error("timed out after %d ms with %llu of %llu events", timeout_ms, static_cast<unsigned long long>(seen),
          static_cast<unsigned long long>(count));
    return kExitFailed;
  }
  return kExitOk;
}

// ---- kernel -------------------------------------------------------------------

struct kernel_source {
  const char *name;
  const char *what;
  uint32_t protocol;
  uint32_t groups;
  kalvor_nl_sk_info sk;
  bool open;
};

// Prints what the library decodes from each netlink message of a datagram;
// returns the number of records printed.
uint64_t print_datagram(const uint8_t *data, size_t len, bool as_json) {
  uint64_t printed = 0;
  size_t off = 0;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, data + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > len - off) break;
    kalvor_nl_decoded_msg decoded;
    kalvor_nl_decode_nlmsg(data + off, hdr.nlmsg_len, &decoded);
    if (as_json) {
      for (const auto &part : decoded_parts_json(decoded)) {
        print_json(part);
        ++printed;
      }
    } else if (decoded.param_mask != 0) {
      print(decoded_text(decoded));
      ++printed;
    }
    off += NLMSG_ALIGN(hdr.nlmsg_len);
    if (off > len) break;
  }
  return printed;
}

int run_kernel(const common_options &options, uint64_t count, int32_t timeout_ms) {
  library_log log(options);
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
  while (!stopped && (count == 0 || printed < count)) {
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
    if ((fds.back().revents & POLLIN) != 0) stopped = true;
    for (size_t i = 0; i < owners.size() && (count == 0 || printed < count); ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      kalvor_nl_msg_buf *msg = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_recv_msg(owners[i]->sk.fd, &msg, &len) != 0 || msg == nullptr) {
        std::fprintf(stderr, "%s: note: a datagram on the %s socket could not be received (over 2048 bytes, or the "
                     "socket overran); going on\n", g_command, owners[i]->name);
        if (msg != nullptr) kalvor_nl_release_msg(msg);
        continue;
      }
      printed += print_datagram(static_cast<const uint8_t *>(msg->msg_iov[0].iov_base), len, options.json);
      kalvor_nl_release_msg(msg);
    }
  }
  for (auto &source : sources) {
    if (source.open) close(source.sk.fd);
  }
  close(sig_fd);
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
  if (bytes.size() < 4) return true;
  uint16_t len, type;
  std::memcpy(&len, bytes.data(), sizeof len);
  std::memcpy(&type, bytes.data() + 2, sizeof type);
  if (len >= 4 && type >= KALVOR_NL_ATTR_EVENT && type <= KALVOR_NL_ATTR_MTU) return true;
  if (bytes.size() < sizeof(struct nlmsghdr)) return true;
  uint32_t nl_len;
  std::memcpy(&nl_len, bytes.data(), sizeof nl_len);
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
  const decode_as mode = as == "block" ? decode_as::block : as == "datagram" ? decode_as::datagram
                                                                             : decode_as::automatic;
  int status = kExitOk;
  for (size_t i = 0; i < input.packets.size(); ++i) {
    const auto &pkt = input.packets[i];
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
  sub->add_flag("--json", options.json, "print one JSON object per line (fields: docs/json.md)");
  sub->add_option("--log-level", options.log_level,
                  "show the library's own log lines of LEVEL and above on standard error")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"low", "medium", "high", "error"}));
}

int run(int argc, char **argv) {
  CLI::App app{"kalvorctl: follow the kalvor daemon's events, talk to it over its command socket, watch the "
               "kernel's notifications and decode event messages, all through libkalvor.\n"
               "Command socket: " KALVOR_CONNECT_SOCKET_PATH};
  app.require_subcommand(1);
  app.footer("Exit status: 0 success, 1 the operation failed (no daemon, no answer, nothing decoded), "
             "2 bad arguments or malformed input.");

  common_options options;

  auto *events = app.add_subcommand("events", "print every daemon event as it arrives; Ctrl-C (SIGINT or SIGTERM) "
                                              "stops");
  int64_t events_count = 0;
  int32_t events_timeout = -1;
  add_common(events, options);
  events->add_option("--count", events_count, "stop after N events (0: no limit)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  events->add_option("--timeout", events_timeout, "stop after MS milliseconds; with --count, an exit status of 1 "
                                                  "when fewer events came")
      ->type_name("MS");

  auto *ping = app.add_subcommand("ping", "check that the daemon answers on its command socket");
  int32_t ping_timeout = 1000;
  add_common(ping, options);
  ping->add_option("--timeout", ping_timeout, "wait at most MS milliseconds for the answer (negative: no limit)")
      ->type_name("MS")
      ->capture_default_str();

  auto *cmd = app.add_subcommand("cmd", "send the daemon a user command and print its decoded reply");
  cmd_options cmd_opts;
  add_common(cmd, options);
  cmd->add_option("CODE", cmd_opts.code, "the user command code (decimal or 0x hex)")->required();
  cmd->add_option("--pid", cmd_opts.pid, "cmd_data.pid (default: this process)")->type_name("N");
  cmd->add_option("--txn", cmd_opts.txn, "cmd_data.txn_id")->type_name("N")->capture_default_str();
  cmd->add_option("--status", cmd_opts.status, "cmd_data.txn_status")->type_name("N")->capture_default_str();
  cmd->add_option("--cmd-id", cmd_opts.cmd_id, "cmd_data.cmd_id")->type_name("N")->capture_default_str();
  cmd->add_option("--arg", cmd_opts.arg, "cmd_data.cmd_arg")->type_name("N")->capture_default_str();
  cmd->add_option("--timeout", cmd_opts.timeout_ms, "wait at most MS milliseconds for the reply (negative: no "
                                                    "limit)")
      ->type_name("MS")
      ->capture_default_str();

  auto *kernel = app.add_subcommand("kernel", "print the kernel's link, address, prefix and IPsec replay "
                                              "notifications as the library decodes them");
  int64_t kernel_count = 0;
  int32_t kernel_timeout = -1;
  add_common(kernel, options);
  kernel->add_option("--count", kernel_count, "stop after N records (0: no limit)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  kernel->add_option("--timeout", kernel_timeout, "stop after MS milliseconds; with --count, an exit status of 1 "
                                                  "when fewer records came")
      ->type_name("MS");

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
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  static std::string command_name;
  command_name = "kalvorctl " + app.get_subcommands().front()->get_name();
  g_command = command_name.c_str();
  if (events->parsed()) return run_events(options, static_cast<uint64_t>(events_count), events_timeout);
  if (ping->parsed()) return run_ping(options, ping_timeout);
  if (cmd->parsed()) return run_cmd(options, cmd_opts);
  if (kernel->parsed()) return run_kernel(options, static_cast<uint64_t>(kernel_count), kernel_timeout);
  return run_decode(options, decode_args, decode_as_text);
}

}  // namespace
}  // namespace kalvorctl

int main(int argc, char **argv) {
  try {
    return kalvorctl::run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kalvorctl: %s\n", e.what());
    return 1;
  }
}
