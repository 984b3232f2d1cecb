// SPDX-License-Identifier: Apache-2.0
// A registered process that forks, as a zygote-style parent does: every child
// can use the library on its own (its own socket, port and listener thread),
// and no fork, also one from inside a callback or kalvor_daemonize's, leaves a
// lock held by a thread the child does not have.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "fake_platform.h"
#include "flood_daemon.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_util.h"
#include "log_everything.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;
using hostsafety::ms_since;

namespace {

std::atomic<long> events{0};
std::atomic<int> callback_us{0};

void counting_cb(uint32_t, const kalvor_nl_event_info *, void *) {
  if (const int us = callback_us.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  events.fetch_add(1);
}

bool wait_events(long n, std::chrono::milliseconds limit) {
  return testutil::eventually([n] { return events.load() >= n; }, limit);
}

// Exit codes of a child.
enum child_result { kOk = 0, kRegisterFailed = 10, kNoEvent, kReleaseFailed, kWaitFailed, kTooSlow };

// What each child does: register, receive events for 300 ms, release, join.
// Every call must return within 2 s.
[[noreturn]] void child_main() {
  hostsafety::fresh_thread_ids_after_fork();
  alarm(30);  // a hang ends the child, and the parent sees a signal
  events = 0;
  uint32_t hdl = 0;
  auto start = hostsafety::clock::now();
  if (kalvor_client_register(counting_cb, nullptr, &hdl) != 0) _exit(kRegisterFailed);
  if (ms_since(start) > 2000) _exit(kTooSlow);
  const auto registered = hostsafety::clock::now();
  const bool got = wait_events(1, 10s);
  if (ms_since(registered) < 300) std::this_thread::sleep_until(registered + 300ms);
  start = hostsafety::clock::now();
  if (kalvor_client_release(hdl) != 0) _exit(kReleaseFailed);
  if (kalvor_client_thread_wait() != 0) _exit(kWaitFailed);
  if (ms_since(start) > 2000) _exit(kTooSlow);
  _exit(got ? kOk : kNoEvent);
}

class ClientFork : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    // The fake's records have a lock of their own that a fork can catch;
    // the library's file sink and its logging_mutex stay in the game.
    util_log_mask = 0;
    events = 0;
    callback_us = GetParam();
  }
};

TEST_P(ClientFork, SixtyChildrenOfARegisteredProcessEachReceiveEvents) {
  hostsafety::log_everything log;
  hostsafety::flood_daemon daemon(200us);
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &hdl), 0);
  ASSERT_TRUE(wait_events(5, 10s)) << "the parent must receive events before it forks";

  std::vector<pid_t> children;
  for (int i = 0; i < 60; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_main();
    children.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
  }
  int ok = 0;
  for (pid_t pid : children) {
    const int status = hostsafety::wait_child(pid, 60s);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == kOk)
        << "child " << pid << ": status " << status << " exit " << (status >= 0 ? WEXITSTATUS(status) : -1)
        << " signal " << (status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ok += status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == kOk;
  }
  EXPECT_EQ(ok, 60);

  // The parent's own listener went on all along.
  const long before = events.load();
  EXPECT_TRUE(wait_events(before + 5, 10s));
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(CallbackCost, ClientFork, ::testing::Values(0, 2000),
                         [](const auto &param_info) { return param_info.param == 0 ? "Instant" : "TwoMs"; });

std::atomic<pid_t> callback_child{0};

void forking_cb(uint32_t, const kalvor_nl_event_info *, void *) {
  events.fetch_add(1);
  if (callback_child.load() != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    hostsafety::fresh_thread_ids_after_fork();
    // Still inside the callback: the registry calls are refused, logging and
    // the command calls work.
    alarm(30);
    uint32_t hdl = 0;
    const int refused = kalvor_client_register(counting_cb, nullptr, &hdl);
    kalvor_log(KALVOR_LOG_ERROR, "child of a callback logs");
    const int no_daemon = kalvor_client_send_ping_msg(100);
    _exit(refused == -1 && no_daemon == -1 ? 0 : 1);
  }
  callback_child = pid;
}

TEST(ClientForkInCallback, NeitherSideDeadlocks) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;
  testutil::log_file_capture log(KALVOR_LOG_ERROR | KALVOR_LOG_HIGH);
  ASSERT_TRUE(log.ok());
  events = 0;
  callback_child = 0;
  hostsafety::flood_daemon daemon(500us);
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(forking_cb, nullptr, &hdl), 0);
  for (auto until = hostsafety::clock::now() + 10s; callback_child.load() == 0 && hostsafety::clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(callback_child.load(), 0);
  const int status = hostsafety::wait_child(callback_child.load(), 20s);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const long before = events.load();
  EXPECT_TRUE(wait_events(before + 5, 10s)) << "the parent's listener goes on after the fork";
  const auto start = hostsafety::clock::now();
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
  EXPECT_LT(ms_since(start), 2000);
  EXPECT_NE(log.text().find("child of a callback logs"), std::string::npos);
}

// kalvor_daemonize's fork in a registered process with events flowing and
// every log line going to the file: the daemon can register and receive.
TEST(ClientForkDaemonize, TheDaemonStartsAnEmptyClientOfItsOwn) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;
  int result_pipe[2];
  ASSERT_EQ(pipe(result_pipe), 0);
  hostsafety::flood_daemon daemon(200us);
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    hostsafety::fresh_thread_ids_after_fork();
    alarm(30);
    hostsafety::log_everything log;
    events = 0;
    uint32_t hdl = 0;
    if (kalvor_client_register(counting_cb, nullptr, &hdl) != 0 || !wait_events(5, 10s)) _exit(2);
    close(result_pipe[0]);
    kalvor_daemonize();  // the starter exits 0 here
    hostsafety::fresh_thread_ids_after_fork();
    alarm(30);
    events = 0;
    char verdict = 'r';
    if (kalvor_client_register(counting_cb, nullptr, &hdl) == 0) {
      verdict = wait_events(1, 10s) ? 'y' : 'n';
      if (kalvor_client_release(hdl) != 0 || kalvor_client_thread_wait() != 0) verdict = 'w';
    }
    (void)!write(result_pipe[1], &verdict, 1);
    _exit(0);
  }
  close(result_pipe[1]);
  const int status = hostsafety::wait_child(starter, 30s);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pollfd pfd{result_pipe[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "the daemon never answered";
  char verdict = 0;
  EXPECT_EQ(read(result_pipe[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');
  close(result_pipe[0]);
}

}  // namespace
