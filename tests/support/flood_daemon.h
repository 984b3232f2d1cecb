// SPDX-License-Identifier: Apache-2.0
// A daemon of the tests: a process of its own that multicasts event messages.
#ifndef KALVOR_TEST_FLOOD_DAEMON_H
#define KALVOR_TEST_FLOOD_DAEMON_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace hostsafety {

// The daemon: the flood_daemon program (flood_daemon_main.cpp), which
// multicasts event messages to the event group, one every `pause` (none: as
// fast as it can), until destroyed. It is executed, not just forked: a
// forked copy of a test whose threads were inside the allocator at the fork
// inherits the allocator's locks held, and under the address sanitizer
// (which takes none of them around a fork) it then stopped sending for good
// at its first refill of a size class.
class flood_daemon {
 public:
  explicit flood_daemon(std::chrono::microseconds pause) {
    // Everything the child needs is made before the fork: between fork and
    // exec it calls only what is safe in a copy of a threaded process.
    char pause_arg[24];
    std::snprintf(pause_arg, sizeof pause_arg, "%lld", static_cast<long long>(pause.count()));
    char program[] = KALVOR_FLOOD_DAEMON;
    char *const argv[] = {program, pause_arg, nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the parent ended before the line above
    execv(program, argv);
    _exit(127);
  }
  ~flood_daemon() { (void)stop(); }
  // Kills the daemon; its wait status (killed by SIGKILL while it still ran,
  // or the exit of one that ended early: 127 when it could not be executed),
  // -1 when there was none.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGKILL);
    int status = 0;
    const pid_t got = waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 ? status : -1;
  }
  flood_daemon(const flood_daemon &) = delete;
  flood_daemon &operator=(const flood_daemon &) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace hostsafety

#endif  // KALVOR_TEST_FLOOD_DAEMON_H
