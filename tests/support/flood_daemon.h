// SPDX-License-Identifier: Apache-2.0
// A daemon of the tests: a process of its own that multicasts event messages.
#ifndef KALVOR_TEST_FLOOD_DAEMON_H
#define KALVOR_TEST_FLOOD_DAEMON_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"

namespace hostsafety {

// The daemon: a process of its own that multicasts event messages to the
// event group, one every `pause` (none: as fast as it can), until destroyed.
class flood_daemon {
 public:
  explicit flood_daemon(std::chrono::microseconds pause) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the parent ended before the line above
    util_log_mask = 0;
    log_to_file = 0;
    kalvor_nl_sk_info sk{};
    if (kalvor_nl_open_sock(&sk, 16 /* NETLINK_GENERIC */, 0) != 0) _exit(3);
    kalvor_nl_event_info ev{};
    ev.param_mask = KALVOR_EVT_PARAM_LINK;
    for (uint32_t n = 0;; ++n) {
      ev.event = 1 + n % 12;
      ev.link = n;
      char *block = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
      (void)kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len));
      std::free(block);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  ~flood_daemon() { (void)stop(); }
  // Kills the daemon; its wait status (killed by SIGKILL while it still ran,
  // or the exit of one that ended early), -1 when there was none.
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
