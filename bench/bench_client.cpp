// SPDX-License-Identifier: Apache-2.0
// The client's two paths beside their bare baselines:
//   - event delivery: from the daemon's send (encode, kalvor_nl_send_msg) in
//     another process to the entry of a client callback on the listener
//     thread, once for each event path the client can be made to take
//     (KALVOR_EVENT_PATH: the generic group, the NETLINK_USERSOCK group, the
//     daemon's event socket, which the daemon then serves), versus a bare
//     sendto of the same datagram, to a generic-netlink group of its own, to
//     a thread of this process that sleeps in recv until it comes, as the
//     listener sleeps in its wait. A third side, reported apart, has
//     the recv in the thread that asked the daemon for the event: that
//     thread ran a moment before the datagram came, and on a virtual
//     machine a CPU that has just run wakes much faster than one that has
//     slept through a whole event. The sides alternate event by event in
//     one loop, so that all see the same moments of the machine;
//   - a ping round trip with kalvor_client_send_ping_msg versus a bare
//     connect/send/poll/recv/close, both against the same server process.
// Every iteration is timed on its own (CLOCK_MONOTONIC, shared by the two
// processes); the counters p50_us and p99_us give the median and the 99th
// percentile (baseline_p50_us and baseline_p99_us those of the bare
// receiving thread, asker_p50_us and asker_p99_us those of the recv in the
// asking thread, reported with the generic path only: the asker does not
// depend on the path, and one pair of its rows keeps the table short).
//
// The multicast group and the command socket must be this program's own, so
// it runs itself again under tests/run_isolated.sh (a private network and
// mount namespace with a fresh tmpfs over the build's device-path folder)
// unless KALVOR_BENCH_ISOLATED is set. Library logging is off
// (util_log_mask 0, no log file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_isolate.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_platform.h"
#include "unix_address.h"

