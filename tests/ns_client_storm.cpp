// SPDX-License-Identifier: Apache-2.0
// Everything a host process does to the library at once: eight threads that
// register and release, forks whose children use the library, a SIGALRM
// every 100 us to 1 ms (a handler without SA_RESTART), pings, and a flood of
// events with a slow callback. Every call returns within its bound, no
// descriptor is left behind, and the sanitizers report nothing.
//
// KALVOR_STORM_SECONDS sets the duration (3 s by default; 60 for the full
// storm).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "child_wait.h"
#include "flood_daemon.h"
#include "fork_safety.h"
#include "log_everything.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "ping_server.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;
using hostsafety::ms_since;

namespace {

std::atomic<long> events{0};
std::atomic<long> alarms{0};

void slow_cb(uint32_t, const kalvor_nl_event_info *, void *) {
  const auto until = hostsafety::clock::now() + 200us;
  while (hostsafety::clock::now() < until) {
  }
  events.fetch_add(1, std::memory_order_relaxed);
}

void on_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

int storm_seconds() {
  const char *text = std::getenv("KALVOR_STORM_SECONDS");
  const int s = text != nullptr ? std::atoi(text) : 0;
  return s > 0 ? s : 3;
}

// How far the last forked child got, in memory it shares with the parent:
// what a child that hangs was doing. Children run one at a time.
enum class child_step : int { forked, registering, receiving, releasing, joining, done };
const char *child_step_name(child_step step) {
  static const char *const names[] = {"fork", "register", "receive", "release", "thread_wait", "exit"};
  return names[static_cast<int>(step)];
}
std::atomic<child_step> *const child_phase = [] {
  void *page =
      mmap(nullptr, sizeof(std::atomic<child_step>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? new std::atomic<child_step>() : new (page) std::atomic<child_step>();
}();

// The worst time of a kind of call, in ms.
struct worst {
  std::atomic<long> ms{0};
  void note(long t) {
    long seen = ms.load();
    while (t > seen && !ms.compare_exchange_weak(seen, t)) {
    }
  }
};

TEST(ClientStorm, EveryCallReturnsWithinItsBound) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;
  // Every interrupted wait logs an error line: the file grows past its
  // rotation size, which the scratch log survives.
  hostsafety::log_everything log(KALVOR_LOG_ERROR);
  const int fds_before = testutil::open_fd_count();
  const auto duration = std::chrono::seconds(storm_seconds());

  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_sa {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);

  worst registry;
  worst ping;
  std::atomic<int> failures{0};
  std::atomic<int> children{0};
  std::atomic<int> bad_children{0};
  std::atomic<bool> stop{false};
  hostsafety::fork_gate gate;
  {
    testutil::ping_server server(false);  // reads each request and hangs up
    hostsafety::flood_daemon daemon(20us);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand rng(static_cast<unsigned>(t) + 1);
        while (!stop.load()) {
          uint32_t hdl = 0;
          int rc = -1;
          {
            hostsafety::fork_gate::call in_call(gate);
            const long seen = events.load();
            const auto start = hostsafety::clock::now();
            rc = kalvor_client_register(slow_cb, nullptr, &hdl);
            registry.note(ms_since(start));
            // A listener thread it started is past its start once it has
            // called back; events flow every 20 us.
            const auto until = hostsafety::clock::now() + 200ms;
            while (gate.active() && rc == 0 && events.load() == seen && hostsafety::clock::now() < until) {
              std::this_thread::sleep_for(100us);
            }
          }
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          if (rc == 0) {
            hostsafety::fork_gate::call in_call(gate);
            const auto start = hostsafety::clock::now();
            if (kalvor_client_release(hdl) != 0) failures.fetch_add(1);
            registry.note(ms_since(start));
          }
        }
      });
    }
    // Pings against a daemon that hangs up, under the same signals.
    threads.emplace_back([&] {
      while (!stop.load()) {
        hostsafety::fork_gate::call in_call(gate);
        const auto start = hostsafety::clock::now();
        (void)kalvor_client_send_ping_msg(50);
        ping.note(ms_since(start));
      }
    });
    // Forks: each child registers, receives, releases and joins.
    threads.emplace_back([&] {
      while (!stop.load()) {
        child_phase->store(child_step::forked);
        const pid_t pid = gate.fork();
        if (pid == 0) {
          hostsafety::fresh_thread_ids_after_fork();
          alarm(30);
          events = 0;
          uint32_t hdl = 0;
          const auto start = hostsafety::clock::now();
          child_phase->store(child_step::registering);
          if (kalvor_client_register(slow_cb, nullptr, &hdl) != 0) _exit(2);
          child_phase->store(child_step::receiving);
          (void)testutil::eventually([] { return events.load() != 0; });
          if (events.load() == 0) _exit(3);
          child_phase->store(child_step::releasing);
          if (kalvor_client_release(hdl) != 0) _exit(4);
          child_phase->store(child_step::joining);
          if (kalvor_client_thread_wait() != 0) _exit(4);
          child_phase->store(child_step::done);
          _exit(ms_since(start) < 12000 ? 0 : 5);
        }
        if (pid < 0) {
          failures.fetch_add(1);
          continue;
        }
        children.fetch_add(1);
        const int status = hostsafety::wait_child(pid, 30s);
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          bad_children.fetch_add(1);
          std::fprintf(stderr, "child %d (last step %s): %s %d\n", static_cast<int>(pid),
                       child_step_name(child_phase->load()),
                       status < 0          ? "killed after 30 s"
                       : WIFEXITED(status) ? "exit"
                                           : "signal",
                       status < 0          ? 0
                       : WIFEXITED(status) ? WEXITSTATUS(status)
                                           : WTERMSIG(status));
        }
        std::this_thread::sleep_for(20ms);
      }
    });

    // The signals: the interval changes between 100 us and 1 ms.
    const auto start = hostsafety::clock::now();
    std::minstd_rand rng(99);
    while (hostsafety::clock::now() - start < duration) {
      const long us = 100 + static_cast<long>(rng() % 901);
      const itimerval every{{0, us}, {0, us}};
      setitimer(ITIMER_REAL, &every, nullptr);
      std::this_thread::sleep_for(200ms);
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    stop = true;
    for (auto &t : threads) t.join();
  }
  sigaction(SIGALRM, &old_sa, nullptr);
  std::printf("storm %d s: %ld events, %ld signals, %d children, worst registry call %ld ms, worst ping %ld ms\n",
              storm_seconds(), events.load(), alarms.load(), children.load(), registry.ms.load(), ping.ms.load());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_children.load(), 0);
  EXPECT_GT(children.load(), 0);
  EXPECT_GT(alarms.load(), 100);
  EXPECT_LT(registry.ms.load(), 2000);
  EXPECT_LT(ping.ms.load(), 50 + 500);
  // A last cycle receives events and leaves exactly one listener thread to
  // join. (During the storm every release stops the listener for all eight
  // threads, so on a slow machine the parent itself may have seen none.)
  uint32_t hdl = 0;
  const long seen = events.load();
  ASSERT_EQ(kalvor_client_register(slow_cb, nullptr, &hdl), 0);
  {
    hostsafety::flood_daemon daemon(100us);
    (void)testutil::eventually([seen] { return events.load() != seen; });
  }
  EXPECT_GT(events.load(), seen);
  ASSERT_EQ(kalvor_client_release(hdl), 0);
  ASSERT_EQ(kalvor_client_thread_wait(), 0);
  EXPECT_EQ(testutil::open_fd_count(), fds_before);
}

}  // namespace
