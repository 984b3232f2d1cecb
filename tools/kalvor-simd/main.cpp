// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: a stand-in for the kalvor daemon, built on libkalvor's own
// calls. It answers pings and user commands on the command socket and
// multicasts event messages that it reads, one a line, from standard input or
// a script file; the library also hands each one to the clients of its event
// socket. See README.md beside this file, or --help.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_socket.h"
#include "kalvor_config.h"
#ifdef KALVOR_HOST_PLATFORM
#include "kalvor_host.h"
#endif
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"
#include "log_level.h"
#include "options.h"
#include "say.h"
#include "script_player.h"
#include "stop_signals.h"

using namespace simd;

namespace {

constexpr size_t kMaxConnections = 64;

int run(const options &opt, int listen_fd, netlink_out &out, event_input &in) {
  // Each round sends the lines that are due, settles the connections whose time has come, then
  // polls until the next timer or input. All of it runs in one thread, so nothing called from here
  // may block.
  std::vector<connection> conns;
  for (;;) {
    take_due_lines(out, in);
    // A script with malformed lines did not all happen: say so in the status.
    if (opt.exit_at_eof && in.at_eof && in.pending.empty() && now_ns() >= in.sleep_until_ns)
      return in.skipped > 0 ? 3 : 0;

    // One reading serves the whole round, so the checks here and the poll time-out below agree
    // with each other.
    const int64_t now = now_ms();
    for (auto &c : conns) {
      // An answer is sent once and the connection closed after it: one request for each
      // connection.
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
    // Done after the loop, since erasing inside it would invalidate its iterator.
    std::erase_if(conns, [](const connection &c) { return c.fd < 0; });

    // Fixed places: 0 is the signal pipe, 1 the listener, 2 the event input, and 3 + i belongs to
    // conns[i]. An entry with fd -1 is ignored by poll and keeps the places in step.
    std::vector<pollfd> fds;
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    fds.push_back({conns.size() < kMaxConnections ? listen_fd : -1, POLLIN, 0});
    // Milliseconds, rounded up: poll never wakes before the sleep is over.
    const int64_t sleep_until = (in.sleep_until_ns + 999999) / 1000000;
    // More input is read only when no complete line is left to send and no sleep is running. A
    // fast writer therefore fills its pipe and waits, instead of filling this process's memory.
    const bool want_input = in.fd >= 0 && now >= sleep_until && in.pending.find('\n') == std::string::npos;
    fds.push_back({want_input ? in.fd : -1, POLLIN, 0});
    // Lines held back by a sleep (or an exit at the end of the script) need
    // a wake even when the sleep ran out after take_due_lines looked: with
    // no time-out this poll would wait for a signal or a client instead.
    const bool lines_wait = in.pending.find('\n') != std::string::npos || (in.at_eof && !in.pending.empty());
    const bool exit_waits = opt.exit_at_eof && in.at_eof;
    // Stands for no timer at all, which makes poll wait without limit.
    int64_t wake = INT64_MAX;
    // If the sleep is already over, this time lies in the past and the time-out becomes 0, so the
    // next round starts at once.
    if (sleep_until > now || lines_wait || exit_waits) wake = sleep_until;
    for (const auto &c : conns) {
      // A connection waiting for its answer is not read any more, but still takes its place in the
      // list.
      fds.push_back({c.answer_at == 0 ? c.fd : -1, POLLIN, 0});
      wake = std::min(wake, c.answer_at != 0 ? c.answer_at : c.deadline);
    }
    const int timeout = wake == INT64_MAX ? -1 : static_cast<int>(std::max<int64_t>(0, wake - now));
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      // A caught signal has left its byte in the pipe, so the next round finds it there.
      if (errno == EINTR) continue;
      say(verbosity::error, "poll failed: %s", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) {
      unsigned char sig = 0;
      (void)!read(g_signal_pipe[0], &sig, 1);
      say(verbosity::info, "signal %d: stopping", sig);
      // Lines not sent yet are given up, and malformed ones do not affect this status.
      return 0;
    }
    // Runs before the accept below, because a connection added there has no entry in fds yet. For
    // the same reason closed ones are only marked here and erased in the next round.
    for (size_t i = 0; i < conns.size(); ++i) {
      // A hang-up or an error also counts as readable; recv then reports what happened.
      if (fds[3 + i].revents != 0 && !serve_readable(opt, conns[i])) {
        close(conns[i].fd);
        conns[i].fd = -1;
      }
    }
    if (fds[2].revents != 0) read_input(in);
    if (fds[1].revents != 0) {
      // Takes one client a round; others still in the queue make the next poll return at once.
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        connection c;
        c.fd = fd;
        // Covers the whole request and is not extended when a piece arrives, so a slow sender
        // cannot hold its place for ever.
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
