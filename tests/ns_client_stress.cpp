// SPDX-License-Identifier: Apache-2.0
// Registrations, releases and waits from several threads at once while a
// daemon process multicasts events without pause: no deadlock (a watchdog
// ends the program), no crash, no report of the thread sanitizer, and no
// callback for a registration after its release returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// The daemon: a child process that multicasts event messages until killed.
pid_t start_daemon() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  util_log_mask = 0;
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0) != 0) _exit(3);
  kalvor_nl_event_info ev{};
  ev.param_mask = KALVOR_EVT_PARAM_LINK;
  for (uint32_t n = 0;; ++n) {
    ev.event = 1 + n % 12;
    ev.link = n;
    char *block = nullptr;
    uint32_t len = 0;
    if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
    if (kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len)) != 0) _exit(5);
    std::free(block);
    std::this_thread::sleep_for(50us);
  }
}

// One registration's user data.
struct token {
  std::atomic<bool> released{false};
};

std::atomic<long> callbacks{0};
std::atomic<long> late_callbacks{0};

void count_cb(uint32_t, const kalvor_nl_event_info *, void *data) {
  auto *t = static_cast<token *>(data);
  if (t->released.load(std::memory_order_acquire)) ++late_callbacks;
  ++callbacks;
}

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

TEST(ClientStress, RegisterReleaseAndWaitWhileEventsArrive) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;  // keep the recording fake from growing without bound
  const pid_t daemon = start_daemon();
  ASSERT_GT(daemon, 0);
  watchdog guard(120s);

  constexpr int kWorkers = 4;  // plus the waiter: five slots, never a sixth registration
  const auto run_until = std::chrono::steady_clock::now() + 3s;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> cycles{0};

  // Workers register and release at random short intervals, so that
  // registrations keep restarting a listener whose thread may still be
  // inside the receive routine.
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<token>> tokens;
    while (std::chrono::steady_clock::now() < run_until) {
      tokens.push_back(std::make_unique<token>());
      uint32_t hdl = 0;
      if (kalvor_client_register(count_cb, tokens.back().get(), &hdl) != 0) {
        ++failures;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
      if (kalvor_client_release(hdl) != 0) ++failures;
      tokens.back()->released.store(true, std::memory_order_release);
      ++cycles;
      if (rng() % 4 == 0) std::this_thread::yield();
    }
    // Callbacks may still be checking these tokens: keep them to the end.
    static std::mutex keep_mutex;
    static std::vector<std::unique_ptr<token>> kept;
    std::lock_guard<std::mutex> keep(keep_mutex);
    for (auto &t : tokens) kept.push_back(std::move(t));
  };

  // The waiter joins the listener thread again and again. It registers
  // first, so a listener thread is always there to be joined: only
  // registrations start threads, and a restart joins the old one and starts
  // a new one in one step.
  std::atomic<bool> waiter_done{false};
  std::atomic<long> waits{0};
  std::vector<std::unique_ptr<token>> waiter_tokens;
  std::thread waiter([&] {
    while (!stop) {
      waiter_tokens.push_back(std::make_unique<token>());
      uint32_t hdl = 0;
      if (kalvor_client_register(count_cb, waiter_tokens.back().get(), &hdl) != 0) {
        ++failures;
        break;
      }
      if (kalvor_client_thread_wait() != 0) ++failures;  // ends with some release
      ++waits;
      if (kalvor_client_release(hdl) != 0) ++failures;
      waiter_tokens.back()->released.store(true, std::memory_order_release);
    }
    waiter_done = true;
  });

  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker, 1234u + static_cast<unsigned>(i));
  for (auto &t : workers) t.join();
  stop = true;
  // The waiter may be joining a listener that nobody stops any more.
  while (!waiter_done) {
    EXPECT_EQ(kalvor_client_release(0xBEEF0004u), 0);
    std::this_thread::sleep_for(5ms);
  }
  waiter.join();

  // Leave nothing unjoined: one more start, stop and wait. This listener
  // lives until it has delivered an event: in the storm every release stops
  // the listener of all, and on a slow (emulated) machine none may have
  // lived long enough to call back.
  token last;
  uint32_t hdl = 0;
  const long seen = callbacks.load();
  ASSERT_EQ(kalvor_client_register(count_cb, &last, &hdl), 0);
  (void)testutil::eventually([seen] { return callbacks.load() > seen; }, 10s);
  EXPECT_GT(callbacks.load(), seen) << "the last listener delivered no event in 10 s";
  ASSERT_EQ(kalvor_client_release(hdl), 0);
  last.released = true;
  ASSERT_EQ(kalvor_client_thread_wait(), 0);

  kill(daemon, SIGKILL);
  int status = 0;
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the daemon stopped early with status " << WEXITSTATUS(status);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(late_callbacks.load(), 0) << "callbacks after their release returned";
  EXPECT_GT(cycles.load(), 100);
  EXPECT_GT(waits.load(), 10);
  std::printf("%ld register/release cycles, %ld waits, %ld callbacks\n", cycles.load(), waits.load(), callbacks.load());
}

}  // namespace
