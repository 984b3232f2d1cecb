// SPDX-License-Identifier: Apache-2.0
// A flood of signals is no flood of log lines: an interrupted wait is no
// error. The listener's interrupted poll and the command calls' interrupted
// reply wait are reported at most once a second, each later line with the
// count since the last, the texts kept.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

#include "elapsed.h"
#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "test_util.h"

using fake::sink;

namespace {

std::atomic<long> handled{0};
void on_signal(int) { handled.fetch_add(1); }

void quiet_cb(uint32_t, const kalvor_nl_event_info *, void *) {}

// The one thread of this process besides the caller: the listener.
pid_t other_thread() {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t found = -1;
  DIR *dir = opendir("/proc/self/task");
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid != self) found = tid;
  }
  closedir(dir);
  return found;
}

// The lines that contain text, and the counts they report (1 for a line
// without one).
struct report_lines {
  long lines = 0;
  long counted = 0;
};
report_lines reports(const std::string &text) {
  report_lines r;
  for (const auto &l : fake::android_lines()) {
    const size_t at = l.text.find(text);
    if (at == std::string::npos) continue;
    r.lines += 1;
    const size_t paren = l.text.find(" (", at + text.size());
    r.counted += paren == std::string::npos ? 1 : std::atol(l.text.c_str() + paren + 2);
  }
  return r;
}

TEST(SignalFlood, TheListenerReportsInterruptedWaitsOnceASecond) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = UTIL_LOG_MASK_ANDROID;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(quiet_cb, nullptr, &hdl), 0);
  const pid_t listener = other_thread();
  ASSERT_GT(listener, 0);
  const auto start = hostsafety::clock::now();
  constexpr long kSignals = 3000;
  for (long i = 0; i < kSignals; ++i) {
    const long before = handled.load();
    syscall(SYS_tgkill, getpid(), listener, SIGUSR1);
    while (handled.load() == before) std::this_thread::yield();
  }
  const long seconds = hostsafety::ms_since(start) / 1000;
  ASSERT_EQ(kalvor_client_release(hdl), 0);
  ASSERT_EQ(kalvor_client_thread_wait(), 0);
  sigaction(SIGUSR1, &old, nullptr);
  util_log_mask = 0;
  const std::string text = "select returned with errno=[" + std::to_string(EINTR) + "," + std::strerror(EINTR) + "]";
  const report_lines r = reports(text);
  std::printf("%ld signals in about %ld s: %ld lines reporting %ld interrupted waits\n", kSignals, seconds, r.lines,
              r.counted);
  EXPECT_GE(r.lines, 1);
  EXPECT_LE(r.lines, seconds + 2);
  EXPECT_LE(r.counted, kSignals);
  EXPECT_FALSE(fake::contains(sink::android, "Error on read callback")) << "a signal is no error";
}

std::atomic<long> alarms{0};
void on_alarm(int) { alarms.fetch_add(1); }

TEST(SignalFlood, ACommandCallReportsInterruptedWaitsOnceASecond) {
  fake::reset();
  util_log_mask = UTIL_LOG_MASK_ANDROID;
  // A daemon that takes the connection and never answers.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
  unlink(addr.sun_path);
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  const itimerval every{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  const auto start = hostsafety::clock::now();
  const long before = alarms.load();
  EXPECT_EQ(kalvor_client_send_ping_msg(1500), -1);
  const long during = alarms.load() - before;
  const long seconds = hostsafety::ms_since(start) / 1000;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  close(server);
  unlink(addr.sun_path);
  util_log_mask = 0;
  const report_lines again = reports(std::string("Polling UNIX socket again - ") + std::strerror(EINTR));
  std::printf("%ld signals in about %ld s: %ld lines reporting %ld interrupted waits\n", during, seconds, again.lines,
              again.counted);
  ASSERT_GE(during, 100) << "the signals came";
  EXPECT_GE(again.lines, 1);
  EXPECT_LE(again.lines, seconds + 2);
  EXPECT_LE(again.counted, during);
  EXPECT_FALSE(fake::contains(sink::android, "Error occurred while polling UNIX socket - Interrupted system call"))
      << "a signal is no error";
}

}  // namespace
