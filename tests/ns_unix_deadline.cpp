// SPDX-License-Identifier: Apache-2.0
// One deadline for the whole command call, connect included: a daemon
// whose queue of connections is full holds connect only for what is left of
// the time-out, a signal neither ends nor extends that wait, and the time
// connect took is not given to the wait for the reply again.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

std::atomic<int> alarms{0};
void on_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

sockaddr_un command_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
  return addr;
}

// A daemon on the command socket whose queue of connections is full: one
// connection waits in it, and nobody accepts until accept_after() is called.
class full_queue_daemon {
 public:
  full_queue_daemon() {
    const sockaddr_un addr = command_address();
    unlink(addr.sun_path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    filler_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_EQ(connect(filler_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    // The queue is full now: a connect that may not wait says so.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_EQ(connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(probe);
  }
  ~full_queue_daemon() {
    if (server_.joinable()) server_.join();
    close(filler_);
    close(listener_);
    unlink(command_address().sun_path);
  }
  full_queue_daemon(const full_queue_daemon &) = delete;
  full_queue_daemon &operator=(const full_queue_daemon &) = delete;

  // After `wait` it takes the queued connection, then the caller's, reads
  // its request and answers `answer_after` later with a ping reply.
  void accept_after(std::chrono::milliseconds wait, std::chrono::milliseconds answer_after) {
    // The signals are for the caller's thread.
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);
    server_ = std::thread([this, wait, answer_after] {
      std::this_thread::sleep_for(wait);
      const int queued = accept(listener_, nullptr, nullptr);
      const int conn = accept(listener_, nullptr, nullptr);
      char request[2048];
      (void)!read(conn, request, sizeof request);
      std::this_thread::sleep_for(answer_after);
      kalvor_nl_event_info ev{};
      ev.event = KALVOR_EVENT_PING_RESP;
      char *block = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) == 0) (void)!send(conn, block, len, MSG_NOSIGNAL);
      std::free(block);
      char rest;
      (void)!read(conn, &rest, 1);  // until the client has gone
      close(conn);
      close(queued);
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::thread server_;
};

// SIGALRM every 10 ms while it lives, from an interval timer, the handler
// installed without SA_RESTART.
class alarm_every_10ms {
 public:
  alarm_every_10ms() {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_);
    const itimerval every{{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~alarm_every_10ms() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  alarm_every_10ms(const alarm_every_10ms &) = delete;
  alarm_every_10ms &operator=(const alarm_every_10ms &) = delete;

 private:
  struct sigaction old_ {};
};

enum class command { ping, user_cmd };

int call(command which, int32_t timeout_ms) {
  if (which == command::ping) return kalvor_client_send_ping_msg(timeout_ms);
  kalvor_cmd_data data{};
  kalvor_nl_event_info reply{};
  return kalvor_client_send_user_cmd(7, &data, &reply, timeout_ms);
}

class CommandDeadline : public ::testing::TestWithParam<command> {
 protected:
  void SetUp() override {
    fake::reset();
    util_log_mask = UTIL_LOG_MASK_ANDROID;
    alarms = 0;
  }
  void TearDown() override { util_log_mask = 0; }
};

// Signals during the wait for room in the queue: the call waits on until
// its time-out, through every one of them.
TEST_P(CommandDeadline, SignalsDoNotEndTheConnect) {
  full_queue_daemon daemon;
  int rc = 0;
  int during = 0;
  {
    alarm_every_10ms timer;
    const int before = alarms.load();
    rc = call(GetParam(), 300);
    during = alarms.load() - before;
  }
  EXPECT_EQ(rc, -1);
  // 300 ms at one signal per 10 ms; a connect that ends at the first
  // signal sees one.
  EXPECT_GE(during, 10) << "the call ended at a signal";
  EXPECT_FALSE(fake::contains(sink::android, "Unable to connect to UNIX socket - Interrupted system call"))
      << fake::android_transcript();
  EXPECT_TRUE(fake::contains(sink::android, std::string("Unable to connect to UNIX socket - ") + std::strerror(EAGAIN)))
      << fake::android_transcript();
}

// The daemon accepts 400 ms into a 600 ms call and answers 400 ms later:
// past the call's one deadline, however long connect waited.
TEST_P(CommandDeadline, ConnectTimeCountsAgainstTheTimeout) {
  full_queue_daemon daemon;
  daemon.accept_after(400ms, 400ms);
  int rc = 0;
  {
    alarm_every_10ms timer;
    rc = call(GetParam(), 600);
  }
  EXPECT_EQ(rc, -1) << "the answer came 800 ms after the daemon was ready, the time-out was 600 ms";
  EXPECT_TRUE(fake::contains(sink::android, "Successfully connected to UNIX socket")) << fake::android_transcript();
}

// Without a limit the same call gets its answer.
TEST_P(CommandDeadline, WithoutALimitTheAnswerComes) {
  full_queue_daemon daemon;
  daemon.accept_after(100ms, 100ms);
  alarm_every_10ms timer;
  EXPECT_EQ(call(GetParam(), -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, CommandDeadline, ::testing::Values(command::ping, command::user_cmd),
                         [](const auto &param_info) {
                           return param_info.param == command::ping ? "ping" : "user_cmd";
                         });

}  // namespace
