// SPDX-License-Identifier: Apache-2.0
// A process whose very first registration meets a fork of another thread,
// as in a service that starts its worker processes while its main thread
// sets up the library: no child may inherit a lock of the library, or a
// one-time initialisation of it, half taken. Only the first call of a
// process sets these up, so each round is a process of its own: the test
// starts this program again, and the round runs before GoogleTest does.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "fake_platform.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;

namespace {

constexpr const char *kRoundVariable = "KALVOR_FIRST_FORK_ROUND";

void no_op_cb(uint32_t, const kalvor_nl_event_info *, void *) {}

// Exit statuses of a round.
enum round_result { kRoundOk = 0, kChildHung = 20, kChildFailed, kParentFailed };

// One round: a thread forks without pause while the main thread makes the
// process's first registration. Each child registers, releases and joins on
// its own; a child that has not ended 8 s after the last fork hangs.
[[noreturn]] void run_round() {
  util_log_mask = 0;
  std::atomic<bool> registered{false};
  std::atomic<int> forks{0};
  std::vector<pid_t> children;
  std::thread forker([&] {
    int after = 0;
    while (after < 5) {
      const pid_t pid = fork();
      if (pid == 0) {
        hostsafety::fresh_thread_ids_after_fork();
        signal(SIGALRM, SIG_DFL);
        alarm(10);
        uint32_t hdl = 0;
        if (kalvor_client_register(no_op_cb, nullptr, &hdl) != 0) _exit(2);
        if (kalvor_client_release(hdl) != 0) _exit(3);
        if (kalvor_client_thread_wait() != 0) _exit(4);
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
      forks.fetch_add(1);
      if (registered.load()) ++after;
    }
  });
  // Start while the forks are under way.
  while (forks.load() < 3) std::this_thread::sleep_for(100us);
  uint32_t hdl = 0;
  const bool ok = kalvor_client_register(no_op_cb, nullptr, &hdl) == 0;
  registered = true;
  forker.join();
  int hung = 0;
  int failed = 0;
  const auto deadline = hostsafety::clock::now() + 8s;
  for (const pid_t pid : children) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - hostsafety::clock::now());
    const int status = hostsafety::wait_child(pid, std::max(left, std::chrono::milliseconds(1)));
    if (status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)) {
      ++hung;
    } else if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  const bool released = ok && kalvor_client_release(hdl) == 0 && kalvor_client_thread_wait() == 0;
  std::fprintf(stderr, "round: %zu children, %d hung, %d failed\n", children.size(), hung, failed);
  _exit(hung > 0 ? kChildHung : failed > 0 ? kChildFailed : released ? kRoundOk : kParentFailed);
}

// A round runs in place of the tests when the variable is set.
[[maybe_unused]] const bool round_started = [] {
  if (std::getenv(kRoundVariable) != nullptr) run_round();
  return false;
}();

TEST(ClientFirstFork, NoChildInheritsTheFirstRegistrationHalfDone) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  if (hostsafety::kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer's allocator does not survive a fork from a thread inside it";
  }
  std::string self(4096, '\0');
  const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(len, 0);
  self.resize(static_cast<size_t>(len));
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kRoundVariable) + "=1");
  std::vector<char *> envp;
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char *argv[] = {self.data(), nullptr};
  constexpr int kRounds = 30;
  int hung_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const int status = hostsafety::wait_child(pid, 120s);
    ASSERT_GE(status, 0) << "round " << round << " did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kChildHung) ++hung_rounds;
    EXPECT_TRUE(WEXITSTATUS(status) == kRoundOk || WEXITSTATUS(status) == kChildHung)
        << "round " << round << " exit " << WEXITSTATUS(status);
  }
  EXPECT_EQ(hung_rounds, 0) << "rounds of " << kRounds << " with a child that hung";
}

}  // namespace
