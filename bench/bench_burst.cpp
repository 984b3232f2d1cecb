// SPDX-License-Identifier: Apache-2.0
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
// Arguments: burst size (1,000 or 10,000), event size (0: an 8-byte event
// with its link, a 32-byte datagram; 1: every optional field, a 672-byte
// datagram) and, for the library and the bare receiver, load (1: a busy loop
// runs on every CPU this program may use but one, as on a phone that is
// rarely idle). Counters: delivered (mean per burst), delivered_pct,
// whole_bursts (bursts of the 10 that arrived complete and in order) and
// send_us, the time the daemon took to send the burst. The iteration time is
// from the start of the burst to the last delivery.
//
// BM_SteadyRate_Library and BM_SteadyRate_Bare: the highest rate (events per
// second, full-size events sent at an even pace) that the receiver takes
// without losing one for 10 seconds. Short probes find the rate, doubling
// from 25,000/s and then halving the step; the last lossless probe is held for
// 10 s, and stepped down by a tenth until a 10-s run is lossless. The bare
// receiver gets the library's receive buffer here, so the two differ only in
// how they read. Counters: rate, achieved (what the daemon kept in the last
// 10-s run) and sender_max (1 when the daemon could not send faster and the
// receiver still took everything: its limit lies above the figure).
//
// Only one receiver is subscribed at a time. Like bench_client, the program
// runs itself again inside a private network and mount namespace
// (tests/run_isolated.sh) unless KALVOR_BENCH_ISOLATED is set. Library
// logging is off.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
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
#include "process_fds.h"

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
  uint32_t rate;  // events per second; 0: back to back
};

