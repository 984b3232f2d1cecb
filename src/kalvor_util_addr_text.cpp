// SPDX-License-Identifier: Apache-2.0
// Address text: an address record, in network or host order, as the text of
// its address (and prefix length).
#define KALVOR_LOG_SOURCE "src/kalvor_util_addr_text.cpp"

#include "kalvor_util.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kalvor_log.h"
#include "kalvor_util_addr.h"

static_assert(sizeof(kalvor_ip_addr_info) == 24);

namespace {

constexpr size_t kScratchSize = 64;  // longest text: full IPv6 and "/-2147483648"

// How an IPv4 address is stored in the record.
enum class v4_order { network, host };

// The four bytes of an IPv4 address, most significant first.
std::array<uint8_t, 4> v4_bytes(const kalvor_ip_addr_info *addr, v4_order order) {
  if (order == v4_order::network) return {addr->addr[0], addr->addr[1], addr->addr[2], addr->addr[3]};
  const uint32_t v = kalvor::util_host_v4(addr);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Copies a finished text into the caller's buffer if it fits; the storage
// checks guarantee that it does for every prefix length up to three digits.
bool put_text(std::string_view text, char *buf, uint32_t buf_len) {
  if (text.size() >= buf_len) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

void log_short_storage(const char *func, const kalvor_ip_addr_info *addr, uint32_t buf_len) {
  KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "insufficient storage [%u] for %s address", buf_len,
                 addr->addr_type == KALVOR_IP_ADDR_TYPE_V4 ? "V4" : "V6");
}

// Both converters: the text of the address, with "/prefix_len" unless it is
// 0; IPv6 as eight groups of four lowercase hex digits, never shortened.
// Logs under the name of the exported call (func).
int address_text(const char *func, const kalvor_ip_addr_info *addr, v4_order order, uint32_t prefix_len, char *buf,
                 uint32_t buf_len) {
  if (addr == nullptr || buf == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "invalid input");
    return -1;
  }
  const bool v4 = addr->addr_type == KALVOR_IP_ADDR_TYPE_V4;
  if (!v4 && addr->addr_type != KALVOR_IP_ADDR_TYPE_V6) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s: unknown address type=%d", func, addr->addr_type);
    return -1;
  }
  if (buf_len < (v4 ? KALVOR_IP_ADDR_V4_STR_MIN : KALVOR_IP_ADDR_V6_STR_MIN)) {
    log_short_storage(func, addr, buf_len);
    return -1;
  }
  char text[kScratchSize];
  int n = 0;
  if (v4) {
    const std::array<uint8_t, 4> b = v4_bytes(addr, order);
    n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else {
    const uint8_t *a = addr->addr;
    n = std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                      a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
                      a[15]);
  }
  if (prefix_len != 0 && n >= 0 && static_cast<size_t>(n) < sizeof text) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "/%d", static_cast<int>(prefix_len));
  }
  // Only a prefix length of more than three digits can overflow the minimum.
  if (n < 0 || !put_text({text, static_cast<size_t>(n)}, buf, buf_len)) {
    log_short_storage(func, addr, buf_len);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_util_convert_ip_addr_to_str(const kalvor_ip_addr_info *addr, uint32_t prefix_len, char *buf,
                                                  uint32_t buf_len) {
  kalvor_log_func_entry();
  const int result = address_text(__func__, addr, v4_order::network, prefix_len, buf, buf_len);
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_util_convert_vek_ip_addr_to_str(const kalvor_ip_addr_info *addr, char *buf, uint32_t buf_len) {
  kalvor_log_func_entry();
  const int result = address_text(__func__, addr, v4_order::host, 0, buf, buf_len);
  kalvor_log_func_exit();
  return result;
}

}  // extern "C"
