// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the event message decoder on arbitrary blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvor_host_set_log_sinks(0);
  // An exact-size copy lets the address sanitizer see any read past the block.
  // (new[] of zero bytes still gives a valid pointer, as the decoder requires).
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  if (size > 0) std::memcpy(block.get(), data, size);
  kalvor_nl_event_info info;
  std::memset(&info, 0, sizeof info);
  if (kalvor_nl_decode_kalvor_event(block.get(), static_cast<uint32_t>(size), &info) != 0) __builtin_trap();
  if ((info.param_mask & ~0x33ffu) != 0) __builtin_trap();
  return 0;
}
