// SPDX-License-Identifier: Apache-2.0
// A plugin host that unloads the library: dlopen, register, release or not,
// dlclose without waiting for the listener, many times, under a flood of
// events. The listener thread may still run after the dlclose, so the
// library's code must stay mapped; the host must never crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "child_wait.h"
#include "flood_daemon.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

struct unload_case {
  const char *mode;  // what the host does before each dlclose (see support/unload_host.cpp)
  const char *cycles;
  int runs;
};

class ClientUnload : public ::testing::TestWithParam<unload_case> {};

TEST_P(ClientUnload, TheHostNeverCrashes) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const unload_case &c = GetParam();
  hostsafety::flood_daemon daemon(0us);
  int crashed = 0;
  for (int run = 0; run < c.runs; ++run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const char *argv[] = {KALVOR_UNLOAD_HOST, KALVOR_LIBRARY_FILE, c.cycles, c.mode, nullptr};
      execv(KALVOR_UNLOAD_HOST, const_cast<char *const *>(argv));
      _exit(127);
    }
    const int status = hostsafety::wait_child(pid, 120s);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++crashed;
      ADD_FAILURE() << "run " << run << ": "
                    << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
  }
  std::printf("%d of %d host runs (%s, %s cycles each) failed\n", crashed, c.runs, c.mode, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientUnload,
                         ::testing::Values(unload_case{"release", "20", 20}, unload_case{"live", "1", 10}),
                         [](const auto &param_info) { return std::string(param_info.param.mode); });

}  // namespace
