// SPDX-License-Identifier: Apache-2.0
// Round-trips an event through the installed library from C++.
#include <cstdio>
#include <cstdlib>

#include "kalvor_client.h"
#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

// Exits 0 only when the event number and the MTU both survive encoding into a block and decoding
// into a second, zeroed record.
int main() {
  kalvor_host_set_log_sinks(0);
  kalvor_nl_event_info info{};
  info.event = 3;
  info.param_mask = KALVOR_EVT_PARAM_MTU;
  info.mtu = 1400;
  char *buf = nullptr;
  uint32_t len = 0;
  if (kalvor_nl_encode_kalvor_event(&info, &buf, &len) != 0) return 1;
  kalvor_nl_event_info back{};
  kalvor_nl_decode_kalvor_event(buf, len, &back);
  // The caller owns the encoded block; the check below reads only numbers held in back itself.
  std::free(buf);
  if (back.mtu != 1400 || back.event != 3) return 1;
  std::puts("C++ consumer ok");
  return 0;
}
