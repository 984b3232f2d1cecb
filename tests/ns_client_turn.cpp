// SPDX-License-Identifier: Apache-2.0
// The listener's own turn at the client lock: threads that call the
// registry without pause (here eight registrations retried while the five
// slots are full) must not hold events off. The listener asks for the lock
// in line with them, so an event waits for the registry calls ahead of it,
// not for a moment when none is waiting. Counted in registry calls, not in
// time: each event must arrive before the callers have made a bounded
// number of calls since it was sent.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "test_util.h"

namespace {

std::atomic<long> delivered{0};
std::atomic<long> registry_calls{0};

void count_cb(uint32_t, const kalvor_nl_event_info *, void *) { delivered.fetch_add(1); }

// The daemon: a process that multicasts one event for each byte it reads.
class paced_daemon {
 public:
  paced_daemon() {
    int p[2];
    if (pipe(p) != 0) std::abort();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) {
      close(p[0]);
      fd_ = p[1];
      return;
    }
    close(p[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    util_log_mask = 0;
    kalvor_nl_sk_info sk{};
    if (kalvor_nl_open_sock(&sk, 16 /* NETLINK_GENERIC */, 0) != 0) _exit(3);
    kalvor_nl_event_info ev{};
    ev.param_mask = KALVOR_EVT_PARAM_LINK;
    ev.event = 1;
    char byte = 0;
    while (read(p[0], &byte, 1) == 1) {
      char *block = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
      (void)kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len));
      std::free(block);
    }
    _exit(0);
  }
  ~paced_daemon() {
    close(fd_);
    waitpid(pid_, nullptr, 0);
  }
  paced_daemon(const paced_daemon &) = delete;
  paced_daemon &operator=(const paced_daemon &) = delete;
  void send_one() const { ASSERT_EQ(write(fd_, "e", 1), 1); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(ClientTurn, EventsAreDeliveredWhileRegistryCallersKeepComing) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;
  paced_daemon daemon;
  std::vector<uint32_t> handles(5);
  for (uint32_t &hdl : handles) ASSERT_EQ(kalvor_client_register(count_cb, nullptr, &hdl), 0);
  // The listener is up: the first event arrives with nobody calling in.
  daemon.send_one();
  ASSERT_TRUE(testutil::eventually([] { return delivered.load() >= 5; }));

  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        uint32_t hdl = 0;
        if (kalvor_client_register(count_cb, nullptr, &hdl) != 0) refused.fetch_add(1);
        registry_calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (registry_calls.load() < 1000) sched_yield();
  // An event may wait for the calls that asked before the listener, at
  // most one per caller, and for those made while the listener wakes; a
  // listener that only gets in while no call waits misses the bound.
  constexpr long kCallBound = 100000;
  constexpr int kEvents = 50;
  int in_turn = 0;
  long worst_calls = 0;
  for (int e = 0; e < kEvents; ++e) {
    const long seen = delivered.load();
    const long calls_at_send = registry_calls.load();
    daemon.send_one();
    long calls = 0;
    while (delivered.load() == seen && (calls = registry_calls.load() - calls_at_send) <= kCallBound) sched_yield();
    if (delivered.load() > seen) {
      ++in_turn;
      worst_calls = std::max(worst_calls, registry_calls.load() - calls_at_send);
    }
    // The next event is sent once this one is in.
    if (!testutil::eventually([&] { return delivered.load() > seen; })) {
      ADD_FAILURE() << "event " << e << " was not delivered at all while the callers kept coming";
      break;
    }
  }
  stop = true;
  for (auto &t : callers) t.join();
  std::printf(
      "%d of %d events delivered within %ld registry calls of their send (worst %ld); %ld calls, %ld "
      "refused\n",
      in_turn, kEvents, kCallBound, worst_calls, registry_calls.load(), refused.load());
  EXPECT_EQ(refused.load(), registry_calls.load()) << "every slot stayed taken";
  EXPECT_GE(in_turn, kEvents - 2);
  for (const uint32_t hdl : handles) EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

}  // namespace
