// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the datagram dispatcher on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvor_host_set_log_sinks(0);
  log_to_file = 0;
  // An exact-size copy lets the address sanitizer see any read past the datagram.
  std::unique_ptr<uint8_t[]> dg(new uint8_t[size]);
  if (size > 0) std::memcpy(dg.get(), data, size);
  auto msg = std::make_unique<kalvor_nl_decoded_msg>();
  if (kalvor_nl_decode_nlmsg(dg.get(), static_cast<uint32_t>(size), msg.get()) != 0) __builtin_trap();
  // Only the five part bits, and a replay event is never mixed with earlier bits.
  if ((msg->param_mask & ~0x1fu) != 0) __builtin_trap();
  switch (msg->type) {
    case 0:
      if (msg->param_mask != 0) __builtin_trap();
      break;
    case 1:
    case 16:
    case 17:
    case 20:
    case 21:
    case 30:
    case 52:
      if (msg->param_mask == 0) __builtin_trap();
      break;
    default: __builtin_trap();
  }
  const kalvor_nl_addr_info &addr = msg->addr_info;
  if ((addr.param_mask & ~0x2bfu) != 0 || (addr.proto_mask & ~0x80u) != 0) __builtin_trap();
  if (addr.label[KALVOR_ADDR_LABEL_LEN - 1] != '\0') __builtin_trap();
  return 0;
}