// Sends each ordered burst back to back and answers with the time it took.
[[noreturn]] void daemon_main(int orders, int done) {
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0) != 0) _exit(3);
  for (burst_order order{}; read(orders, &order, sizeof order) == static_cast<ssize_t>(sizeof order);) {
    const int64_t started = now_ns();
    for (uint32_t seq = 0; seq < order.count; ++seq) {
      if (order.rate != 0) {
        const int64_t due = started + static_cast<int64_t>(seq) * 1000000000 / order.rate;
        while (now_ns() < due) {
        }
      }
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
  int64_t burst(uint32_t count, bool full, uint32_t rate = 0) const {
    const burst_order order{count, full ? 1u : 0u, rate};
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
std::atomic<bool> hold{false};          // the receivers wait while it is set
std::atomic<bool> out_of_order{false};  // an event came with a link below the last one's

void count_delivery(uint32_t link) {
  while (hold.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  last_delivery_ns.store(now_ns(), std::memory_order_relaxed);
  const uint32_t before = delivered.fetch_add(1, std::memory_order_acq_rel);
  if (link < before) out_of_order.store(true, std::memory_order_relaxed);
}

// Five callbacks, as many as a client may have; the last one counts.
void quick_cb(uint32_t, const kalvor_nl_event_info *info, void *data) {
  if (data != nullptr) count_delivery(info->link);
}
constexpr int kCallbacks = 5;

// Busy loops on every CPU of this program's affinity mask but the first,
// while it lives.
class busy_load {
 public:
  explicit busy_load(bool on) {
    if (!on) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    bool first = true;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      if (first) {
        first = false;
        continue;
      }
      threads_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)sched_setaffinity(0, sizeof one, &one);
        uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
    }
  }
  ~busy_load() {
    stop_.store(true);
    for (auto &t : threads_) t.join();
  }
  size_t loops() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Runs the bursts of one benchmark: after each, waits until deliveries have
// stopped for 200 ms or all have come.
void run_bursts(benchmark::State &state, bool stalled) {
  daemon_child &daemon = the_daemon();
  const auto count = static_cast<uint32_t>(state.range(0));
  const bool full = state.range(1) != 0;
  const busy_load load(state.range(2) != 0);
  double total_delivered = 0;
  double total_send_us = 0;
  double whole = 0;
  // One burst first, uncounted: the first one pays for faults and thread wake-ups.
  if (daemon.burst(100, full) < 0) {
    state.SkipWithError("the daemon is gone");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto _ : state) {
    delivered.store(0, std::memory_order_release);
    out_of_order.store(false, std::memory_order_relaxed);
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
    if (got == count && !out_of_order.load(std::memory_order_relaxed)) whole += 1;
    total_send_us += static_cast<double>(took) / 1000.0;
    const int64_t end = got == 0 ? started : last_delivery_ns.load(std::memory_order_relaxed);
    state.SetIterationTime(static_cast<double>(end - started) / 1e9);
  }
  const auto bursts = static_cast<double>(state.iterations());
  state.counters["delivered"] = total_delivered / bursts;
  state.counters["delivered_pct"] = 100.0 * total_delivered / bursts / count;
  state.counters["send_us"] = total_send_us / bursts;
  state.counters["whole_bursts"] = whole;
  if (load.loops() > 0) state.counters["busy_loops"] = static_cast<double>(load.loops());
}

// Wakes a bare receiver blocked in recv: an empty message to its own port.
void poke_port(uint32_t port) {
  const int poke = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  nlmsghdr hdr{};
  hdr.nlmsg_len = sizeof hdr;
  (void)sendto(poke, &hdr, sizeof hdr, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  close(poke);
}

int rmem_default() {
  std::ifstream in("/proc/sys/net/core/rmem_default");
  int value = 212992;
  in >> value;
  return value;
}

// Five quick callbacks; the last one counts what it sees.
bool register_quick_clients(benchmark::State &state, uint32_t (&hdl)[kCallbacks]) {
  static int counter = 0;
  for (int i = 0; i < kCallbacks; ++i) {
    if (kalvor_client_register(quick_cb, i == kCallbacks - 1 ? &counter : nullptr, &hdl[i]) != 0) {
      state.SkipWithError("cannot register");
      return false;
    }
  }
  return true;
}

void release_clients(const uint32_t (&hdl)[kCallbacks]) {
  for (uint32_t h : hdl) kalvor_client_release(h);
  kalvor_client_thread_wait();
}

void library_bursts(benchmark::State &state, bool default_buffer, bool stalled) {
  (void)the_daemon();
  const std::set<int> before = testutil::netlink_fds();
  uint32_t hdl[kCallbacks] = {};
  if (!register_quick_clients(state, hdl)) return;
  if (default_buffer) {
    // The kernel doubles what it is given.
    const int half = rmem_default() / 2;
    for (int fd : testutil::netlink_fds()) {
      if (before.count(fd) == 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof half);
    }
  }
  run_bursts(state, stalled);
  release_clients(hdl);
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
      if (n >= 32) {
        uint32_t link = 0;
        std::memcpy(&link, buf + 16 + 8 + 4, sizeof link);  // the LINK attribute follows EVENT
        count_delivery(link);
      }
    }
  });
  run_bursts(state, stalled);
  stop.store(true, std::memory_order_release);
  poke_port(local.nl_pid);
  receiver.join();
  close(fd);
}

void BM_Burst_Bare(benchmark::State &state) { bare_bursts(state, false); }
void BM_Burst_BareStalled(benchmark::State &state) { bare_bursts(state, true); }

constexpr int kBursts = 10;
void burst_args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"events", "full", "load"});
  for (int64_t full : {0, 1}) {
    for (int64_t count : {1000, 10000}) b->Args({count, full, 0});
  }
  // Ten bursts are the sample; repeating them would only make the run long.
  b->UseManualTime()->Iterations(kBursts)->Repetitions(1)->Unit(benchmark::kMillisecond);
}
void loaded_burst_args(benchmark::internal::Benchmark *b) {
  burst_args(b);
  for (int64_t full : {0, 1}) b->Args({10000, full, 1});
}
BENCHMARK(BM_Burst_Library)->Apply(loaded_burst_args);
BENCHMARK(BM_Burst_LibraryDefaultBuffer)->Apply(loaded_burst_args);
BENCHMARK(BM_Burst_Bare)->Apply(loaded_burst_args);
BENCHMARK(BM_Burst_LibraryStalled)->Apply(burst_args);
BENCHMARK(BM_Burst_LibraryDefaultBufferStalled)->Apply(burst_args);
BENCHMARK(BM_Burst_BareStalled)->Apply(burst_args);

