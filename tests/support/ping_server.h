// SPDX-License-Identifier: Apache-2.0
// A command-socket server for the tests: it answers each request with a ping
// reply, or closes the connection without one, one connection at a time. It uses none of the interposed
// calls, so an armed fault always hits the client under test.
#ifndef KALVOR_PING_SERVER_H
#define KALVOR_PING_SERVER_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "kalvor_config.h"
#include "unix_address.h"

namespace testutil {

class ping_server {
 public:
  explicit ping_server(bool answers = true) {
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_un addr = kalvor_tools::unix_address(KALVOR_CONNECT_SOCKET_PATH, len);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr *>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this, answers] {
      for (;;) {
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;  // shut down
        const timeval limit{5, 0};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t buf[2048];
        if (read(conn, buf, sizeof buf) > 0 && answers) {
          const uint8_t reply[8] = {0x08, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x00, 0x00};
          (void)sendto(conn, reply, sizeof reply, MSG_NOSIGNAL, nullptr, 0);
        }
        close(conn);
        ++closed_;
      }
    });
  }
  ~ping_server() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(fd_);
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
  // Waits until the server has closed n connections in all.
  bool closed(int n) const {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (closed_.load() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::atomic<int> closed_{0};
  std::thread thread_;
};

}  // namespace testutil

#endif
