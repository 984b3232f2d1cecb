// SPDX-License-Identifier: Apache-2.0
// Bursts of events from a daemon process, sent back to back: a burst of a
// thousand reaches a client with quick callbacks whole and in order, and a
// burst that overruns the receive buffer of a client whose callback is
// stuck is never lost silently: every overrun gets its line, with the count
// of overruns so far and the datagrams the kernel dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "test_util.h"

#if defined(__SANITIZE_THREAD__)
#define KALVOR_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KALVOR_UNDER_TSAN 1
#endif
#endif
#ifndef KALVOR_UNDER_TSAN
#define KALVOR_UNDER_TSAN 0
#endif

using fake::sink;
using namespace std::chrono_literals;

namespace {

// ---- The daemon ----------------------------------------------------------------------------

struct burst_order {
  uint32_t count;
  uint32_t first_link;
  uint32_t small;  // 1: an event with its link only
};

// Every optional field: the largest datagram a daemon sends, 672 bytes; or
// only the link, a 32-byte datagram.
kalvor_nl_event_info burst_event(uint32_t link, bool small) {
  kalvor_nl_event_info ev{};
  ev.event = 1;
  ev.param_mask = small ? KALVOR_EVT_PARAM_LINK : 0x03ff;
  ev.link = link;
  if (!small) {
    std::memcpy(ev.dev_name, "rmnet_data0", 11);
    ev.mtu = 1400;
  }
  return ev;
}

// A forked process that multicasts each ordered burst back to back through
// the library, encoding every event on the way, and reports when it is done.
class daemon_process {
 public:
  daemon_process() {
    int orders[2], done[2];
    if (pipe2(orders, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      util_log_mask = 0;
      kalvor_nl_sk_info sk{};
      if (kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0) != 0) _exit(3);
      for (burst_order order{}; read(orders[0], &order, sizeof order) == static_cast<ssize_t>(sizeof order);) {
        uint32_t sent = 0;
        for (uint32_t i = 0; i < order.count; ++i) {
          const kalvor_nl_event_info ev = burst_event(order.first_link + i, order.small != 0);
          char *block = nullptr;
          uint32_t len = 0;
          if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
          sent += kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len)) == 0 ? 1 : 0;
          std::free(block);
        }
        if (write(done[1], &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent)) break;
      }
      _exit(0);
    }
    close(orders[0]);
    close(done[1]);
    orders_ = orders[1];
    done_ = done[0];
  }
  ~daemon_process() {
    close(orders_);
    close(done_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends a burst and returns how many of its events went out.
  uint32_t burst(uint32_t count, uint32_t first_link, bool small = false) const {
    const burst_order order{count, first_link, small ? 1u : 0u};
    uint32_t sent = 0;
    if (write(orders_, &order, sizeof order) != static_cast<ssize_t>(sizeof order) ||
        read(done_, &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent)) {
      ADD_FAILURE() << "the daemon is gone";
    }
    return sent;
  }

 private:
  pid_t pid_ = -1;
  int orders_ = -1;
  int done_ = -1;
};

// ---- The client ----------------------------------------------------------------------------

constexpr int kCallbacks = 5;

struct callback_state {
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> next_link{0};  // the link the next event must carry
  std::atomic<bool> out_of_order{false};
};
callback_state seen[kCallbacks];

// Held while a test wants the listener stuck in its callback.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_closed = false;
std::atomic<bool> stuck{false};

void quick_cb(uint32_t, const kalvor_nl_event_info *info, void *data) {
  auto &state = *static_cast<callback_state *>(data);
  if (&state == &seen[0]) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    if (gate_closed) {
      stuck = true;
      gate_cv.wait(lock, [] { return !gate_closed; });
      stuck = false;
    }
  }
  // Lost events are allowed to skip links, never to come back or repeat.
  if (info->link < state.next_link.load()) state.out_of_order = true;
  state.next_link = info->link + 1;
  state.count.fetch_add(1, std::memory_order_release);
}

bool wait_for(const std::function<bool()> &done, std::chrono::seconds limit = 60s) {
  return testutil::eventually(done, limit);
}

// How many datagrams the kernel has dropped on a socket, or -1.
int64_t socket_drops(int fd) {
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0 || len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    return -1;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

// Waits until every callback has seen exactly count events (bounded; a log
// line between two callbacks can take long while the recording sink grows).
bool all_reach(uint32_t count) {
  return wait_for([count] {
    for (const auto &s : seen) {
      if (s.count.load() != count) return false;
    }
    return true;
  });
}

int rmem_max() {
  int value = 0;
  if (FILE *in = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(in, "%d", &value) != 1) value = 0;
    std::fclose(in);
  }
  return value;
}

