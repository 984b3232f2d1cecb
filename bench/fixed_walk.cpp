// SPDX-License-Identifier: Apache-2.0
// The hand-written walks of bench_fixed_walk.h.
#include "bench_fixed_walk.h"

#include <cstring>

namespace kalvor_bench {
namespace {

// Decodes a raw datagram in two nested walks. The outer one steps over message headers and hands
// each event payload to the inner one, which steps over attributes and copies each known one into
// its field through take. A payload shorter than its field leaves the field and its mask bit
// alone, and a longer one is cut to the field's size.
template <typename T>
inline uint32_t take(T &field, const uint8_t *payload, size_t size, uint32_t bit) {
  if (size < sizeof field) return 0;
  std::memcpy(&field, payload, sizeof field);
  return bit;
}

}  // namespace

void fixed_walk(const uint8_t *block, size_t len, kalvor_nl_event_info &out) {
  out.param_mask = 0;
  size_t off = 0;
  // off never passes len, so this unsigned subtraction cannot wrap.
  while (len - off >= 4) {
    uint16_t alen;
    uint16_t type;
    std::memcpy(&alen, block + off, 2);
    std::memcpy(&type, block + off + 2, 2);
    if (alen < 4 || alen > len - off) break;
    const uint8_t *p = block + off + 4;
    const size_t n = alen - 4u;
    uint32_t bit = 0;
    switch (type) {
      case 0x1000: take(out.event, p, n, 0); break;
      case 0x1001: bit = take(out.link, p, n, KALVOR_EVT_PARAM_LINK); break;
      case 0x1002: bit = take(out.flow_info, p, n, KALVOR_EVT_PARAM_FLOW_INFO); break;
      case 0x1003: bit = take(out.addr_info, p, n, KALVOR_EVT_PARAM_ADDR_INFO); break;
      case 0x1004: bit = take(out.gtwy_info, p, n, KALVOR_EVT_PARAM_GTWY_INFO); break;
      case 0x1005: bit = take(out.dnsp_addr, p, n, KALVOR_EVT_PARAM_DNSP_ADDR); break;
      case 0x1006: bit = take(out.dnss_addr, p, n, KALVOR_EVT_PARAM_DNSS_ADDR); break;
      case 0x1007: bit = take(out.dev_name, p, n, KALVOR_EVT_PARAM_DEV_NAME); break;
      case 0x1008: bit = take(out.user_cmd, p, n, KALVOR_EVT_PARAM_USER_CMD); break;
      case 0x1009: bit = take(out.cmd_data, p, n, KALVOR_EVT_PARAM_CMD_DATA); break;
      case 0x100A: bit = take(out.mtu, p, n, KALVOR_EVT_PARAM_MTU); break;
      default: break;
    }
    out.param_mask |= bit;
    const size_t step = (alen + 3u) & ~size_t{3};
    // The last attribute may lack padding: with alen 5 and 5 bytes left, step is 8, so the walk
    // ends after storing the value.
    if (step > len - off) break;
    off += step;
  }
}

void fixed_walk_datagram(const uint8_t *datagram, size_t len, kalvor_nl_decoded_msg &out) {
  size_t off = 0;
  while (len - off >= 16) {
    uint32_t mlen;
    uint16_t type;
    std::memcpy(&mlen, datagram + off, 4);
    std::memcpy(&type, datagram + off + 4, 2);
    if (mlen < 16 || mlen > len - off) break;
    if (type == KALVOR_NL_EVENT) {
      // A second event message restarts the inner mask, but fields it lacks keep the first one's
      // values.
      fixed_walk(datagram + off + 16, mlen - 16, out.event_info);
      out.type = type;
      // Only ORed in, so earlier bits in out.param_mask survive.
      out.param_mask |= KALVOR_NL_PARAM_EVENT;
    }
    const size_t step = (mlen + 3u) & ~size_t{3};
    if (step > len - off) break;
    off += step;
  }
}

}  // namespace kalvor_bench
