// SPDX-License-Identifier: Apache-2.0
// Soak: a million events (KALVOR_SOAK_EVENTS overrides the number, for quick
// runs) from a daemon process through a client with five callbacks, while
// two threads keep pinging the same daemon. Every event reaches every
// callback in order, every ping is answered, and the heap in use, the
// resident memory and the open descriptors are the same at the end as after
// the first thousand events.
//
// The daemon is one forked process: a poll loop that answers pings on the
// command socket and multicasts the events in windows of 100 through the
// library, each window once the test has seen the previous one arrive. A
// window fits the kernel's default receive buffer, so nothing here depends
// on the listener's larger one, and a lost event would stop the soak.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KALVOR_SOAK_SANITIZED 1
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#define KALVOR_SOAK_SANITIZED 0
#endif

#if defined(__SANITIZE_ADDRESS__)
// asan keeps freed blocks in a quarantine of 256 MB, which fills over the
// first few hundred thousand events and would hide any growth behind it.
// The soak looks for growth, so its quarantine is small; the environment's
// ASAN_OPTIONS still win.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }
#endif

using namespace std::chrono_literals;

namespace {

constexpr int kCallbacks = 5;
constexpr uint32_t kWindow = 100;
constexpr uint64_t kCheckpoint = 1000;
constexpr int kPingers = 2;

uint64_t soak_events() {
  if (const char *text = std::getenv("KALVOR_SOAK_EVENTS")) {
    const unsigned long long n = std::strtoull(text, nullptr, 10);
    if (n >= kCheckpoint) return n;
  }
  return 1000000;
}

// ---- The daemon ------------------------------------------------------------------------------

struct window_order {
  uint32_t first_link;
  uint32_t count;
};

// A typical address event, numbered by its link.
kalvor_nl_event_info soak_event(uint32_t link) {
  kalvor_nl_event_info ev{};
  ev.event = 3;
  ev.param_mask = KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_FLOW_INFO | KALVOR_EVT_PARAM_ADDR_INFO |
                  KALVOR_EVT_PARAM_DEV_NAME | KALVOR_EVT_PARAM_MTU;
  ev.link = link;
  ev.flow_info.flow_id = link;
  const uint8_t addr[6] = {2, 0, 10, 0, 0, 5};
  std::memcpy(&ev.addr_info.addr, addr, sizeof addr);
  std::memcpy(ev.dev_name, "rmnet_data0", 11);
  ev.mtu = 1400;
  return ev;
}

[[noreturn]] void daemon_main(int listener, int orders) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  util_log_mask = 0;
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0) != 0) _exit(3);
  const uint8_t pong[8] = {0x08, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x00, 0x00};
  pollfd fds[2] = {{listener, POLLIN, 0}, {orders, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        const timeval limit{2, 0};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t request[2048];
        if (recv(conn, request, sizeof request, 0) > 0) (void)send(conn, pong, sizeof pong, MSG_NOSIGNAL);
        close(conn);
      }
    }
    if (fds[1].revents != 0) {
      window_order order{};
      if (read(orders, &order, sizeof order) != static_cast<ssize_t>(sizeof order)) _exit(0);
      for (uint32_t i = 0; i < order.count; ++i) {
        const kalvor_nl_event_info ev = soak_event(order.first_link + i);
        char *block = nullptr;
        uint32_t len = 0;
        if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
        if (kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len)) != 0) _exit(5);
        std::free(block);
      }
    }
  }
}

