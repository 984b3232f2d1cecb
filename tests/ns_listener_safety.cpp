// SPDX-License-Identifier: Apache-2.0
// The listener record in a host that reuses descriptor numbers at once: a
// teardown closes only what it still owns, a failed start leaves the record stopped,
// and a pass that meets a teardown never calls a callback with a blanked
// descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_platform.h"
#include "kalvor_atomic.h"
#include "kalvor_netlink.h"
#include "listener_record.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using testutil::expected_fd;
using testutil::joined;
using testutil::record_cb;
using testutil::served;
using testutil::served_fd;
using testutil::wrong_fd_calls;

class ListenerSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    served = 0;
    served_fd = -1;
    wrong_fd_calls = 0;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
  }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
  rlimit saved_{};
};

// A descriptor number is reused as soon as it is closed: a second teardown
// of the same records must not close what now stands under that number.
TEST_F(ListenerSafety, ASecondTeardownClosesNothingOfSomeoneElse) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS, record_cb), 0);
  const int sock = sk.fd;
  ASSERT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  ASSERT_TRUE(joined(info.thread));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(p[0], sock) << "the pipe must take the socket's number";
  fake::reset();
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), -1);
  EXPECT_EQ(fake::texts(fake::sink::android), std::vector<std::string>{"cannot close nl routing sock\n"});
  EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "someone else's descriptor was closed";
  close(p[0]);
  close(p[1]);
}

// No descriptor left for the wake-up descriptor: start fails and the record
// does not claim to run.
TEST_F(ListenerSafety, AStartThatFailsLeavesTheRecordStopped) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, p[0], record_cb), 0);
  // The lowest free number becomes the limit: no new descriptor fits.
  const int lowest_free = fcntl(0, F_DUPFD, 0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none = saved_;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int rc = kalvor_nl_socklthrd_start(&info);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(kalvor::atomic_view<bool>(info.running).load());
  // And the record starts once descriptors are free again.
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  kalvor_nl_sk_info sk{};
  sk.fd = p[0];
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  ASSERT_TRUE(joined(info.thread));
  close(p[1]);
}

// Teardown while a pass serves the entry, again and again: each callback
// call gets the entry's real descriptor, never the blanked 0.
TEST_F(ListenerSafety, APassMeetingTeardownSeesTheWholeOldEntryOrTheBlankOne) {
  for (int cycle = 0; cycle < 3000; ++cycle) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], "xxxxxxxx", 8), 8);  // readable at every pass
    expected_fd = p[0];
    kalvor_socklthrd_fd_entry table[1];
    kalvor_socklthrd_info info{};
    ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
    ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, p[0], record_cb), 0);
    ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
    if (cycle % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(cycle % 40));
    kalvor_nl_sk_info sk{};
    sk.fd = p[0];
    ASSERT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
    ASSERT_TRUE(joined(info.thread));
    close(p[1]);
  }
  EXPECT_EQ(wrong_fd_calls.load(), 0);
  EXPECT_EQ(fake::count(fake::sink::android, "No function available"), 0) << fake::android_transcript();
}

}  // namespace
