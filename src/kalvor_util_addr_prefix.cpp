// SPDX-License-Identifier: Apache-2.0
// Address range to prefix: the text of the start address and the length of
// the prefix that the start and end addresses share.
#define KALVOR_LOG_SOURCE "src/kalvor_util_addr_prefix.cpp"

#include "kalvor_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kalvor_error_text.h"
#include "kalvor_log.h"
#include "kalvor_util_addr.h"

namespace {

using kalvor::error_text;

// Turns a pair of addresses into one text that names a start address and the number of leading
// bits both ends share. Each end first goes through the single-address converter into a local
// text, which also rejects unknown types; IPv4 is then compared as integers, IPv6 as bytes parsed
// back from the texts. A lone or repeated address comes out without a prefix length. The caller's
// buffer is written only once a result is ready.
constexpr uint32_t kAddrBytes = sizeof(kalvor_ip_addr_info::addr);
constexpr int kTextSize = 150;  // working texts of the conversion

}  // namespace

extern "C" {

KALVOR_API int kalvor_util_convert_vek_ip_addr_range_to_str_range(const kalvor_ip_addr_info *start,
                                                                  const kalvor_ip_addr_info *end, char *buf,
                                                                  uint32_t buf_len) {
  kalvor_log_func_entry();
  // Early failures return without the exit trace.
  if (buf == nullptr || (start == nullptr && end == nullptr)) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid params!\n", __func__);
    return -1;
  }
  // Either end may be null, but not both. The one picked here supplies the type for the storage
  // checks and, if it is alone, the whole result.
  const kalvor_ip_addr_info *given = start != nullptr ? start : end;
  if (given->addr_type == KALVOR_IP_ADDR_TYPE_V4 && buf_len < KALVOR_IP_ADDR_V4_STR_MIN) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): insufficient storage [%u] for V4 address", __func__, buf_len);
    return -1;
  }
  if (given->addr_type == KALVOR_IP_ADDR_TYPE_V6 && buf_len < KALVOR_IP_ADDR_V6_STR_MIN) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): insufficient storage [%u] for V6 address", __func__, buf_len);
    return -1;
  }
  if (start == nullptr || end == nullptr) {
    if (kalvor_util_convert_vek_ip_addr_to_str(given, buf, buf_len) != 0) {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): Error converting address to string!\n", __func__);
      return -1;
    }
    kalvor_log_func_exit();
    return 0;
  }

  char start_text[kTextSize];
  char end_text[kTextSize];
  std::memset(start_text, 0, sizeof start_text);
  std::memset(end_text, 0, sizeof end_text);
  if (kalvor_util_convert_vek_ip_addr_to_str(start, start_text, sizeof start_text) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert start address to string!\n", __func__);
    return -1;
  }
  kalvor_log(KALVOR_LOG_LOW, "%s(): Start address: %s", __func__, start_text);
  if (kalvor_util_convert_vek_ip_addr_to_str(end, end_text, sizeof end_text) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert end address to string!\n", __func__);
    return -1;
  }
  kalvor_log(KALVOR_LOG_LOW, "%s(): End address: %s", __func__, end_text);

  if (start->addr_type == KALVOR_IP_ADDR_TYPE_V4) {
    // The length comes from the daemon; never compare beyond the record.
    if (start->addr_len > kAddrBytes || end->addr_len > kAddrBytes) {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): address length [%u] exceeds max [%d]", __func__,
                 start->addr_len > kAddrBytes ? start->addr_len : end->addr_len, static_cast<int>(kAddrBytes));
      return -1;
    }
    // Records whose lengths differ are not treated as equal here. If their four address bytes
    // still match, the XOR below is 0 and the result ends in "/32".
    if (start->addr_len == end->addr_len && std::memcmp(start->addr, end->addr, start->addr_len) == 0) {
      kalvor_log(KALVOR_LOG_LOW, "%s(): Start and end addresses are same, returning start address!\n", __func__);
      std::snprintf(buf, buf_len, "%s", start_text);
      kalvor_log_func_exit();
      return 0;
    }
    const int prefix = std::countl_zero(kalvor::util_host_v4(start) ^ kalvor::util_host_v4(end));
    std::snprintf(buf, buf_len, "%s/%d", start_text, prefix);
    kalvor_log_func_exit();
    return 0;
  }

  // IPv6 (any other start type failed to convert). Both texts are full
  // forms, so equal texts mean equal addresses.
  if (std::strcmp(start_text, end_text) == 0) {
    kalvor_log(KALVOR_LOG_LOW, "%s(): Start and end addresses are same, returning start address!\n", __func__);
    std::snprintf(buf, buf_len, "%s", start_text);
    kalvor_log_func_exit();
    return 0;
  }
  // Parsing yields the addresses in network order, first byte most significant, which the
  // byte-by-byte search below depends on.
  std::array<uint8_t, 16> s{};
  std::array<uint8_t, 16> e{};
  if (inet_pton(AF_INET6, start_text, s.data()) != 1) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert start V6 address string to in6_addr type!", __func__);
    return -1;
  }
  if (inet_pton(AF_INET6, end_text, e.data()) != 1) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert end V6 address string to in6_addr type!", __func__);
    return -1;
  }
  // Counts 8 for each equal leading byte, then the equal bits of the first byte that differs. The
  // loop always meets such a byte, since equal addresses have returned above.
  int prefix = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == e[i]) {
      prefix += 8;
      continue;
    }
    // For 0x00 against 0xff no bits agree: same is 0 and the mask keeps only the top bit. For 0x40
    // against 0x41 seven agree and the mask keeps the whole byte.
    const int same = std::countl_zero(static_cast<uint8_t>(s[i] ^ e[i]));  // 0 to 7
    // Keep the agreeing bits and the start's first differing bit.
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): same is 0 to 7, s[i] != e[i]
    s[i] = static_cast<uint8_t>(s[i] & (0xffu << (7 - same)));
    // Clearing the rest lets inet_ntop shorten it: 2001:db8::1 to 2001:db8:0:ffff::1 differ first
    // in byte 6, which gives "2001:db8::/48".
    for (size_t j = i + 1; j < s.size(); ++j) s[j] = 0;
    prefix += same;
    break;
  }
  std::memset(start_text, 0, sizeof start_text);
  if (inet_ntop(AF_INET6, s.data(), start_text, sizeof start_text) == nullptr) {
    const int err = errno;
    char text[128];
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert V6 address to string! [%s]", __func__,
               error_text(err, text, sizeof text));
    return -1;
  }
  std::snprintf(buf, buf_len, "%s/%d", start_text, prefix);
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"