// ---- Steady rate -------------------------------------------------------------------------

// Sends events at rate per second for the given time and tells whether
// every one came; achieved is the rate the daemon actually kept.
bool lossless_at(uint32_t rate, double seconds, double &achieved) {
  daemon_child &daemon = the_daemon();
  const auto count = static_cast<uint32_t>(rate * seconds);
  delivered.store(0, std::memory_order_release);
  out_of_order.store(false, std::memory_order_relaxed);
  last_delivery_ns.store(now_ns(), std::memory_order_relaxed);
  const int64_t took = daemon.burst(count, true, rate);
  if (took <= 0) return false;
  achieved = static_cast<double>(count) * 1e9 / static_cast<double>(took);
  while (delivered.load(std::memory_order_acquire) < count &&
         now_ns() - last_delivery_ns.load(std::memory_order_relaxed) < 200000000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return delivered.load(std::memory_order_acquire) == count && !out_of_order.load(std::memory_order_relaxed);
}

void find_steady_rate(benchmark::State &state) {
  for (auto _ : state) {
    double achieved = 0;
    uint32_t good = 0;
    bool sender_max = false;
    // Probes of 0.5 s: double while lossless. A daemon that cannot keep the
    // pace (by more than a tenth) marks the sender's limit: the receiver took
    // all it could send.
    for (uint32_t rate = 25000; rate <= 3200000; rate *= 2) {
      const bool whole = lossless_at(rate, 0.5, achieved);
      if (achieved < 0.9 * rate) {
        sender_max = whole;
        if (whole) good = static_cast<uint32_t>(achieved);
        break;
      }
      if (!whole) break;
      good = rate;
    }
    // Then halve the step between the last good rate and the first bad one.
    for (uint32_t step = good / 2; !sender_max && good != 0 && step >= good / 16; step /= 2) {
      if (lossless_at(good + step, 0.5, achieved) && achieved >= 0.9 * (good + step)) good += step;
    }
    // Hold it for 10 s; a tenth lower each time it loses an event.
    if (good == 0) good = 12500;
    for (int tries = 0; tries < 4 && !lossless_at(good, 10.0, achieved); ++tries) good -= good / 10;
    state.SetIterationTime(10.0);
    // What the daemon kept is the rate that was taken whole, when it fell short of the pace.
    state.counters["rate"] = achieved < good ? achieved : good;
    state.counters["achieved"] = achieved;
    state.counters["sender_max"] = sender_max ? 1 : 0;
  }
}

void BM_SteadyRate_Library(benchmark::State &state) {
  (void)the_daemon();
  uint32_t hdl[kCallbacks] = {};
  if (!register_quick_clients(state, hdl)) return;
  find_steady_rate(state);
  release_clients(hdl);
}

void BM_SteadyRate_Bare(benchmark::State &state) {
  (void)the_daemon();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0x70000000u | static_cast<uint32_t>(getpid());
  local.nl_groups = KALVOR_NL_EVENT_GROUPS;
  const int size = 8 << 20;  // the library's
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    state.SkipWithError("cannot open the receiving socket");
    return;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    uint8_t buf[2048];
    while (!stop.load(std::memory_order_acquire)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 32) {
        uint32_t link = 0;
        std::memcpy(&link, buf + 16 + 8 + 4, sizeof link);
        count_delivery(link);
      }
    }
  });
  find_steady_rate(state);
  stop.store(true, std::memory_order_release);
  poke_port(local.nl_pid);
  receiver.join();
  close(fd);
}
BENCHMARK(BM_SteadyRate_Library)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SteadyRate_Bare)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

}  // namespace
