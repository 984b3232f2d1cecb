// SPDX-License-Identifier: Apache-2.0
// A child forked while another thread registers and releases (listeners
// starting and ending all the while) starts with no descriptor of the
// library's: not the event socket, not the wake-up eventfd, also when the
// listener thread is closing them right at the fork.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "child_wait.h"
#include "fake_platform.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;

namespace {

void quiet_cb(uint32_t, const kalvor_nl_event_info *, void *) {}

// Descriptors of this process that are an eventfd or a netlink socket: the
// library's kinds (the test itself opens none of them).
int library_kind_descriptors() {
  int found = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = "";
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string what(target, static_cast<size_t>(n));
    if (what == "anon_inode:[eventfd]") ++found;
    if (what.rfind("socket:", 0) == 0) {
      // A netlink socket shows its protocol in /proc/self/net/netlink only
      // by inode; every socket of this child is the library's or inherited.
      ++found;
    }
  }
  closedir(dir);
  return found;
}

TEST(ClientForkDescriptors, AChildInheritsNoneWhileListenersRestart) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // The parent's listener threads allocate at any moment, and the child
  // starts a thread of its own.
  if (hostsafety::kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer's allocator does not survive a fork from a thread inside it";
  }
  fake::reset();
  util_log_mask = 0;
  const int own = library_kind_descriptors();
  ASSERT_EQ(own, 0) << "the test holds none of its own";
  std::atomic<bool> stop{false};
  std::thread cycler([&] {
    while (!stop.load()) {
      uint32_t hdl = 0;
      if (kalvor_client_register(quiet_cb, nullptr, &hdl) != 0) continue;
      (void)kalvor_client_release(hdl);
    }
  });
  constexpr int kChildren = 600;
  int leaked = 0;
  int failed = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      hostsafety::fresh_thread_ids_after_fork();
      const int inherited = library_kind_descriptors();
      uint32_t hdl = 0;
      if (kalvor_client_register(quiet_cb, nullptr, &hdl) != 0) _exit(100);
      if (kalvor_client_release(hdl) != 0 || kalvor_client_thread_wait() != 0) _exit(101);
      const int after = library_kind_descriptors();
      _exit(inherited != 0 ? 1 : after != 0 ? 2 : 0);
    }
    const int status = hostsafety::wait_child(pid, 30s);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 2)) {
      ++leaked;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  cycler.join();
  (void)kalvor_client_thread_wait();
  std::printf("%d of %d children held a descriptor of the library's, %d failed otherwise\n", leaked, kChildren, failed);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
