// SPDX-License-Identifier: Apache-2.0
// Events named by their device, sent as the daemon sends them: the tests
// tell them apart by the name on the listener's side.
#ifndef KALVOR_TEST_DAEMON_SENDER_H
#define KALVOR_TEST_DAEMON_SENDER_H

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kalvor_client.h"
#include "kalvor_netlink.h"
#include "test_util.h"

namespace testutil {

// Event 1 for the device name (cut to a device name's length).
inline kalvor_nl_event_info named_event(const std::string &name) {
  kalvor_nl_event_info ev{};
  ev.event = 1;
  ev.param_mask = KALVOR_EVT_PARAM_DEV_NAME;
  std::strncpy(ev.dev_name, name.c_str(), sizeof ev.dev_name - 1);
  return ev;
}

// The name an event carries: its device name, "?" without one.
inline std::string event_name(const kalvor_nl_event_info &info) {
  return (info.param_mask & KALVOR_EVT_PARAM_DEV_NAME) != 0
             ? std::string(info.dev_name, strnlen(info.dev_name, sizeof info.dev_name))
             : "?";
}

// Sends as the daemon does: kalvor_nl_send_msg to port 0 of a NETLINK_GENERIC
// socket, which also reaches the usersock group and, where this process
// serves the event socket, its clients.
class daemon_sender {
 public:
  daemon_sender() : fd_(open_event_sender()) {}
  ~daemon_sender() {
    if (fd_ >= 0) close(fd_);
  }
  daemon_sender(const daemon_sender &) = delete;
  daemon_sender &operator=(const daemon_sender &) = delete;
  [[nodiscard]] bool send(const std::string &name) const {
    const std::vector<uint8_t> block = event_block(named_event(name));
    return fd_ >= 0 && !block.empty() &&
           kalvor_nl_send_msg(fd_, 0, block.data(), static_cast<uint16_t>(block.size())) == 0;
  }

 private:
  int fd_;
};

}  // namespace testutil

#endif  // KALVOR_TEST_DAEMON_SENDER_H