namespace {

// ---- Isolation ------------------------------------------------------------------

// Runs before main (glibc hands constructors argc and argv): re-executes the
// program inside a private network and mount namespace.
__attribute__((constructor)) void run_isolated(int argc, char **argv, char **) {
  util_log_mask = 0;
  kalvor_bench::reexec_isolated(argc, argv, "bench_client");
}

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Median and 99th percentile of the iteration times, as counters (named
// with prefix, for the bare side of an alternating loop).
void report(benchmark::State &state, std::vector<double> &samples_ns, const std::string &prefix = "") {
  if (samples_ns.empty()) return;
  std::sort(samples_ns.begin(), samples_ns.end());
  auto at = [&](double q) { return samples_ns[static_cast<size_t>(q * static_cast<double>(samples_ns.size() - 1))]; };
  state.counters[prefix + "p50_us"] = at(0.50) / 1000.0;
  state.counters[prefix + "p99_us"] = at(0.99) / 1000.0;
}

pid_t fork_child() {
  const pid_t pid = fork();
  if (pid == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
  return pid;
}

void end_child(pid_t pid, int fd_to_close) {
  if (fd_to_close >= 0) close(fd_to_close);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- Event delivery ---------------------------------------------------------------

// The event that travels: a typical address event; the send time rides in
// the command data (txn_id low word, txn_status high word).
kalvor_nl_event_info bench_event(int64_t stamp) {
  kalvor_nl_event_info ev{};
  ev.event = 1;
  ev.param_mask = KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_FLOW_INFO | KALVOR_EVT_PARAM_ADDR_INFO |
                  KALVOR_EVT_PARAM_DEV_NAME | KALVOR_EVT_PARAM_MTU | KALVOR_EVT_PARAM_CMD_DATA;
  ev.link = 1;
  ev.flow_info.flow_id = 0x1234;
  const uint8_t addr[6] = {2, 0, 10, 0, 0, 5};
  std::memcpy(&ev.addr_info.addr, addr, sizeof addr);
  std::memcpy(ev.dev_name, "rmnet_data0", 11);
  ev.mtu = 1400;
  ev.cmd_data.txn_id = static_cast<uint32_t>(stamp);
  ev.cmd_data.txn_status = static_cast<uint32_t>(static_cast<uint64_t>(stamp) >> 32);
  return ev;
}

int64_t stamp_of(const kalvor_cmd_data &data) {
  return static_cast<int64_t>((static_cast<uint64_t>(data.txn_status) << 32) | data.txn_id);
}

// The bare sides' own multicast groups, so that no socket sees another
// side's datagrams.
constexpr uint32_t kBareGroup = KALVOR_NL_EVENT_GROUPS >> 1;
constexpr uint32_t kAskerGroup = KALVOR_NL_EVENT_GROUPS >> 2;

// The paths a client's listener can be made to take, by their
// KALVOR_EVENT_PATH names. A library without the event channel (an older
// tree, built with these programs for a before/after run) has the generic
// group alone, and neither the choice nor the event server.
enum class event_path { generic = 1, usersock = 2, socket = 3 };
#ifdef KALVOR_EVENT_PATH_SOCKET
static_assert(static_cast<int>(event_path::generic) == KALVOR_EVENT_PATH_GENERIC &&
              static_cast<int>(event_path::usersock) == KALVOR_EVENT_PATH_USERSOCK &&
              static_cast<int>(event_path::socket) == KALVOR_EVENT_PATH_SOCKET);
#endif

const char *path_name(event_path path) {
  switch (path) {
    case event_path::generic: return "generic";
    case event_path::usersock: return "usersock";
    case event_path::socket: return "socket";
  }
  return "";
}

// Starts this process's event server; false when the library has none or it failed.
bool start_event_server() {
#ifdef KALVOR_EVENT_PATH_SOCKET
  return kalvor_nl_event_server_start() == 0;
#else
  return false;
#endif
}

// The path the running listener receives on, as the library tells it.
bool listener_on(event_path path) {
#ifdef KALVOR_EVENT_PATH_SOCKET
  return kalvor_client_event_path() == static_cast<int>(path);
#else
  return path == event_path::generic;
#endif
}

// The daemon: tells ready once it can send (and, with serve, serves the
// event socket), then sends one event per byte it reads, 'L' through the
// library, 'B' and 'A' as a bare sendto of the same datagram to the bare
// group and to the asker's group.
[[noreturn]] void daemon_main(int commands, int ready, bool serve) {
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0) != 0) _exit(3);
  // Here, in the child: a forked child does not inherit a server.
  if (serve && !start_event_server()) _exit(6);
  char *block = nullptr;
  uint32_t block_len = 0;
  kalvor_nl_event_info sample = bench_event(0);
  if (kalvor_nl_encode_kalvor_event(&sample, &block, &block_len) != 0) _exit(4);
  // Where the stamp sits in the bare datagram: the command data is the last attribute.
  const size_t stamp_at = 16 + block_len - sizeof(kalvor_cmd_data) + offsetof(kalvor_cmd_data, txn_id);
  std::vector<uint8_t> bare(16 + block_len);
  std::memcpy(bare.data() + 16, block, block_len);
  std::free(block);
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  const char up = 'R';
  if (write(ready, &up, 1) != 1) _exit(7);
  close(ready);
  for (char cmd; read(commands, &cmd, 1) == 1;) {
    const int64_t stamp = now_ns();
    if (cmd == 'L') {
      kalvor_nl_event_info ev = bench_event(stamp);
      char *out = nullptr;
      uint32_t out_len = 0;
      if (kalvor_nl_encode_kalvor_event(&ev, &out, &out_len) != 0) _exit(5);
      (void)kalvor_nl_send_msg(sk.fd, 0, out, static_cast<uint16_t>(out_len));
      std::free(out);
    } else {
      nlmsghdr hdr{};
      hdr.nlmsg_len = static_cast<uint32_t>(bare.size());
      hdr.nlmsg_type = KALVOR_NL_EVENT;
      std::memcpy(bare.data(), &hdr, sizeof hdr);
      const uint32_t lo = static_cast<uint32_t>(stamp);
      const uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(stamp) >> 32);
      std::memcpy(bare.data() + stamp_at, &lo, 4);
      std::memcpy(bare.data() + stamp_at + 4, &hi, 4);
      group.nl_groups = cmd == 'A' ? kAskerGroup : kBareGroup;
      (void)sendto(sk.fd, bare.data(), bare.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    }
  }
  _exit(0);
}

struct daemon_child {
  pid_t pid = -1;
  int commands = -1;  // write end
  bool ready = false;

  explicit daemon_child(bool serve) {
    int fds[2];
    int up[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(up, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    pid = fork_child();
    if (pid == 0) {
      close(fds[1]);
      close(up[0]);
      daemon_main(fds[0], up[1], serve);
    }
    close(fds[0]);
    close(up[1]);
    commands = fds[1];
    // A child that fails exits, and the read ends with nothing.
    char byte = 0;
    ready = pid > 0 && read(up[0], &byte, 1) == 1 && byte == 'R';
    close(up[0]);
  }
  ~daemon_child() {
    if (pid > 0) {
      end_child(pid, commands);
    } else if (commands >= 0) {
      close(commands);
    }
  }
  bool send(char cmd) const { return write(commands, &cmd, 1) == 1; }
};

std::atomic<uint32_t> delivered{0};
std::atomic<int64_t> delivery_ns{0};

void timing_cb(uint32_t, const kalvor_nl_event_info *info, void *) {
  const int64_t now = now_ns();
  delivery_ns.store(now - stamp_of(info->cmd_data), std::memory_order_relaxed);
  delivered.fetch_add(1, std::memory_order_release);
}

// A bare receiving socket on one of the bare groups, or -1. Its reads give
// up after a second, so that a lost datagram ends the run instead of hanging it.
int bare_socket(uint32_t port_bit, uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = port_bit | static_cast<uint32_t>(getpid());  // leaves the process id to the client
  local.nl_groups = groups;
  const timeval second{1, 0};
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The delay of one bare datagram just read (n bytes of buf), or -1 when it is short.
double bare_delay_ns(const uint8_t *buf, ssize_t n, int64_t now) {
  if (n < static_cast<ssize_t>(16 + sizeof(kalvor_cmd_data))) return -1;
  kalvor_cmd_data data;
  std::memcpy(&data, buf + n - sizeof data, sizeof data);
  return static_cast<double>(now - stamp_of(data));
}

// The bare receiving thread: recv, time, count, until stop is set (a read
// gives up after a second, and one more datagram ends the last one at once).
struct bare_receiver {
  int fd;
  std::atomic<uint32_t> received{0};
  std::atomic<int64_t> last_ns{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit bare_receiver(int socket_fd) : fd(socket_fd), thread([this] { run(); }) {}
  ~bare_receiver() {
    stop.store(true);
    thread.join();
  }
  void run() {
    uint8_t buf[2048];
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      const double ns = bare_delay_ns(buf, n, now_ns());
      if (n < 0) continue;  // the second's time-out: look at stop again
      last_ns.store(static_cast<int64_t>(ns), std::memory_order_relaxed);
      received.fetch_add(1, std::memory_order_release);
    }
  }
};

// Waits, spinning as for the library's callback, until counter passes
// expected; false after a second.
bool spin_until(const std::atomic<uint32_t> &counter, uint32_t expected) {
  const int64_t started = now_ns();
  while (counter.load(std::memory_order_acquire) < expected) {
    if (now_ns() - started > 1000000000) return false;
  }
  return true;
}

// Whether a library event reaches the callback within a second, one sent
// each 10 ms, so that the timing starts on a path that delivers: a message
// that goes out before the event server has taken a connection is lost to
// that connection.
bool first_event_arrives(const daemon_child &daemon) {
  const uint32_t before = delivered.load(std::memory_order_acquire);
  for (int i = 0; i < 100; ++i) {
    if (!daemon.send('L')) return false;
    for (int j = 0; j < 10; ++j) {
      if (delivered.load(std::memory_order_acquire) != before) {
        usleep(10000);  // a second one in flight arrives before the timing starts
        return true;
      }
      usleep(1000);
    }
  }
  return false;
}

// Times one event of each side per iteration; the side that goes first
// rotates. Stops with an error when an event does not come within a second.
void time_sides(benchmark::State &state, const daemon_child &daemon, bare_receiver &bare, int asker_fd,
                std::vector<double> (&samples)[3]) {
  for (auto &side : samples) side.reserve(static_cast<size_t>(state.max_iterations));
  unsigned first = 0;
  // One event of a side: its delay, or -1 when it did not come.
  auto one = [&](unsigned side) -> double {
    if (side == 0) {
      const uint32_t expected = delivered.load(std::memory_order_acquire) + 1;
      if (!daemon.send('L') || !spin_until(delivered, expected)) return -1;
      return static_cast<double>(delivery_ns.load(std::memory_order_relaxed));
    }
    if (side == 1) {
      const uint32_t expected = bare.received.load(std::memory_order_acquire) + 1;
      if (!daemon.send('B') || !spin_until(bare.received, expected)) return -1;
      return static_cast<double>(bare.last_ns.load(std::memory_order_relaxed));
    }
    uint8_t buf[2048];
    if (!daemon.send('A')) return -1;
    const ssize_t n = recv(asker_fd, buf, sizeof buf, 0);
    return bare_delay_ns(buf, n, now_ns());
  };
  for (auto _ : state) {
    double ns[3];
    bool ok = true;
    for (unsigned k = 0; k < 3 && ok; ++k) {
      const unsigned side = (first + k) % 3;
      ns[side] = one(side);
      ok = ns[side] >= 0;
    }
    if (!ok) {
      state.SkipWithError("an event did not arrive within a second");
      break;
    }
    first = (first + 1) % 3;
    for (unsigned side = 0; side < 3; ++side) samples[side].push_back(ns[side]);
    state.SetIterationTime(ns[0] / 1e9);
  }
}

// The client takes the path given (KALVOR_EVENT_PATH, read when the
// listener starts); the bare sides are the same for every path.
void BM_EventDelivery(benchmark::State &state, event_path path) {
  const int bare_fd = bare_socket(0x70000000u, kBareGroup);
  const int asker_fd = bare_socket(0x60000000u, kAskerGroup);
  if (bare_fd < 0 || asker_fd < 0) {
    state.SkipWithError("cannot open the bare receiving sockets");
    if (bare_fd >= 0) close(bare_fd);
    if (asker_fd >= 0) close(asker_fd);
    return;
  }
  std::vector<double> samples[3];  // library, bare thread, asker
  {
    daemon_child daemon(path == event_path::socket);  // forked before any thread exists
    bare_receiver bare(bare_fd);
    setenv("KALVOR_EVENT_PATH", path_name(path), 1);
    uint32_t hdl = 0;
    bool registered = false;
    const char *refused = nullptr;
    if (!daemon.ready) {
      refused = path == event_path::socket ? "the daemon's event server did not start" : "cannot start the daemon";
    } else if (kalvor_client_register(timing_cb, nullptr, &hdl) != 0) {
      refused = "cannot register on the path";
    } else {
      registered = true;
      if (!listener_on(path)) {
        refused = "the listener took another path";
      } else if (!first_event_arrives(daemon)) {
        refused = "no event reached the callback within a second of the registration";
      } else {
        time_sides(state, daemon, bare, asker_fd, samples);
      }
    }
    if (refused != nullptr) state.SkipWithError(refused);
    if (registered) {
      kalvor_client_release(hdl);
      kalvor_client_thread_wait();
    }
    unsetenv("KALVOR_EVENT_PATH");
    bare.stop.store(true);
    if (daemon.ready) (void)daemon.send('B');  // ends the receiving thread's recv
  }
  close(bare_fd);
  close(asker_fd);
  report(state, samples[0]);
  report(state, samples[1], "baseline_");
  if (path == event_path::generic) report(state, samples[2], "asker_");
}

// ---- Ping round trip --------------------------------------------------------------

// The server both pings talk to: one connection at a time, read the request,
// answer with event 14, close.
struct ping_server {
  pid_t pid = -1;

  ping_server() {
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t addr_len = 0;
    const sockaddr_un addr = kalvor_tools::unix_address(KALVOR_CONNECT_SOCKET_PATH, addr_len);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr *>(&addr), addr_len) != 0 ||
        listen(listener, 64) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    pid = fork_child();
    if (pid == 0) {
      const uint8_t reply[8] = {0x08, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x00, 0x00};
      for (;;) {
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        uint8_t request[2048];
        if (recv(conn, request, sizeof request, 0) > 0) (void)send(conn, reply, sizeof reply, MSG_NOSIGNAL);
        close(conn);
      }
    }
    close(listener);
  }
  ~ping_server() {
    if (pid > 0) end_child(pid, -1);
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
};

void BM_Ping(benchmark::State &state) {
  ping_server server;
  if (server.pid < 0) {
    state.SkipWithError("cannot start the server");
    return;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const int64_t started = now_ns();
    if (kalvor_client_send_ping_msg(1000) != 0) {
      state.SkipWithError("ping failed");
      break;
    }
    const auto ns = static_cast<double>(now_ns() - started);
    samples.push_back(ns);
    state.SetIterationTime(ns / 1e9);
  }
  report(state, samples);
}

void BM_Ping_Baseline(benchmark::State &state) {
  ping_server server;
  if (server.pid < 0) {
    state.SkipWithError("cannot start the server");
    return;
  }
  socklen_t addr_len = 0;
  const sockaddr_un addr = kalvor_tools::unix_address(KALVOR_CONNECT_SOCKET_PATH, addr_len);
  const uint8_t request[8] = {0x08, 0x00, 0x00, 0x10, 0x0D, 0x00, 0x00, 0x00};
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  char reply[2048];
  for (auto _ : state) {
    const int64_t started = now_ns();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) == 0 &&
              send(fd, request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
    pollfd pfd{fd, POLLIN, 0};
    ok = ok && poll(&pfd, 1, 1000) == 1 && recv(fd, reply, sizeof reply, 0) == 8 && reply[4] == 0x0E;
    close(fd);
    if (!ok) {
      state.SkipWithError("bare ping failed");
      break;
    }
    const auto ns = static_cast<double>(now_ns() - started);
    samples.push_back(ns);
    state.SetIterationTime(ns / 1e9);
  }
  report(state, samples);
}

constexpr int kIterations = 20000;
BENCHMARK_CAPTURE(BM_EventDelivery, generic, event_path::generic)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
#ifdef KALVOR_EVENT_PATH_SOCKET
BENCHMARK_CAPTURE(BM_EventDelivery, usersock, event_path::usersock)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EventDelivery, socket, event_path::socket)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_Ping)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ping_Baseline)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
