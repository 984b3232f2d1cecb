// SPDX-License-Identifier: Apache-2.0
// Registry calls under a flood of events with a slow callback: a
// registration or release waits for at most one notification pass, however
// fast the events come, and no wait of the library depends on the wall clock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "elapsed.h"
#include "fake_platform.h"
#include "flood_daemon.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

using namespace std::chrono_literals;
using hostsafety::ms_since;

namespace {

// Added to every CLOCK_REALTIME reading while set: the wall clock as read just
// before it is stepped back.
std::atomic<long> realtime_ahead_s{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
  using real_fn = int (*)(clockid_t, struct timespec *);
  static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int rc = real(id, ts);
  if (rc == 0 && id == CLOCK_REALTIME) ts->tv_sec += realtime_ahead_s.load(std::memory_order_relaxed);
  return rc;
}

namespace {

std::atomic<long> events{0};
std::atomic<long> cost_us{0};

void costly_cb(uint32_t, const kalvor_nl_event_info *, void *) {
  // Busy, as a callback that works is: a sleeping one would give the
  // processor away and hide nothing, but short sleeps overshoot.
  const auto until = hostsafety::clock::now() + std::chrono::microseconds(cost_us.load());
  while (hostsafety::clock::now() < until) {
  }
  events.fetch_add(1);
}

bool wait_events(long n) {
  return testutil::eventually([n] { return events.load() >= n; }, 10s);
}

class ClientFairness : public ::testing::TestWithParam<long> {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    util_log_mask = 0;
    events = 0;
  }
};

TEST_P(ClientFairness, RegisterAndReleaseWaitForOnePassAtMost) {
  cost_us = GetParam();
  hostsafety::flood_daemon daemon(0us);
  // One pass calls both callbacks once; the bound of the issue is 100 ms
  // plus that.
  const long bound_ms = 100 + 2 * GetParam() / 1000 + 1;
  long worst_register = 0;
  long worst_release = 0;
  for (int cycle = 0; cycle < 10; ++cycle) {
    uint32_t first = 0;
    ASSERT_EQ(kalvor_client_register(costly_cb, nullptr, &first), 0);
    ASSERT_TRUE(wait_events(events.load() + 20)) << "the flood must keep the listener busy";
    uint32_t second = 0;
    auto start = hostsafety::clock::now();
    ASSERT_EQ(kalvor_client_register(costly_cb, nullptr, &second), 0);
    worst_register = std::max(worst_register, ms_since(start));
    ASSERT_TRUE(wait_events(events.load() + 5));
    start = hostsafety::clock::now();
    ASSERT_EQ(kalvor_client_release(second), 0);
    worst_release = std::max(worst_release, ms_since(start));
    ASSERT_EQ(kalvor_client_thread_wait(), 0);
    ASSERT_EQ(kalvor_client_release(first), 0);
  }
  std::printf("callback %ld us: worst register %ld ms, worst release %ld ms\n", GetParam(), worst_register,
              worst_release);
  EXPECT_LE(worst_register, bound_ms);
  EXPECT_LE(worst_release, bound_ms);
}

INSTANTIATE_TEST_SUITE_P(CallbackCost, ClientFairness, ::testing::Values(1000L, 100L, 20L),
                         [](const auto &param_info) { return std::to_string(param_info.param) + "us"; });

// A release that holds the client lock while the listener waits for it,
// with the wall clock read far ahead (a step back right after the read): the
// release still waits for one pass only.
TEST(ClientClock, AWallClockStepDelaysNoRelease) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;
  events = 0;
  cost_us = 50;
  hostsafety::flood_daemon daemon(0us);
  realtime_ahead_s = 20;
  long worst = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    uint32_t hdl = 0;
    auto start = hostsafety::clock::now();
    ASSERT_EQ(kalvor_client_register(costly_cb, nullptr, &hdl), 0);
    worst = std::max(worst, ms_since(start));
    ASSERT_TRUE(wait_events(events.load() + 3));
    start = hostsafety::clock::now();
    ASSERT_EQ(kalvor_client_release(hdl), 0);
    ASSERT_EQ(kalvor_client_thread_wait(), 0);
    worst = std::max(worst, ms_since(start));
    ASSERT_LT(worst, 1000) << "cycle " << cycle;
  }
  realtime_ahead_s = 0;
  std::printf("worst register or release and join: %ld ms\n", worst);
}

}  // namespace