// Whether this process may give a socket a receive buffer of this size:
// with CAP_NET_ADMIN always, without it up to net.core.rmem_max.
bool may_have_rcvbuf(int size) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  const bool forced = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
  if (fd >= 0) close(fd);
  return forced || rmem_max() >= size;
}

std::vector<std::string> lines_with(const std::string &part) {
  std::vector<std::string> out;
  for (const auto &text : fake::texts(sink::android)) {
    if (text.find(part) != std::string::npos) out.push_back(text);
  }
  return out;
}

class Burst : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    for (auto &s : seen) {
      s.count = 0;
      s.next_link = 0;
      s.out_of_order = false;
    }
    const std::set<int> before = testutil::netlink_fds();
    for (int i = 0; i < kCallbacks; ++i) ASSERT_EQ(kalvor_client_register(quick_cb, &seen[i], &hdl_[i]), 0);
    for (int fd : testutil::netlink_fds()) {
      if (before.count(fd) == 0) client_fd_ = fd;
    }
    ASSERT_GE(client_fd_, 0);
    socklen_t len = sizeof rcvbuf_;
    ASSERT_EQ(getsockopt(client_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, &len), 0);
  }
  // A test may skip after SetUp registered: release whatever was registered.
  void TearDown() override {
    bool registered = false;
    for (uint32_t hdl : hdl_) {
      if (hdl == 0) continue;
      registered = true;
      EXPECT_EQ(kalvor_client_release(hdl), 0);
    }
    if (registered) {
      EXPECT_EQ(kalvor_client_thread_wait(), 0);
    }
  }

  daemon_process daemon_;  // forked before the listener thread exists
  uint32_t hdl_[kCallbacks] = {};
  int client_fd_ = -1;
  int rcvbuf_ = 0;
};

TEST_F(Burst, AThousandBackToBackArriveWholeAndInOrder) {
  // The listener asks for 8 MiB, which the kernel reports doubled. Without
  // it a burst loses events whenever the listener falls behind.
  if (!may_have_rcvbuf(8 << 20)) {
    GTEST_SKIP() << "this process may not give a socket 8 MiB of receive buffer (that takes CAP_NET_ADMIN or "
                    "net.core.rmem_max of 8 MiB; it is "
                 << rmem_max() << ")";
  }
  EXPECT_GE(rcvbuf_, 2 * (8 << 20));
  constexpr uint32_t kEvents = 1000;
  ASSERT_EQ(daemon_.burst(kEvents, 0), kEvents);
  ASSERT_TRUE(wait_for([] { return seen[kCallbacks - 1].count.load() == kEvents; }, 20s))
      << seen[kCallbacks - 1].count.load() << " of " << kEvents << " arrived";
  for (const auto &s : seen) {
    EXPECT_EQ(s.count.load(), kEvents);
    EXPECT_FALSE(s.out_of_order.load());
    EXPECT_EQ(s.next_link.load(), kEvents);
  }
  EXPECT_TRUE(lines_with("overrun").empty());
  EXPECT_TRUE(lines_with("recvmsg failed").empty());
}

