// SPDX-License-Identifier: Apache-2.0
// CPU time of the receiving process per delivered event: a client with one
// callback, fed full-size events (the 656-byte block, all fields) at 20,000
// per second for 3 seconds by a sender in another process, beside a bare
// receiver fed the same datagrams the same way: one thread blocked in recv,
// the hand-written walk of bench_fixed_walk.h and the same callback. The
// client runs once for each event path (KALVOR_EVENT_PATH): on the generic
// and the NETLINK_USERSOCK group the sender multicasts the datagram with
// sendto; for the event socket it serves the socket
// (kalvor_nl_event_server_start) and sends with kalvor_nl_send_msg. The bare
// receiver is on a generic-netlink group of its own.
// A round measures getrusage(RUSAGE_SELF) user + system time across the
// sending; the time reported (manual time) is that CPU time divided by the
// events delivered. The two sides run three rounds each, interleaved, and
// the table takes the best round of each. A round with an event lost fails.
//
// The multicast groups must be this program's own, so it runs itself again
// under tests/run_isolated.sh unless KALVOR_BENCH_ISOLATED is set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_fixed_walk.h"
#include "bench_isolate.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_platform.h"

namespace {

__attribute__((constructor)) void run_isolated(int argc, char **argv, char **) {
  util_log_mask = 0;
  log_to_file = 0;
  kalvor_bench::reexec_isolated(argc, argv, "bench_cpu_per_event");
  // A sender that failed has closed its pipe: the write then fails instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
}

constexpr int kRate = 20000;  // events per second
constexpr int kSeconds = 3;
constexpr int kEvents = kRate * kSeconds;
constexpr uint32_t kBareGroup = KALVOR_NL_EVENT_GROUPS >> 1;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The full event: every optional field.
std::vector<uint8_t> full_datagram() {
  kalvor_nl_event_info ev{};
  ev.event = 3;
  ev.param_mask = 0x03ff;
  ev.link = 1;
  ev.addr_info.cache_info.cstamp = 1;
  std::memcpy(ev.dev_name, "rmnet_data0", 11);
  ev.mtu = 1400;
  char *block = nullptr;
  uint32_t len = 0;
  if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) return {};
  std::vector<uint8_t> dg(16 + len);
  nlmsghdr hdr{};
  hdr.nlmsg_len = static_cast<uint32_t>(dg.size());
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  std::memcpy(dg.data(), &hdr, sizeof hdr);
  std::memcpy(dg.data() + 16, block, len);
  std::free(block);
  return dg;
}

// How the sender reaches the receiver.
enum class feed {
  generic,   // sendto the group on NETLINK_GENERIC
  usersock,  // sendto the group on NETLINK_USERSOCK
  socket,    // the event server of the sending process, through kalvor_nl_send_msg
};

// The sender: writes a byte on ready once it can send, then sends one
// datagram for each 'p' it reads on go (a probe, which the receiver waits
// for), and on 'g' sends kEvents datagrams, one at each 1/kRate-second tick of
// CLOCK_MONOTONIC, and exits. One event per tick, not bursts, so that each
// event wakes the receiver: the cost that a client pays per event, not one
// shared by a burst.
pid_t start_sender(feed how, uint32_t group, int &go, int &ready) {
  const std::vector<uint8_t> dg = full_datagram();
  int fds[2];
  int up[2];
  if (dg.empty() || pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid != 0) {
    close(fds[0]);
    close(up[1]);
    go = fds[1];
    ready = up[0];
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_TIMERSLACK, 1UL);  // ticks of 50 µs, not of the default slack
  close(fds[1]);
  close(up[0]);
  const int protocol = how == feed::usersock ? NETLINK_USERSOCK : NETLINK_GENERIC;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) _exit(2);
#ifdef KALVOR_EVENT_PATH_SOCKET
  // Here, in the child: a forked child does not inherit a server.
  if (how == feed::socket && kalvor_nl_event_server_start() != 0) _exit(4);