class daemon_process {
 public:
  daemon_process() {
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    int orders[2];
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0 ||
        pipe2(orders, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot start the daemon: " << std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(orders[1]);
      daemon_main(listener, orders[0]);
    }
    close(listener);
    close(orders[0]);
    orders_ = orders[1];
  }
  ~daemon_process() {
    close(orders_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
  bool send_window(uint32_t first_link, uint32_t count) const {
    const window_order order{first_link, count};
    return write(orders_, &order, sizeof order) == static_cast<ssize_t>(sizeof order);
  }

 private:
  pid_t pid_ = -1;
  int orders_ = -1;
};

// ---- The client --------------------------------------------------------------------------------

std::atomic<uint64_t> counts[kCallbacks];
uint32_t next_link = 0;  // the listener thread's only
std::atomic<bool> out_of_order{false};
std::mutex window_mutex;
std::condition_variable window_cv;

void soak_cb(uint32_t, const kalvor_nl_event_info *info, void *data) {
  const auto index = reinterpret_cast<uintptr_t>(data);
  if (index == 0) {
    if (info->link != next_link || info->flow_info.flow_id != info->link) out_of_order = true;
    next_link = info->link + 1;
  }
  const uint64_t count = counts[index].fetch_add(1, std::memory_order_acq_rel) + 1;
  if (index == kCallbacks - 1 && count % kWindow == 0) {
    std::lock_guard<std::mutex> guard(window_mutex);
    window_cv.notify_all();
  }
}

bool wait_delivered(uint64_t n) {
  std::unique_lock<std::mutex> lock(window_mutex);
  return window_cv.wait_for(lock, 30s, [n] { return counts[kCallbacks - 1].load(std::memory_order_acquire) >= n; });
}

// Threads that ping the daemon until stopped, and stand still while paused.
class pingers {
 public:
  pingers() {
    for (int i = 0; i < kPingers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~pingers() {
    stop_ = true;
    for (auto &t : threads_) t.join();
  }
  // Returns once no ping is under way; none starts until resume().
  void pause() {
    paused_ = true;
    while (in_flight_.load() != 0) std::this_thread::sleep_for(100us);
  }
  void resume() { paused_ = false; }
  uint64_t answered() const { return answered_.load(); }
  uint64_t failed() const { return failed_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      if (paused_.load()) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      ++in_flight_;
      if (paused_.load()) {
        --in_flight_;
        continue;
      }
      if (kalvor_client_send_ping_msg(5000) == 0) {
        ++answered_;
      } else {
        ++failed_;
      }
      --in_flight_;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> failed_{0};
  std::vector<std::thread> threads_;
};

// ---- Measuring ---------------------------------------------------------------------------------

struct usage {
  long heap;  // bytes in use by the allocator's count
  long rss;   // resident bytes
  int fds;
};

long resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}

usage measure() {
#if KALVOR_SOAK_SANITIZED
  const long heap = static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  const long heap = static_cast<long>(mallinfo2().uordblks);
#endif
  return {heap, resident_bytes(), testutil::open_fd_count()};
}

// Heap: every event and every ping allocates and frees the same blocks, so
// the count is flat once each thread's allocator caches hold their blocks
// (glibc counts cached blocks as in use; the sanitizers count exactly).
// 64 KiB is a few cached blocks of each size; one byte lost per event, or
// eight per ping, is more. Resident memory moves with heap pages that the
// allocator keeps or returns and, under asan, with its 16 MB quarantine.
constexpr long kHeapTolerance = 64 * 1024;
constexpr long kRssTolerance = KALVOR_SOAK_SANITIZED ? 32 * 1024 * 1024 : 8 * 1024 * 1024;

std::string mib(long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

TEST(Soak, MillionEventsFiveCallbacksAndPingsLeaveNothingBehind) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  util_log_mask = 0;  // the fake platform would keep every line
  const uint64_t total = soak_events();
  daemon_process daemon;  // forked before any thread of this process
  uint32_t hdl[kCallbacks];
  for (int i = 0; i < kCallbacks; ++i) {
    ASSERT_EQ(kalvor_client_register(soak_cb, reinterpret_cast<void *>(static_cast<uintptr_t>(i)), &hdl[i]), 0);
  }
  const auto started = std::chrono::steady_clock::now();
  usage at_checkpoint{};
  uint64_t pings_at_checkpoint = 0;
  {
    pingers ping;
    for (uint64_t sent = 0; sent < total;) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(kWindow, total - sent));
      ASSERT_TRUE(daemon.send_window(static_cast<uint32_t>(sent), count));
      sent += count;
      ASSERT_TRUE(wait_delivered(sent)) << counts[kCallbacks - 1].load() << " of " << sent << " delivered";
      if (sent == kCheckpoint) {
        ping.pause();
        at_checkpoint = measure();
        pings_at_checkpoint = ping.answered();
        ping.resume();
      }
    }
    ping.pause();
    const usage at_end = measure();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "soak: %llu events, %llu pings in %.1f s; after %llu events: heap %ld bytes, resident %s, %d fds "
        "(%llu pings); at the end: heap %ld bytes, resident %s, %d fds\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(ping.answered()), seconds,
        static_cast<unsigned long long>(kCheckpoint), at_checkpoint.heap, mib(at_checkpoint.rss).c_str(),
        at_checkpoint.fds, static_cast<unsigned long long>(pings_at_checkpoint), at_end.heap, mib(at_end.rss).c_str(),
        at_end.fds);
    std::fflush(stdout);

    EXPECT_EQ(at_end.fds, at_checkpoint.fds);
    EXPECT_LT(std::labs(at_end.heap - at_checkpoint.heap), kHeapTolerance)
        << mib(at_checkpoint.heap) << " then " << mib(at_end.heap);
    EXPECT_LT(at_end.rss - at_checkpoint.rss, kRssTolerance) << mib(at_checkpoint.rss) << " then " << mib(at_end.rss);
    EXPECT_EQ(ping.failed(), 0u);
    EXPECT_GT(ping.answered(), pings_at_checkpoint) << "the pings went on all along";
  }
  for (const auto &count : counts) EXPECT_EQ(count.load(), total);
  EXPECT_FALSE(out_of_order.load());
  EXPECT_EQ(next_link, static_cast<uint32_t>(total));
  for (uint32_t h : hdl) EXPECT_EQ(kalvor_client_release(h), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

}  // namespace
