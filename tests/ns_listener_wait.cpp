// SPDX-License-Identifier: Apache-2.0
// The listener's wait, steered: this program defines poll itself, so the
// library's call lands here first and a test can act just before the wait
// begins (tear the listener down, reuse a descriptor) or make it return 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fake_platform.h"
#include "kalvor_netlink.h"
#include "listener_record.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

// The next call of poll runs this first; a result other than -2 is
// returned in place of waiting.
std::mutex hook_mutex;
std::function<int()> next_wait_hook;

void on_next_wait(std::function<int()> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  next_wait_hook = std::move(hook);
}

std::function<int()> take_hook() {
  std::lock_guard<std::mutex> lock(hook_mutex);
  std::function<int()> hook = std::move(next_wait_hook);
  next_wait_hook = nullptr;
  return hook;
}

}  // namespace

extern "C" int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  if (std::function<int()> hook = take_hook()) {
    const int rc = hook();
    if (rc != -2) return rc;
  }
  struct timespec ts {};
  ts.tv_sec = timeout / 1000;
  ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000;
  return ppoll(fds, nfds, timeout >= 0 ? &ts : nullptr, nullptr);
}

namespace {

// A two-party handshake: the listener, inside the hook, waits for the test
// thread to finish what it does between the listener's flag check and its wait.
struct handshake {
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;

  int listener_side() {
    std::unique_lock<std::mutex> lock(m);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
    return -2;
  }
  bool wait_arrival() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, [&] { return arrived; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

std::atomic<int> served{0};
int count_cb(int fd) {
  char c;
  [[maybe_unused]] ssize_t n = read(fd, &c, 1);
  ++served;
  return 0;
}

// Where this kernel lets a listener join the event group: no log line of a
// refused group gets into the records these tests expect empty.
uint32_t event_protocol() { return static_cast<uint32_t>(testutil::event_group_protocol()); }

using testutil::joined;

class ListenerWait : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    served = 0;
    fds_ = testutil::open_fd_count();
  }
  void TearDown() override {
    on_next_wait(nullptr);
    EXPECT_EQ(testutil::open_fd_count(), fds_);
  }
  int fds_ = 0;
};

// Teardown lands after the thread read its flag and before its wait: the wait
// finds the socket closed, and that ends the thread quietly, not the process.
TEST_F(ListenerWait, WaitBegunAfterTeardownEndsTheThread) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  handshake h;
  on_next_wait([&] { return h.listener_side(); });
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, event_protocol(), KALVOR_NL_EVENT_GROUPS, count_cb), 0);
  ASSERT_TRUE(h.wait_arrival());
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  h.release();
  ASSERT_TRUE(joined(info.thread));
  EXPECT_TRUE(fake::records().empty()) << fake::android_transcript();
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(info.wake_fd, -1);
}

// The same moment, but the closed socket's number is taken again before the
// wait: nothing fails, and the wake-up alone ends the thread.
TEST_F(ListenerWait, WaitOnAReusedNumberIsWokenAnyway) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  handshake h;
  on_next_wait([&] { return h.listener_side(); });
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, event_protocol(), KALVOR_NL_EVENT_GROUPS, count_cb), 0);
  const int sock = sk.fd;
  ASSERT_TRUE(h.wait_arrival());
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(p[0], sock) << "the pipe must take the socket's number";
  h.release();
  ASSERT_TRUE(joined(info.thread));
  EXPECT_TRUE(fake::records().empty()) << fake::android_transcript();
  EXPECT_EQ(served.load(), 0);
  close(p[0]);
  close(p[1]);
}

// A wait that returns with nothing ready, or fails because the kernel is
// short of memory for it (the host's shortage, not a fault), is logged once
// and waited again; what came meanwhile is served.
TEST_F(ListenerWait, AnEmptyOrShortOfMemoryWaitIsLoggedAndWaitedAgain) {
  const struct {
    const char *name;
    int result;  // of the one steered wait
    int err;     // its errno
    std::string line;
    int priority;
  } cases[] = {
      {"returns 0", 0, 0, "select returned with 0", ANDROID_LOG_INFO},
      {"ENOMEM", -1, ENOMEM,
       "select returned with errno=[12," + std::string(std::strerror(ENOMEM)) + "]; waiting again\n",
       ANDROID_LOG_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    served = 0;
    std::atomic<int> steered{0};
    on_next_wait([&c, &steered] {
      ++steered;
      errno = c.err;
      return c.result;
    });
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kalvor_socklthrd_fd_entry table[1];
    kalvor_socklthrd_info info{};
    ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
    ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, p[0], count_cb), 0);
    ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    (void)testutil::eventually([] { return served.load() != 0; });
    EXPECT_EQ(steered.load(), 1);
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(fake::count(sink::android, c.line), 1) << fake::android_transcript();
    for (const auto &r : fake::records()) {
      if (r.where == sink::android) {
        EXPECT_EQ(r.priority, c.priority) << r.text;
      }
    }
    kalvor_nl_sk_info sk{};
    sk.fd = p[0];
    EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
    ASSERT_TRUE(joined(info.thread));
    close(p[1]);
  }
}

// A failure other than an interruption or a shortage while the listener is
// meant to run.
TEST(ListenerWaitDeath, OtherFailuresWhileRunningAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        on_next_wait([] {
          errno = EINVAL;
          return -1;
        });
        int p[2];
        if (pipe(p) != 0) _exit(2);
        kalvor_socklthrd_fd_entry table[1];
        kalvor_socklthrd_info info{};
        kalvor_nl_socklthrd_init(&info, table, 1);
        kalvor_nl_socklthrd_addfd(&info, p[0], count_cb);
        kalvor_nl_socklthrd_start(&info);
        std::this_thread::sleep_for(20s);
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "kalvor_nl_socklthrd_main: select failed!");
}

}  // namespace