#endif
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = group;
  auto send_one = [&] {
    if (how == feed::socket) {
      return kalvor_nl_send_msg(fd, 0, dg.data() + 16, static_cast<uint16_t>(dg.size() - 16)) == 0;
    }
    // NETLINK_USERSOCK has no kernel socket for the unicast half of a send
    // to port 0: ECONNREFUSED comes after the group has had the datagram.
    return sendto(fd, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0 ||
           (how == feed::usersock && errno == ECONNREFUSED);
  };
  const char up_byte = 'R';
  if (write(up[1], &up_byte, 1) != 1) _exit(2);
  close(up[1]);
  char byte = 0;
  while (read(fds[0], &byte, 1) == 1 && byte == 'p') {
    if (!send_one()) _exit(3);
  }
  if (byte != 'g') _exit(2);
  timespec tick{};
  clock_gettime(CLOCK_MONOTONIC, &tick);
  for (int sent = 0; sent < kEvents; ++sent) {
    if (!send_one()) _exit(3);
    tick.tv_nsec += 1000000000 / kRate;
    if (tick.tv_nsec >= 1000000000) {
      tick.tv_nsec -= 1000000000;
      ++tick.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR) {
    }
  }
  _exit(0);
}

// The callback both sides call: counts the event and reads a field, as a
// client would.
std::atomic<uint32_t> delivered{0};
std::atomic<uint32_t> mtu_seen{0};

void count_cb(uint32_t, const kalvor_nl_event_info *info, void *) {
  mtu_seen.store(info->mtu, std::memory_order_relaxed);
  delivered.fetch_add(1, std::memory_order_relaxed);
}

// The receiver is ready when an event it was sent arrives (a message that
// goes out before the event server has taken a connection is lost to that
// connection). A probe each 10 ms, for a second at most.
bool probe_until_delivered(int go) {
  for (int i = 0; i < 100; ++i) {
    const char probe = 'p';
    if (write(go, &probe, 1) != 1) return false;
    for (int j = 0; j < 10 && delivered.load() == 0; ++j) usleep(1000);
    if (delivered.load() != 0) return true;
  }
  return false;
}

// Runs one round: starts the sender, lets it send, waits for it and for the
// last event, and reports CPU time per event; false when an event was lost.
template <typename StartReceiver, typename StopReceiver>
void run_round(benchmark::State &state, feed how, uint32_t group, StartReceiver &&start, StopReceiver &&stop) {
  int go = -1;
  int ready = -1;
  const pid_t sender = start_sender(how, group, go, ready);
  if (sender < 0) {
    state.SkipWithError("cannot start the sender");
    return;
  }
  // A sender that fails exits, and the read ends with nothing.
  char up = 0;
  const bool sender_ready = read(ready, &up, 1) == 1 && up == 'R';
  close(ready);
  delivered.store(0);
  const bool receiving = sender_ready && start();
  if (!receiving || !probe_until_delivered(go)) {
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    close(go);
    if (receiving) stop();
    state.SkipWithError(!sender_ready ? "cannot start the sender (or its event server)"
                        : receiving   ? "the receiver got no probe event within a second"
                                      : "cannot start the receiver");
    return;
  }
  delivered.store(0);
  const double cpu_before = cpu_seconds();
  const char byte = 'g';
  const bool started = write(go, &byte, 1) == 1;
  close(go);
  int status = 0;
  waitpid(sender, &status, 0);
  // The last datagrams are in flight for microseconds: wait up to 2 s.
  for (int i = 0; i < 2000 && delivered.load() < static_cast<uint32_t>(kEvents); ++i) usleep(1000);
  const double cpu = cpu_seconds() - cpu_before;
  const uint32_t got = delivered.load();
  stop();
  if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError("the sender failed");
  } else if (got != static_cast<uint32_t>(kEvents) || mtu_seen.load() != 1400) {
    state.SkipWithError("events were lost or decoded wrong");
  } else {
    state.SetIterationTime(cpu / got);
    state.counters["events"] = got;
  }
}

// The client on the path how (KALVOR_EVENT_PATH, read when the listener
// starts). A library without the event channel (an older tree, built with
// these programs for a before/after run) has the generic group alone.
void BM_CpuPerEvent(benchmark::State &state, feed how) {
  static const char *const names[] = {"generic", "usersock", "socket"};
  const char *name = names[static_cast<int>(how)];
  for (auto _ : state) {
    uint32_t hdl = 0;
    setenv("KALVOR_EVENT_PATH", name, 1);
    run_round(
        state, how, KALVOR_NL_EVENT_GROUPS,
        [&] {
          if (kalvor_client_register(count_cb, nullptr, &hdl) != 0) return false;
#ifdef KALVOR_EVENT_PATH_SOCKET
          if (std::strcmp(kalvor_nl_event_path_name(kalvor_client_event_path()), name) == 0) return true;
          kalvor_client_release(hdl);
          kalvor_client_thread_wait();
          return false;
#else
          return how == feed::generic;
#endif
        },
        [&] {
          kalvor_client_release(hdl);
          kalvor_client_thread_wait();
        });
    unsetenv("KALVOR_EVENT_PATH");
  }
}

