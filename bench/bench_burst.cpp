// How many events of a back-to-back burst reach a receiver. A daemon process
// multicasts N events as fast as kalvor_nl_send_msg goes (each one encoded
// on the way, as the daemon does), and the receiver counts what arrives:
//   - BM_Burst_Library: a client with one quick callback (kalvor_client_register);
//   - BM_Burst_LibraryDefaultBuffer: the same client with its socket's
//     receive buffer put back to the kernel default (net.core.rmem_default),
//     that is the library without its enlarged buffer;
//   - BM_Burst_Bare: a bare recv loop on a netlink socket of the event group
//     with the kernel's default buffer;
//   - the same three ...Stalled: the receiver does not run while the burst is
//     sent (the callback blocks in the first event, the bare loop waits), so
//     what arrives is what the receive buffer holds.
// Arguments: burst size (1,000 or 10,000) and event size (0: an 8-byte event
// with its link, a 32-byte datagram; 1: every optional field, a 672-byte
// datagram). Counters: delivered (mean per burst), delivered_pct, and
// send_us, the time the daemon took to send the burst. The iteration time is
// from the start of the burst to the last delivery.
//
// Only one receiver is subscribed at a time. Like bench_client, the program
// runs itself again inside a private network and mount namespace
// (tests/run_isolated.sh) unless KALVOR_BENCH_ISOLATED is set. Library
// logging is off.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_isolate.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_platform.h"

namespace {

// ---- Isolation ------------------------------------------------------------------

__attribute__((constructor)) void run_isolated(int argc, char **argv, char **) {
  util_log_mask = 0;
  kalvor_bench::reexec_isolated(argc, argv, "bench_burst");
}

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- The daemon ---------------------------------------------------------------------

kalvor_nl_event_info burst_event(uint32_t seq, bool full) {
  kalvor_nl_event_info ev{};
  ev.event = 1;
  ev.link = seq;
  ev.param_mask = full ? 0x03ffu : KALVOR_EVT_PARAM_LINK;
  if (full) {
    const uint8_t addr[6] = {2, 0, 10, 0, 0, 5};
    std::memcpy(&ev.addr_info.addr, addr, sizeof addr);
    std::memcpy(ev.dev_name, "rmnet_data0", 11);
    ev.mtu = 1400;
  }
  return ev;
}

struct burst_order {
  uint32_t count;
  uint32_t full;
};

// Sends each ordered burst back to back and answers with the time it took.
[[noreturn]] void daemon_main(int orders, int done) {
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0) != 0) _exit(3);
  for (burst_order order{}; read(orders, &order, sizeof order) == static_cast<ssize_t>(sizeof order);) {
    const int64_t started = now_ns();
    for (uint32_t seq = 0; seq < order.count; ++seq) {
      const kalvor_nl_event_info ev = burst_event(seq, order.full != 0);
      char *block = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
      (void)kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len));
      std::free(block);
    }
    const int64_t took = now_ns() - started;
    if (write(done, &took, sizeof took) != static_cast<ssize_t>(sizeof took)) break;
  }
  _exit(0);
}

struct daemon_child {
  pid_t pid = -1;
  int orders = -1;
  int done = -1;

