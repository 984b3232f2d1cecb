// SPDX-License-Identifier: Apache-2.0
// A glibc host may pthread_cancel a thread of its own while that thread is
// inside a call of the library. The calls hold cancellation off for their
// span: a thread cancelled while it waits for the client lock, or while it
// waits for a reply, leaves nothing locked, and every later call works.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "child_wait.h"
#include "fake_platform.h"
#include "flood_daemon.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_util.h"
#include "log_everything.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;

namespace {

std::atomic<bool> hold_callback{false};
std::atomic<bool> in_callback{false};
std::atomic<long> delivered{0};

// Holds the client lock (the listener's pass) while asked to.
void holding_cb(uint32_t, const kalvor_nl_event_info *, void *) {
  in_callback = true;
  while (hold_callback.load()) sched_yield();
  in_callback = false;
  delivered.fetch_add(1);
}

void plain_cb(uint32_t, const kalvor_nl_event_info *, void *) {}

void *register_thread(void *) {
  uint32_t hdl = 0;
  (void)kalvor_client_register(plain_cb, nullptr, &hdl);
  return nullptr;
}

void *ping_thread(void *) {
  (void)kalvor_client_send_ping_msg(-1);
  return nullptr;
}

void *wakelock_thread(void *) {
  for (;;) {
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
    pthread_testcancel();
  }
  return nullptr;
}

// Runs body in a child of its own, so that a hang is seen and ended; the
// child's exit status, or -1 for a hang.
template <typename Body>
int in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    hostsafety::fresh_thread_ids_after_fork();
    _exit(body());
  }
  const int status = hostsafety::wait_child(pid, 60s);
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClientCancel, ACancelledRegistrationLeavesTheLockFree) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const int rc = in_child([] {
    util_log_mask = 0;
    hostsafety::flood_daemon daemon(std::chrono::microseconds(200));
    // Every line to a file: its writes are cancellation points too.
    hostsafety::log_everything log;
    uint32_t hdl = 0;
    hold_callback = true;
    if (kalvor_client_register(holding_cb, nullptr, &hdl) != 0) return 2;
    // The listener holds the lock in the callback; the registration waits.
    while (!in_callback.load()) sched_yield();
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, register_thread, nullptr) != 0) return 3;
    std::this_thread::sleep_for(50ms);  // into its wait; a cancel before it is acted on the same way
    pthread_cancel(waiter);
    hold_callback = false;
    void *result = nullptr;
    if (pthread_join(waiter, &result) != 0) return 4;
    // Cancellation is held off for the call: it returns, and the cancel
    // is acted on at the thread's next cancellation point after it.
    const long before = delivered.load();
    while (delivered.load() < before + 10) sched_yield();
    if (kalvor_client_release(hdl) != 0) return 5;
    if (kalvor_client_thread_wait() != 0) return 6;
    if (kalvor_client_register(plain_cb, nullptr, &hdl) != 0) return 7;
    if (kalvor_client_release(hdl) != 0) return 8;
    if (kalvor_client_thread_wait() != 0) return 9;
    return 0;
  });
  EXPECT_EQ(rc, 0) << (rc == -1 ? "a call hung after the cancel" : "a call failed");
}

TEST(ClientCancel, ACancelledPingAndWakeLockLeaveNothingLocked) {
  const int rc = in_child([] {
    util_log_mask = 0;
    hostsafety::log_everything log;
    // A daemon that accepts and never answers: the ping waits in poll.
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    unlink(addr.sun_path);
    if (bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(server, 8) != 0) return 2;
    pthread_t pinger;
    if (pthread_create(&pinger, nullptr, ping_thread, nullptr) != 0) return 3;
    const int conn = accept(server, nullptr, nullptr);
    std::this_thread::sleep_for(20ms);
    pthread_cancel(pinger);
    close(conn);  // the ping's wait ends; then the cancel ends the thread
    if (pthread_join(pinger, nullptr) != 0) return 4;
    // The wake lock: cancelled at any point of its loop, the mutex is free.
    pthread_t locker;
    if (pthread_create(&locker, nullptr, wakelock_thread, nullptr) != 0) return 5;
    std::this_thread::sleep_for(50ms);
    pthread_cancel(locker);
    if (pthread_join(locker, nullptr) != 0) return 6;
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
    kalvor_log(KALVOR_LOG_ERROR, "the log is free too\n");
    close(server);
    unlink(addr.sun_path);
    return 0;
  });
  EXPECT_EQ(rc, 0) << (rc == -1 ? "a call hung after the cancel" : "a call failed");
}

}  // namespace