// How the bare receiving thread waits for a datagram.
enum class bare_wait {
  recv,             // blocked in recv: the baseline
  select_recvmmsg,  // select on the socket and an eventfd, then recvmmsg of 32 slots without waiting
  poll_recv,        // poll on the socket and an eventfd, then one recv without waiting
};

// Decodes a datagram with the hand-written walk and hands the event to the callback.
void bare_deliver(const uint8_t *buf, ssize_t n, kalvor_nl_decoded_msg &msg) {
  if (n <= 0) return;
  std::memset(&msg, 0, sizeof msg);
  kalvor_bench::fixed_walk_datagram(buf, static_cast<size_t>(n), msg);
  if ((msg.param_mask & KALVOR_NL_PARAM_EVENT) != 0) count_cb(msg.event_info.event, &msg.event_info, nullptr);
}

void bare_round(benchmark::State &state, bare_wait mode) {
  int fd = -1;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stopping{false};
  std::thread receiver;
  run_round(
      state, feed::generic, kBareGroup,
      [&] {
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = 0x70000000u | static_cast<uint32_t>(getpid());
        local.nl_groups = kBareGroup;
        const timeval second{1, 0};
        if (wake < 0 || fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) != 0) {
          return false;
        }
        receiver = std::thread([&] {
          auto *msg = static_cast<kalvor_nl_decoded_msg *>(std::malloc(sizeof(kalvor_nl_decoded_msg)));
          constexpr unsigned kSlots = 32;
          static uint8_t bufs[kSlots][8192];
          mmsghdr hdrs[kSlots];
          iovec iovs[kSlots];
          while (!stopping.load(std::memory_order_relaxed)) {
            if (mode == bare_wait::recv) {
              // The time-out of a second lets the thread see stopping.
              bare_deliver(bufs[0], recv(fd, bufs[0], sizeof bufs[0], 0), *msg);
              continue;
            }
            if (mode == bare_wait::poll_recv) {
              pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
              if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) continue;
              bare_deliver(bufs[0], recv(fd, bufs[0], sizeof bufs[0], MSG_DONTWAIT), *msg);
              continue;
            }
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(fd, &ready);
            FD_SET(wake, &ready);
            if (select((fd > wake ? fd : wake) + 1, &ready, nullptr, nullptr, nullptr) <= 0 || FD_ISSET(wake, &ready)) {
              continue;
            }
            for (unsigned i = 0; i < kSlots; ++i) {
              iovs[i] = {bufs[i], sizeof bufs[i]};
              hdrs[i] = {};
              hdrs[i].msg_hdr.msg_iov = &iovs[i];
              hdrs[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = recvmmsg(fd, hdrs, kSlots, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; ++i) bare_deliver(bufs[i], hdrs[i].msg_len, *msg);
          }
          std::free(msg);
        });
        return true;
      },
      [&] {
        stopping.store(true);
        const uint64_t one = 1;
        (void)write(wake, &one, sizeof one);
        if (receiver.joinable()) receiver.join();
        if (fd >= 0) close(fd);
      });
  if (wake >= 0) close(wake);
}

// One thread blocked in recv, the hand-written walk, the same callback.
void BM_CpuPerEvent_Baseline(benchmark::State &state) {
  for (auto _ : state) bare_round(state, bare_wait::recv);
}

// Two bare waits of a listener that also watches a wake-up descriptor, to
// show what the wait itself costs per event (no baseline: reported apart).
void BM_CpuPerEventBareSelectRecvmmsg(benchmark::State &state) {
  for (auto _ : state) bare_round(state, bare_wait::select_recvmmsg);
}
void BM_CpuPerEventBarePollRecv(benchmark::State &state) {
  for (auto _ : state) bare_round(state, bare_wait::poll_recv);
}

BENCHMARK_CAPTURE(BM_CpuPerEvent, generic, feed::generic)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
#ifdef KALVOR_EVENT_PATH_SOCKET
BENCHMARK_CAPTURE(BM_CpuPerEvent, usersock, feed::usersock)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CpuPerEvent, socket, feed::socket)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_CpuPerEvent_Baseline)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CpuPerEventBareSelectRecvmmsg)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CpuPerEventBarePollRecv)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace
