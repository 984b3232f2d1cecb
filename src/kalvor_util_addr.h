// SPDX-License-Identifier: Apache-2.0
// What the address text and the address range conversion share.
#ifndef KALVOR_UTIL_ADDR_H
#define KALVOR_UTIL_ADDR_H

#include <cstdint>
#include <cstring>

#include "kalvor_util.h"

namespace kalvor {

// The IPv4 address of a record in host order, as the daemon's calls store it.
inline uint32_t util_host_v4(const kalvor_ip_addr_info *addr) {
  uint32_t value;
  std::memcpy(&value, addr->addr, sizeof value);
  return value;
}

}  // namespace kalvor

#endif  // KALVOR_UTIL_ADDR_H
