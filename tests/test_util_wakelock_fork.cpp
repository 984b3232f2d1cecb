// SPDX-License-Identifier: Apache-2.0
// Wake locks across fork: a daemon that forks while another of its threads
// takes and releases the wake lock gives the child a free wake-lock mutex,
// no reference and no timer of its own: the child's first acquire and
// release work at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_wait.h"
#include "fake_platform.h"
#include "fork_safety.h"
#include "kalvor_log.h"
#include "kalvor_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;

namespace {

TEST(WakeLockFork, AChildTakesTheWakeLockWhileTheParentLoops) {
  fake::reset();
  util_log_mask = 0;
  hostsafety::fork_gate gate;
  std::atomic<bool> stop{false};
  std::atomic<long> pairs{0};
  std::thread looper([&] {
    while (!stop.load()) {
      hostsafety::fork_gate::call in(gate);
      kalvor_util_wakelock_acquire();
      kalvor_util_wakelock_release();
      pairs.fetch_add(1);
    }
  });
  while (pairs.load() < 100) std::this_thread::yield();
  constexpr int kChildren = 100;
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = gate.fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      hostsafety::fresh_thread_ids_after_fork();
      kalvor_util_wakelock_acquire();
      kalvor_util_wakelock_release();
      // A reference the parent held is not the child's: one more release
      // finds none.
      kalvor_util_wakelock_release();
      _exit(0);
    }
    const int status = hostsafety::wait_child(pid, 20s);
    if (status == -1) {
      if (++hung == 3) break;  // enough to tell; each hang costs its whole wait
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  looper.join();
  std::printf("%d of %d children hung in their first wake-lock call, %d failed\n", hung, kChildren, failed);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