// Ten thousand back to back, small and full-size: more than the receive
// buffer holds at once, so the listener must keep up with the daemon.
TEST_F(Burst, TenThousandBackToBackArriveWholeAndInOrder) {
#if KALVOR_UNDER_TSAN
  GTEST_SKIP() << "under the thread sanitizer the listener runs many times slower than the daemon's sends, so a "
                  "burst of 10,000 overruns any buffer; the dev and asan suites run this";
#endif
  if (!may_have_rcvbuf(8 << 20)) {
    GTEST_SKIP() << "this process may not give a socket 8 MiB of receive buffer";
  }
  // Errors only, to a log file: a listener that records a dozen lines per
  // event cannot keep up with a daemon that sends as fast as it can.
  const testutil::log_file_capture log(KALVOR_LOG_ERROR);
  ASSERT_TRUE(log.ok());
  constexpr uint32_t kEvents = 10000;
  uint32_t first_link = 0;
  for (const bool small : {true, false, true, false}) {
    SCOPED_TRACE(small ? "small events" : "full-size events");
    const uint32_t target = first_link + kEvents;
    ASSERT_EQ(daemon_.burst(kEvents, first_link, small), kEvents);
    ASSERT_TRUE(wait_for([target] { return seen[kCallbacks - 1].count.load() == target; }, 60s))
        << seen[kCallbacks - 1].count.load() - first_link << " of " << kEvents << " arrived\n"
        << log.text();
    for (const auto &s : seen) {
      EXPECT_EQ(s.count.load(), target);
      EXPECT_FALSE(s.out_of_order.load());
      EXPECT_EQ(s.next_link.load(), target);
    }
    first_link = target;
  }
  const std::string errors = log.text();
  EXPECT_EQ(errors.find("overrun"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("recvmsg failed"), std::string::npos) << errors;
}

// The first callback holds the listener while the daemon sends far more
// than the buffer holds; once it lets go, the kernel reports the overrun.
TEST_F(Burst, AnOverrunIsLoggedWithItsCountAndItsDrops) {
  // A buffer of 1 MiB keeps the flood (and what the recording sink must
  // hold) small; the kernel doubles it.
  const int size = 1 << 20;
  ASSERT_EQ(setsockopt(client_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
  socklen_t len = sizeof rcvbuf_;
  ASSERT_EQ(getsockopt(client_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, &len), 0);
  // A full-size event takes more than 1 KiB of the buffer's bookkeeping.
  const uint32_t flood = static_cast<uint32_t>(rcvbuf_ / 256);
  uint32_t delivered = 0;
  uint32_t dropped = 0;
  uint32_t overruns = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint32_t first_link = static_cast<uint32_t>(round) * flood;
    {
      std::lock_guard<std::mutex> guard(gate_mutex);
      gate_closed = true;
    }
    // One event to get the listener stuck, then the flood.
    ASSERT_EQ(daemon_.burst(1, first_link), 1u);
    ASSERT_TRUE(wait_for([] { return stuck.load(); }));
    ASSERT_EQ(daemon_.burst(flood - 1, first_link + 1), flood - 1);
    {
      std::lock_guard<std::mutex> guard(gate_mutex);
      gate_closed = false;
    }
    // The daemon has sent everything, so the kernel's drop counter is final:
    // the rest of the flood is queued and will all be delivered.
    const int64_t kernel_drops = socket_drops(client_fd_);
    ASSERT_GE(kernel_drops, static_cast<int64_t>(dropped));
    const uint32_t total = delivered + flood - (static_cast<uint32_t>(kernel_drops) - dropped);
    gate_cv.notify_all();
    ASSERT_TRUE(all_reach(total)) << seen[0].count.load() << " of " << total;

    const auto overrun_lines = lines_with("Receive buffer overrun on fd ");
    ASSERT_EQ(overrun_lines.size(), static_cast<size_t>(round) + 1) << fake::android_transcript();
    unsigned fd = 0, count = 0, drops = 0;
    ASSERT_EQ(std::sscanf(overrun_lines.back().c_str(),
                          "Receive buffer overrun on fd %u, %u overruns so far: datagrams were lost (%u dropped on "
                          "this socket)",
                          &fd, &count, &drops),
              3)
        << overrun_lines.back();
    EXPECT_EQ(fd, static_cast<unsigned>(client_fd_));
    if (round == 0) {
      EXPECT_GE(count, 1u);
    } else {
      EXPECT_EQ(count, overruns + 1);
    }
    overruns = count;
    // What did not arrive is exactly what the kernel says it dropped, and the
    // line says so.
    EXPECT_GT(drops, dropped);
    EXPECT_EQ(drops, kernel_drops);
    delivered = total;
    dropped = drops;
    EXPECT_EQ(lines_with("Received nl_msg, recvmsg failed: (105)No buffer space available").size(),
              static_cast<size_t>(round) + 1);
    for (const auto &s : seen) {
      EXPECT_EQ(s.count.load(), total);
      EXPECT_FALSE(s.out_of_order.load());
    }
  }
  // And afterwards nothing is lost again.
  ASSERT_EQ(daemon_.burst(100, 2 * flood), 100u);
  EXPECT_TRUE(all_reach(delivered + 100)) << seen[0].count.load() << " of " << delivered + 100;
  EXPECT_EQ(socket_drops(client_fd_), static_cast<int64_t>(dropped));
  EXPECT_EQ(lines_with("Receive buffer overrun on fd ").size(), 2u);
}

}  // namespace
