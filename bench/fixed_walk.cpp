// The fixed-size checked walk of bench_fixed_walk.h.
#include "bench_fixed_walk.h"

#include <cstring>

namespace kalvor_bench {
namespace {

template <typename T>
inline bool take(T &field, const kalvor::attr &a) {
  if (a.payload.size() < sizeof field) return false;
  std::memcpy(&field, a.payload.data(), sizeof field);
  return true;
}

}  // namespace

void fixed_walk(kalvor::bytes block, kalvor_nl_event_info &out) {
  out.param_mask = 0;
  kalvor::attr_cursor cursor{block};
  for (kalvor::attr a; kalvor::next_attr(cursor, a);) {
    uint32_t bit = 0;
    switch (a.type) {
      case 0x1000: take(out.event, a); break;
      case 0x1001: bit = take(out.link, a) ? KALVOR_EVT_PARAM_LINK : 0; break;
      case 0x1002: bit = take(out.flow_info, a) ? KALVOR_EVT_PARAM_FLOW_INFO : 0; break;
      case 0x1003: bit = take(out.addr_info, a) ? KALVOR_EVT_PARAM_ADDR_INFO : 0; break;
      case 0x1004: bit = take(out.gtwy_info, a) ? KALVOR_EVT_PARAM_GTWY_INFO : 0; break;
      case 0x1005: bit = take(out.dnsp_addr, a) ? KALVOR_EVT_PARAM_DNSP_ADDR : 0; break;
      case 0x1006: bit = take(out.dnss_addr, a) ? KALVOR_EVT_PARAM_DNSS_ADDR : 0; break;
      case 0x1007: bit = take(out.dev_name, a) ? KALVOR_EVT_PARAM_DEV_NAME : 0; break;
      case 0x1008: bit = take(out.user_cmd, a) ? KALVOR_EVT_PARAM_USER_CMD : 0; break;
      case 0x1009: bit = take(out.cmd_data, a) ? KALVOR_EVT_PARAM_CMD_DATA : 0; break;
      case 0x100A: bit = take(out.mtu, a) ? KALVOR_EVT_PARAM_MTU : 0; break;
      default: break;
    }
    out.param_mask |= bit;
  }
}

}  // namespace kalvor_bench
