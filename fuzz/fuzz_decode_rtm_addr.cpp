// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the address decoder on arbitrary messages. The input is
// the message; it is decoded once with its whole size as the length, and once
// with the length its own header claims (an int32_t, so negative and short
// values come up too) whenever that does not exceed the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

namespace {

void check(const kalvor_nl_addr_info &info) {
  if ((info.param_mask & ~0x2bfu) != 0 || (info.proto_mask & ~0x80u) != 0) __builtin_trap();
  if (info.label[KALVOR_ADDR_LABEL_LEN - 1] != '\0') __builtin_trap();
  // Every stored address carries the message's family.
  const struct sockaddr_storage *const fields[] = {&info.addr, &info.local_addr, &info.bcast_addr, &info.acast_addr,
                                                   &info.mcast_addr};
  const uint32_t bits[] = {0x001, 0x002, 0x008, 0x010, 0x020};
  for (size_t i = 0; i < 5; ++i) {
    uint16_t family;
    std::memcpy(&family, fields[i], sizeof family);
    if ((info.param_mask & bits[i]) != 0 && family != info.hdr.ifa_family) __builtin_trap();
  }
}

void decode(const uint8_t *msg, int32_t len) {
  auto info = std::make_unique<kalvor_nl_addr_info>();
  std::memset(info.get(), 0, sizeof *info);
  kalvor_nl_decode_rtm_addr(msg, len, info.get());
  check(*info);
}

// An exact-size heap copy of the bytes a length admits (none for a negative
// one): the address sanitizer reports any read past them.
void decode_copy(const uint8_t *data, int32_t len) {
  const size_t present = len > 0 ? static_cast<size_t>(len) : 0;
  std::unique_ptr<uint8_t[]> msg(new uint8_t[present]);
  if (present > 0) std::memcpy(msg.get(), data, present);
  decode(msg.get(), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvor_host_set_log_sinks(0);
  log_to_file = 0;
  if (size > 0x7fffffff) return 0;
  decode_copy(data, static_cast<int32_t>(size));
  if (size >= sizeof(int32_t)) {
    int32_t claimed;
    std::memcpy(&claimed, data, sizeof claimed);
    if (claimed <= static_cast<int32_t>(size)) decode_copy(data, claimed);
  }
  return 0;
}