  daemon_child() {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(to_child[1]);
      close(from_child[0]);
      daemon_main(to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    orders = to_child[1];
    done = from_child[0];
  }
  ~daemon_child() {
    close(orders);
    close(done);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The time the burst took to send, or -1.
  int64_t burst(uint32_t count, bool full) const {
    const burst_order order{count, full ? 1u : 0u};
    int64_t took = -1;
    if (write(orders, &order, sizeof order) != static_cast<ssize_t>(sizeof order) ||
        read(done, &took, sizeof took) != static_cast<ssize_t>(sizeof took)) {
      return -1;
    }
    return took;
  }
};

// Forked before any receiver thread exists.
daemon_child &the_daemon() {
  static daemon_child *const child = new daemon_child;
  return *child;
}

// ---- Counting ------------------------------------------------------------------------

std::atomic<uint32_t> delivered{0};
std::atomic<int64_t> last_delivery_ns{0};
std::atomic<bool> hold{false};  // the receivers wait while it is set

void count_delivery() {
  while (hold.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  last_delivery_ns.store(now_ns(), std::memory_order_relaxed);
  delivered.fetch_add(1, std::memory_order_release);
}

void quick_cb(uint32_t, const kalvor_nl_event_info *, void *) { count_delivery(); }

// Runs the bursts of one benchmark: after each, waits until deliveries have
// stopped for 200 ms or all have come.
void run_bursts(benchmark::State &state, bool stalled) {
  daemon_child &daemon = the_daemon();
  const auto count = static_cast<uint32_t>(state.range(0));
  const bool full = state.range(1) != 0;
  double total_delivered = 0;
  double total_send_us = 0;
  // One burst first, uncounted: the first one pays for faults and thread wake-ups.
  if (daemon.burst(100, full) < 0) {
    state.SkipWithError("the daemon is gone");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto _ : state) {
    delivered.store(0, std::memory_order_release);
    const int64_t started = now_ns();
    last_delivery_ns.store(started, std::memory_order_relaxed);
    hold.store(stalled, std::memory_order_release);
    const int64_t took = daemon.burst(count, full);
    hold.store(false, std::memory_order_release);
    if (took < 0) {
      state.SkipWithError("the daemon is gone");
      return;
    }
    while (delivered.load(std::memory_order_acquire) < count &&
           now_ns() - last_delivery_ns.load(std::memory_order_relaxed) < 200000000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint32_t got = delivered.load(std::memory_order_acquire);
    total_delivered += got;
    total_send_us += static_cast<double>(took) / 1000.0;
    const int64_t end = got == 0 ? started : last_delivery_ns.load(std::memory_order_relaxed);
    state.SetIterationTime(static_cast<double>(end - started) / 1e9);
  }
  const auto bursts = static_cast<double>(state.iterations());
  state.counters["delivered"] = total_delivered / bursts;
  state.counters["delivered_pct"] = 100.0 * total_delivered / bursts / count;
  state.counters["send_us"] = total_send_us / bursts;
}

std::set<int> netlink_fds() {
  std::set<int> out;
  for (int fd = 0; fd < 1024; ++fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK) out.insert(fd);
  }
  return out;
}

int rmem_default() {
  std::ifstream in("/proc/sys/net/core/rmem_default");
  int value = 212992;
  in >> value;
  return value;
}

void library_bursts(benchmark::State &state, bool default_buffer, bool stalled) {
  (void)the_daemon();
  const std::set<int> before = netlink_fds();
  uint32_t hdl = 0;
  if (kalvor_client_register(quick_cb, nullptr, &hdl) != 0) {
    state.SkipWithError("cannot register");
    return;
  }
  if (default_buffer) {
    // The kernel doubles what it is given.
    const int half = rmem_default() / 2;
    for (int fd : netlink_fds()) {
      if (before.count(fd) == 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof half);
    }
  }
  run_bursts(state, stalled);
  kalvor_client_release(hdl);
  kalvor_client_thread_wait();
}

void BM_Burst_Library(benchmark::State &state) { library_bursts(state, false, false); }
void BM_Burst_LibraryDefaultBuffer(benchmark::State &state) { library_bursts(state, true, false); }
void BM_Burst_LibraryStalled(benchmark::State &state) { library_bursts(state, false, true); }
void BM_Burst_LibraryDefaultBufferStalled(benchmark::State &state) { library_bursts(state, true, true); }

void bare_bursts(benchmark::State &state, bool stalled) {
  (void)the_daemon();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0x70000000u | static_cast<uint32_t>(getpid());  // leaves the process id to the client
  local.nl_groups = KALVOR_NL_EVENT_GROUPS;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    state.SkipWithError("cannot open the receiving socket");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    uint8_t buf[2048];
    while (!stop.load(std::memory_order_acquire)) {
      while (hold.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) count_delivery();
    }
  });
  run_bursts(state, stalled);
  stop.store(true, std::memory_order_release);
  // Wakes the receiver: a datagram to its own port.
  int poke = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = local.nl_pid;
  nlmsghdr hdr{};
  hdr.nlmsg_len = sizeof hdr;
  (void)sendto(poke, &hdr, sizeof hdr, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  receiver.join();
  close(poke);
  close(fd);
}

void BM_Burst_Bare(benchmark::State &state) { bare_bursts(state, false); }
void BM_Burst_BareStalled(benchmark::State &state) { bare_bursts(state, true); }

constexpr int kBursts = 10;
void burst_args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"events", "full"});
  for (int64_t full : {0, 1}) {
    for (int64_t count : {1000, 10000}) b->Args({count, full});
  }
  b->UseManualTime()->Iterations(kBursts)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Burst_Library)->Apply(burst_args);
BENCHMARK(BM_Burst_LibraryDefaultBuffer)->Apply(burst_args);
BENCHMARK(BM_Burst_Bare)->Apply(burst_args);
BENCHMARK(BM_Burst_LibraryStalled)->Apply(burst_args);
BENCHMARK(BM_Burst_LibraryDefaultBufferStalled)->Apply(burst_args);
BENCHMARK(BM_Burst_BareStalled)->Apply(burst_args);

}  // namespace
