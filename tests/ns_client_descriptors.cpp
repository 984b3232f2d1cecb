// SPDX-License-Identifier: Apache-2.0
// A large service holds more than a thousand descriptors before it
// registers: a descriptor above the select range is served by the listener
// record, and the client, whose event socket lies there too, still receives
// its events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "flood_daemon.h"
#include "kalvor_client.h"
#include "kalvor_netlink.h"
#include "listener_record.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

std::atomic<long> events{0};
void counting_cb(uint32_t, const kalvor_nl_event_info *, void *) { events.fetch_add(1); }

using testutil::joined;
using testutil::record_cb;
using testutil::served;
using testutil::served_fd;

// The listener record alone: a pipe numbered above every descriptor held is
// watched (max_fd follows it) and served once per byte.
void expect_listener_serves_high_descriptor(int above) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const int high = fcntl(p[0], F_DUPFD_CLOEXEC, above);
  ASSERT_GE(high, above);
  close(p[0]);
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, high, record_cb), 0);
  EXPECT_EQ(info.max_fd, high);
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  testutil::expected_fd = high;
  ASSERT_EQ(write(p[1], "x", 1), 1);
  (void)testutil::eventually([] { return served.load() != 0; });
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(served_fd.load(), high);
  kalvor_nl_sk_info sk{};
  sk.fd = high;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  ASSERT_TRUE(joined(info.thread));
  close(p[1]);
}

TEST(ClientDescriptors, AProcessHolding1100DescriptorsIsServedAboveTheSelectRange) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit more = saved;
  more.rlim_cur = std::max<rlim_t>(more.rlim_cur, std::min<rlim_t>(more.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
  if (more.rlim_cur < 1200) GTEST_SKIP() << "the descriptor limit stays below 1200";
  std::vector<int> held;
  while (held.size() < 1100) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  ASSERT_GE(held.back(), 1100);
  expect_listener_serves_high_descriptor(held.back() + 64);
  if (HasFatalFailure()) return;

  hostsafety::flood_daemon daemon(1000us);
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &hdl), 0);
  // The event socket is the netlink socket above the descriptors held.
  int event_socket = -1;
  for (int fd = held.back() + 1; fd < held.back() + 64; ++fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK) event_socket = fd;
  }
  EXPECT_GT(event_socket, 1100) << "the event socket must lie above the select range";
  (void)testutil::eventually([] { return events.load() >= 10; });
  EXPECT_GE(events.load(), 10);
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
