// SPDX-License-Identifier: Apache-2.0
// Everything a host process does to the library at once, while a daemon
// process floods the event group and the callback is slow: threads that
// register and release at random, a thread that joins the listener again and
// again, forks whose children use the library, a SIGALRM every 100 us to
// 1 ms (a handler without SA_RESTART), and pings against a daemon that hangs
// up. No deadlock (a watchdog ends the program), no crash, no report of the
// sanitizers, no callback for a registration after its release returned,
// every call returns within its bound, and no descriptor is left behind.
//
// Under the address sanitizer the storm has no forks: this toolchain's
// sanitizer takes none of its allocator's locks around a fork, and here
// every thread of the parent allocates at any time (the listener's thread
// starts, the tokens, the log), so a child inherits one of those locks held
// and its listener thread never starts. The other builds fork.
//
// KALVOR_STORM_SECONDS sets the duration (3 s by default; 60 for the full
// storm).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "fake_platform.h"
#include "flood_daemon.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "log_everything.h"
#include "ping_server.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;
using hostsafety::ms_since;

namespace {

// One registration's user data; nullptr for registrations nobody releases
// while events still come.
struct token {
  std::atomic<bool> released{false};
};

std::atomic<long> callbacks{0};
std::atomic<long> late_callbacks{0};
std::atomic<long> alarms{0};

// Slow, so that releases and joins meet a listener inside a callback.
void slow_cb(uint32_t, const kalvor_nl_event_info *, void *data) {
  auto *t = static_cast<token *>(data);
  if (t != nullptr && t->released.load(std::memory_order_acquire)) ++late_callbacks;
  const auto until = hostsafety::clock::now() + 200us;
  while (hostsafety::clock::now() < until) {
  }
  callbacks.fetch_add(1, std::memory_order_relaxed);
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

// Ends the program when the test does not finish in time: a deadlock.
class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "stress test still running after %lld s: deadlock\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A forked child registers, receives, releases and joins: its exit status
// says which step failed.
[[noreturn]] void child_cycle() {
  hostsafety::fresh_thread_ids_after_fork();
  alarm(30);
  callbacks = 0;
  uint32_t hdl = 0;
  const auto start = hostsafety::clock::now();
  child_phase->store(child_step::registering);
  if (kalvor_client_register(slow_cb, nullptr, &hdl) != 0) _exit(2);
  child_phase->store(child_step::receiving);
  (void)testutil::eventually([] { return callbacks.load() != 0; });
  if (callbacks.load() == 0) _exit(3);
  child_phase->store(child_step::releasing);
  if (kalvor_client_release(hdl) != 0) _exit(4);
  child_phase->store(child_step::joining);
  if (kalvor_client_thread_wait() != 0) _exit(4);
  child_phase->store(child_step::done);
  _exit(ms_since(start) < 12000 ? 0 : 5);
}

TEST(ClientStress, EveryCallReturnsWithinItsBoundUnderThreadsSignalsAndForks) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;  // keep the recording fake from growing without bound
  // Every interrupted wait logs an error line: the file grows past its
  // rotation size, which the scratch log survives.
  hostsafety::log_everything log(KALVOR_LOG_ERROR);
  const int fds_before = testutil::open_fd_count();
  const auto duration = std::chrono::seconds(storm_seconds());
  watchdog guard(120s + duration);

  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_sa {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);

  constexpr int kWorkers = 4;  // plus the waiter: five slots, never a sixth registration
  worst registry;
  worst ping;
  std::atomic<int> failures{0};
  std::atomic<long> cycles{0};
  std::atomic<long> waits{0};
  std::atomic<int> children{0};
  std::atomic<int> bad_children{0};
  std::atomic<bool> stop{false};
  // See the opening comment.
  const bool forks = !hostsafety::kAddressSanitizer;
  // Callbacks may still be checking the tokens: they are kept to the end.
  std::mutex keep_mutex;
  std::vector<std::unique_ptr<token>> kept;
  auto new_token = [&] {
    const std::lock_guard<std::mutex> keep(keep_mutex);
    kept.push_back(std::make_unique<token>());
    return kept.back().get();
  };
  auto timed_register = [&](token *t, uint32_t &hdl) {
    const auto start = hostsafety::clock::now();
    const int rc = kalvor_client_register(slow_cb, t, &hdl);
    registry.note(ms_since(start));
    return rc;
  };
  auto timed_release = [&](token *t, uint32_t hdl) {
    const auto start = hostsafety::clock::now();
    if (kalvor_client_release(hdl) != 0) failures.fetch_add(1);
    registry.note(ms_since(start));
    t->released.store(true, std::memory_order_release);
  };
  {
    testutil::ping_server server(false);  // reads each request and hangs up
    hostsafety::flood_daemon daemon(20us);
    std::vector<std::thread> threads;
    // Workers register and release at random short intervals, so that
    // registrations keep restarting a listener whose thread may still be
    // inside the receive routine.
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&, i] {
        std::mt19937 rng(1234u + static_cast<unsigned>(i));
        while (!stop.load()) {
          token *t = new_token();
          uint32_t hdl = 0;
          if (timed_register(t, hdl) != 0) {
            failures.fetch_add(1);
            continue;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
          timed_release(t, hdl);
          ++cycles;
          if (rng() % 4 == 0) std::this_thread::yield();
        }
      });
    }
    // The waiter joins the listener thread again and again. It registers
    // first, so a listener thread is always there to be joined: only
    // registrations start threads, and a restart joins the old one and
    // starts a new one in one step.
    std::atomic<bool> waiter_done{false};
    std::thread waiter([&] {
      while (!stop.load()) {
        token *t = new_token();
        uint32_t hdl = 0;
        if (timed_register(t, hdl) != 0) {
          failures.fetch_add(1);
          break;
        }
        if (kalvor_client_thread_wait() != 0) failures.fetch_add(1);  // ends with some release
        ++waits;
        timed_release(t, hdl);
      }
      waiter_done = true;
    });
    // Pings against a daemon that hangs up, under the same signals.
    threads.emplace_back([&] {
      while (!stop.load()) {
        const auto start = hostsafety::clock::now();
        (void)kalvor_client_send_ping_msg(50);
        ping.note(ms_since(start));
      }
    });
    // Forks: each child registers, receives, releases and joins.
    auto fork_children = [&] {
      while (!stop.load()) {
        child_phase->store(child_step::forked);
        const pid_t pid = fork();
        if (pid == 0) child_cycle();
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
    };
    if (forks) threads.emplace_back(fork_children);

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
    // The waiter may be joining a listener that nobody stops any more.
    while (!waiter_done) {
      EXPECT_EQ(kalvor_client_release(0xBEEF0004u), 0);
      std::this_thread::sleep_for(5ms);
    }
    waiter.join();

    // Leave nothing unjoined: one more start, stop and wait. This listener
    // lives until it has delivered an event: in the storm every release
    // stops the listener of all, and on a slow (emulated) machine none may
    // have lived long enough to call back.
    token last;
    uint32_t hdl = 0;
    const long seen = callbacks.load();
    ASSERT_EQ(kalvor_client_register(slow_cb, &last, &hdl), 0);
    (void)testutil::eventually([seen] { return callbacks.load() > seen; }, 10s);
    EXPECT_GT(callbacks.load(), seen) << "the last listener delivered no event in 10 s";
    ASSERT_EQ(kalvor_client_release(hdl), 0);
    last.released = true;
    ASSERT_EQ(kalvor_client_thread_wait(), 0);

    const int status = daemon.stop();
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status))
        << "the daemon stopped early with status " << (status == -1 ? -1 : WEXITSTATUS(status));
  }
  sigaction(SIGALRM, &old_sa, nullptr);
  std::printf(
      "%d s: %ld register/release cycles, %ld waits, %ld callbacks, %ld signals, %d children, worst registry call "
      "%ld ms, worst ping %ld ms\n",
      storm_seconds(), cycles.load(), waits.load(), callbacks.load(), alarms.load(), children.load(),
      registry.ms.load(), ping.ms.load());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(late_callbacks.load(), 0) << "callbacks after their release returned";
  EXPECT_EQ(bad_children.load(), 0);
  if (forks) {
    EXPECT_GT(children.load(), 0);
  }
  EXPECT_GT(cycles.load(), 100);
  EXPECT_GT(waits.load(), 10);
  EXPECT_LT(registry.ms.load(), 2000);
  EXPECT_LT(ping.ms.load(), 50 + 500);
  EXPECT_EQ(testutil::open_fd_count(), fds_before);
}

}  // namespace
