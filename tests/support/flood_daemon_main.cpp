// SPDX-License-Identifier: Apache-2.0
// The flood daemon of flood_daemon.h: multicasts event messages to the event
// group, one every PAUSE_US microseconds (0: as fast as it can), until
// killed. Usage: flood_daemon PAUSE_US. A program of its own, so that it
// starts from a fresh process image and not from a copy of a test whose
// other threads may hold locks of the C library or of a sanitizer's
// allocator at the fork. Exit status: 2 bad usage, 3 no socket, 4 an event
// that could not be encoded.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  char *end = nullptr;
  const long pause_us = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || pause_us < 0) return 2;
  util_log_mask = 0;
  log_to_file = 0;
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_open_sock(&sk, 16 /* NETLINK_GENERIC */, 0) != 0) return 3;
  kalvor_nl_event_info ev{};
  ev.param_mask = KALVOR_EVT_PARAM_LINK;
  for (uint32_t n = 0;; ++n) {
    ev.event = 1 + n % 12;
    ev.link = n;
    char *block = nullptr;
    uint32_t len = 0;
    if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) return 4;
    // A full receive queue of some listener is that listener's loss: go on.
    (void)kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len));
    std::free(block);
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
}
