// SPDX-License-Identifier: Apache-2.0
// kalvor-simd run by a test: event lines from a pipe, answers on the command
// socket, stopped with SIGTERM so that it removes its socket before the next
// test.
#ifndef KALVOR_TEST_SIMD_DAEMON_H
#define KALVOR_TEST_SIMD_DAEMON_H

#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "kalvor_client.h"
#include "kalvor_config.h"
#include "tool_runner.h"

namespace tools {

class simd_daemon {
 public:
  explicit simd_daemon(std::vector<std::string> options = {}) : proc_(argv(std::move(options))) {}
  ~simd_daemon() {
    proc_.signal(SIGTERM);
    proc_.finish(kStopMs);
  }
  simd_daemon(const simd_daemon &) = delete;
  simd_daemon &operator=(const simd_daemon &) = delete;
  // Waits for the daemon's socket file (for a daemon too slow to ping).
  bool listening() {
    for (int i = 0; i < 250; ++i) {
      if (access(KALVOR_CONNECT_SOCKET_PATH, F_OK) == 0) return true;
      usleep(20000);
    }
    return false;
  }
  // Polls with the library's own ping until the daemon answers.
  bool ready() {
    for (int i = 0; i < 250; ++i) {
      if (kalvor_client_send_ping_msg(200) == 0) return true;
      usleep(20000);
    }
    return false;
  }
  bool send(const std::string &lines) { return proc_.write_stdin(lines); }
  child &proc() { return proc_; }

 private:
  static constexpr int kStopMs = 10000;
  static std::vector<std::string> argv(std::vector<std::string> options) {
    options.insert(options.begin(), simd());
    return options;
  }
  child proc_;
};

}  // namespace tools

#endif  // KALVOR_TEST_SIMD_DAEMON_H
