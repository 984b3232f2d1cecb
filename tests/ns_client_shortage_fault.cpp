// SPDX-License-Identifier: Apache-2.0
// A process near its limits: a registration that finds too few threads or
// descriptors fails with -1, says what was short with the error number,
// leaves nothing behind, and a later registration succeeds. Shortages are
// the host's, not faults of its code: they never end the process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "child_wait.h"
#include "fake_platform.h"
#include "fault_inject.h"
#include "flood_daemon.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

std::atomic<long> delivered{0};
void count_cb(uint32_t, const kalvor_nl_event_info *, void *) { delivered.fetch_add(1); }

std::string errno_text(int err) { return "errno=[" + std::to_string(err) + "," + std::strerror(err) + "]"; }

// A registration after the shortage works: it gets events, and its release
// and wait end it.
void expect_registration_works() {
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(count_cb, nullptr, &hdl), 0);
  const long before = delivered.load();
  EXPECT_TRUE(testutil::eventually([&] { return delivered.load() > before; }));
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

struct shortage {
  const char *name;
  fault::call fn;
  int err;
  int count;         // failing calls in a row
  const char *says;  // the line that names what was short, the error number after it
  bool paren_form;   // the event path's form "(N)text" instead of "errno=[N,text]"
};

class ClientShortage : public ::testing::TestWithParam<shortage> {};

TEST_P(ClientShortage, RegisterFailsUndoesAndTheNextOneWorks) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const shortage &s = GetParam();
  util_log_mask = 0;
  hostsafety::flood_daemon daemon(1000us);
  expect_registration_works();
  fake::reset();
  util_log_mask = UTIL_LOG_MASK_ANDROID;
  const int fds = testutil::open_fd_count();
  fault::reset();
  fault::fail_call(s.fn, s.err, 1, s.count);
  uint32_t hdl = 0xdead;
  EXPECT_EQ(kalvor_client_register(count_cb, nullptr, &hdl), -1);
  fault::reset();
  EXPECT_EQ(hdl, 0xdeadu) << "no handle for a failed registration";
  const std::string said =
      std::string(s.says) +
      (s.paren_form ? "(" + std::to_string(s.err) + ")" + std::strerror(s.err) : errno_text(s.err));
  EXPECT_TRUE(fake::contains(sink::android, said)) << said << "\n" << fake::android_transcript();
  EXPECT_EQ(kalvor_client_event_path(), KALVOR_EVENT_PATH_NONE);
  EXPECT_EQ(testutil::open_fd_count(), fds) << "nothing left open";
  util_log_mask = 0;
  // All five slots are free again, and the listener starts.
  uint32_t handles[5];
  for (uint32_t &h : handles) ASSERT_EQ(kalvor_client_register(count_cb, nullptr, &h), 0);
  for (const uint32_t h : handles) EXPECT_EQ(kalvor_client_release(h), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
  expect_registration_works();
}

INSTANTIATE_TEST_SUITE_P(Shortages, ClientShortage,
                         ::testing::Values(shortage{"threads", fault::call::pthread_create, EAGAIN, 1,
                                                    "short of a thread (pthread_create): ", false},
                                           shortage{"thread_memory", fault::call::pthread_create, ENOMEM, 1,
                                                    "short of a thread (pthread_create): ", false},
                                           shortage{"process_descriptors", fault::call::eventfd, EMFILE, 1,
                                                    "short of a descriptor for the wake-up eventfd: ", false},
                                           shortage{"system_descriptors", fault::call::eventfd, ENFILE, 1,
                                                    "short of a descriptor for the wake-up eventfd: ", false},
                                           shortage{"eventfd_memory", fault::call::eventfd, ENOMEM, 1,
                                                    "short of a descriptor for the wake-up eventfd: ", false},
                                           shortage{"socket", fault::call::socket, EMFILE, 1000,
                                                    "NETLINK_GENERIC socket: ", true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A real limit, no injection: the event socket takes the last descriptor
// the process may have, and the wake-up descriptor finds none.
TEST(ClientShortageLimit, OneDescriptorShortFailsTheRegistrationOnly) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  util_log_mask = 0;
  hostsafety::flood_daemon daemon(1000us);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int lowest_free = dup(0);
    close(lowest_free);
    struct rlimit original {};
    getrlimit(RLIMIT_NOFILE, &original);
    struct rlimit limit = original;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    uint32_t hdl = 0;
    if (kalvor_client_register(count_cb, nullptr, &hdl) != -1) _exit(3);
    if (dup(0) != lowest_free) _exit(4);  // the socket was closed again
    close(lowest_free);
    setrlimit(RLIMIT_NOFILE, &original);
    if (kalvor_client_register(count_cb, nullptr, &hdl) != 0) _exit(5);
    while (delivered.load() == 0) sched_yield();
    if (kalvor_client_release(hdl) != 0 || kalvor_client_thread_wait() != 0) _exit(6);
    _exit(0);
  }
  const int status = hostsafety::wait_child(pid, 60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "255 is the fatal stop";
}

}  // namespace
