// SPDX-License-Identifier: Apache-2.0
// The daemon's event message codec: the event record to and from its
// attribute block.

#include "kalvor_netlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kalvor_attr.h"
#include "kalvor_log.h"

static_assert(sizeof(kalvor_flow_info) == 8);
static_assert(sizeof(kalvor_evt_addr_info) == 160);
static_assert(sizeof(kalvor_gtwy_info) == 136);
static_assert(sizeof(kalvor_addr_cache_info) == 16);
static_assert(sizeof(kalvor_cmd_data) == 20);
static_assert(sizeof(struct sockaddr_storage) == 128);
static_assert(sizeof(kalvor_nl_attr_hdr) == 4);
static_assert(offsetof(kalvor_evt_addr_info, addr) == 8);
static_assert(offsetof(kalvor_evt_addr_info, mask) == 136);
static_assert(offsetof(kalvor_evt_addr_info, cache_info) == 144);
static_assert(offsetof(kalvor_gtwy_info, mask) == 128);

namespace {

using kalvor::bytes;

// ---- Event message codec ---------------------------------------------------

// One attribute of the event block: its type, the param_mask bit that
// selects it (none for the event number, which every block carries) and the
// record field it copies. The encoder and the decoder both work from this
// table.
struct event_field {
  uint16_t type;
  uint32_t bit;
  size_t offset;
  size_t size;
};

#define KALVOR_EVENT_FIELD(attr_type, mask_bit, member) \
  event_field { attr_type, mask_bit, offsetof(kalvor_nl_event_info, member), sizeof(kalvor_nl_event_info::member) }

// In the order the encoder writes them: MTU stands before USER_CMD and CMD_DATA.
constexpr std::array<event_field, 11> kEventFields = {
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_EVENT, 0, event),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_LINK, KALVOR_EVT_PARAM_LINK, link),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_FLOW_INFO, KALVOR_EVT_PARAM_FLOW_INFO, flow_info),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_ADDR_INFO, KALVOR_EVT_PARAM_ADDR_INFO, addr_info),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_GTWY_INFO, KALVOR_EVT_PARAM_GTWY_INFO, gtwy_info),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_DNSP_ADDR, KALVOR_EVT_PARAM_DNSP_ADDR, dnsp_addr),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_DNSS_ADDR, KALVOR_EVT_PARAM_DNSS_ADDR, dnss_addr),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_DEV_NAME, KALVOR_EVT_PARAM_DEV_NAME, dev_name),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_MTU, KALVOR_EVT_PARAM_MTU, mtu),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_USER_CMD, KALVOR_EVT_PARAM_USER_CMD, user_cmd),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_CMD_DATA, KALVOR_EVT_PARAM_CMD_DATA, cmd_data),
};
#undef KALVOR_EVENT_FIELD

// Whether the encoder writes the field of a record with this param_mask.
constexpr bool encoded(const event_field &field, uint32_t param_mask) {
  return field.bit == 0 || (param_mask & field.bit) != 0;
}

constexpr size_t encoded_size(uint32_t param_mask) {
  size_t size = 0;
  for (const auto &field : kEventFields) {
    if (encoded(field, param_mask)) size += kalvor::kAttrHdrLen + field.size;
  }
  return size;
}
static_assert(encoded_size(0) == 8);
static_assert(encoded_size(KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA) == 40);
static_assert(encoded_size(0x03ff) == KALVOR_NL_EVENT_MAX_LEN);
static_assert(KALVOR_NL_EVENT_MAX_LEN % 4 == 0);

uint8_t *put_attr(uint8_t *out, uint16_t type, const void *payload, size_t size) {
  const kalvor_nl_attr_hdr hdr{static_cast<uint16_t>(kalvor::kAttrHdrLen + size), type};
  std::memcpy(out, &hdr, sizeof hdr);
  std::memcpy(out + sizeof hdr, payload, size);
  return out + sizeof hdr + size;
}

// Copies the attribute into table entry I's field. The size is a constant
// here, so a whole payload is one fixed-size copy that the compiler makes a
// few moves; a short one fills what it carries and zeroes the rest.
template <size_t I>
void take_field(kalvor_nl_event_info &event, bytes payload) {
  constexpr event_field field = kEventFields[I];
  auto *dst = reinterpret_cast<uint8_t *>(&event) + field.offset;
  if (payload.size() >= field.size) {
    std::memcpy(dst, payload.data(), field.size);
  } else {
    kalvor::copy_clamped(dst, field.size, payload);
  }
  event.param_mask |= field.bit;
}

// Finds the attribute's entry in the table and copies its field; false for
// a type the event message does not have. The comparisons against constant
// types compile to one jump table, as a switch would.
template <size_t... I>
bool take_table_field(kalvor_nl_event_info &event, const kalvor::attr &attr, std::index_sequence<I...>) {
  return ((attr.type == kEventFields[I].type ? (take_field<I>(event, attr.payload), true) : false) || ...);
}

// Copies one attribute of the event block into the record and sets its
// param_mask bits; false for a type the event message does not have.
bool take_event_attr(kalvor_nl_event_info &event, const kalvor::attr &attr) {
  if (!take_table_field(event, attr, std::make_index_sequence<kEventFields.size()>{})) return false;
  if (attr.type == KALVOR_NL_ATTR_ADDR_INFO) {
    event.param_mask |= KALVOR_EVT_PARAM_ADDR_MASK;
    if (event.addr_info.cache_info.cstamp != 0) event.param_mask |= KALVOR_EVT_PARAM_ADDR_CACHE;
  }
  return true;
}

uint16_t address_family(const struct sockaddr_storage &addr) {
  uint16_t family;
  std::memcpy(&family, &addr, sizeof family);
  return family;
}

const uint8_t *raw_address(const struct sockaddr_storage &addr) {
  return reinterpret_cast<const uint8_t *>(&addr) + sizeof(uint16_t);
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_nl_encode_kalvor_event(const kalvor_nl_event_info *event_info, char **buf, uint32_t *buf_len) {
  kalvor_assert(event_info != nullptr);
  kalvor_assert(buf != nullptr);
  kalvor_assert(buf_len != nullptr);
  const uint32_t param_mask = event_info->param_mask;
  const uint32_t event = event_info->event;
  if (event < 1 || event > KALVOR_EVENT_MAX) {
    kalvor_log(KALVOR_LOG_ERROR, "unsupported event %d", static_cast<int>(event));
    return -1;
  }
  // At least the event attribute's 8 bytes (encoded_size(0) == 8 above).
  const size_t size = encoded_size(param_mask);
  *buf = static_cast<char *>(std::malloc(size));  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
  if (*buf == nullptr) {
    *buf_len = 0;
    kalvor_log(KALVOR_LOG_ERROR, "kalvor_nl_encode_kalvor_event: malloc failed for event");
    return -1;
  }
  *buf_len = static_cast<uint32_t>(size);
  auto *out = reinterpret_cast<uint8_t *>(*buf);
  const auto *record = reinterpret_cast<const uint8_t *>(event_info);
  for (const auto &field : kEventFields) {
    if (encoded(field, param_mask)) out = put_attr(out, field.type, record + field.offset, field.size);
  }
  kalvor_log(KALVOR_LOG_MEDIUM, "Event=[%d] link=[%d] devname=[%.16s]\n", static_cast<int>(event),
             static_cast<int>(event_info->link), event_info->dev_name);
  return 0;
}

}  // extern "C"

namespace {

// The decoder's lines carry the name of the exported call, from whichever
// helper writes them.
constexpr const char kDecodeEventName[] = "kalvor_nl_decode_kalvor_event";

// One attribute line for an address field: the IPv6 form for family 10, the
// IPv4 form for any other.
void log_event_address(const char *what, const struct sockaddr_storage &storage) {
  const uint8_t *raw = raw_address(storage);
  if (address_family(storage) == AF_INET6) {
    KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: %sIPv6 addr [" KALVOR_IPV6_FMT "]", what,
                   KALVOR_IPV6_ARGS(raw));
  } else {
    KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: %sIPv4 addr [" KALVOR_IPV4_FMT "]", what,
                   KALVOR_IPV4_ARGS(raw));
  }
}

// The lines of one decoded attribute. Out of line and cold, so that the
// loop that logs nothing keeps a small frame.
[[gnu::noinline, gnu::cold]] void log_event_attr(const kalvor_nl_event_info &event, uint16_t type) {
  switch (type) {
    case KALVOR_NL_ATTR_EVENT:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: Event 0x%x\n", event.event);
      break;
    case KALVOR_NL_ATTR_LINK:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: Link 0x%x\n", event.link);
      break;
    case KALVOR_NL_ATTR_FLOW_INFO:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: FlowID 0x%08lx\n",
                     static_cast<unsigned long>(event.flow_info.flow_id));
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: FlowType %d\n", event.flow_info.flow_type);
      break;
    case KALVOR_NL_ATTR_ADDR_INFO: {
      const kalvor_evt_addr_info &info = event.addr_info;
      log_event_address("IfaceAddress", info.addr);
      if (address_family(info.addr) == AF_INET) {
        const auto *mask = reinterpret_cast<const uint8_t *>(&info.mask);
        KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM,
                       "Attribute: IfaceAddressMaskIPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(mask));
      } else {
        KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: IfaceAddressMask=%d",
                       static_cast<int>(info.mask));
      }
      if (info.cache_info.cstamp != 0) {
        KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM,
                       "Attribute: Address Cache Info - prefered=%d valid=%d cstamp=0x%x tstamp=0x%x\n",
                       static_cast<int>(info.cache_info.prefered), static_cast<int>(info.cache_info.valid),
                       info.cache_info.cstamp, info.cache_info.tstamp);
      }
      break;
    }
    case KALVOR_NL_ATTR_GTWY_INFO:
      log_event_address("GatewayAddress", event.gtwy_info.addr);
      if (address_family(event.gtwy_info.addr) == AF_INET6) {
        KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: GatewayAddressMask=%d",
                       static_cast<int>(event.gtwy_info.mask));
      }
      break;
    case KALVOR_NL_ATTR_DNSP_ADDR: log_event_address("DNSPrimaryAddress", event.dnsp_addr); break;
    case KALVOR_NL_ATTR_DNSS_ADDR: log_event_address("DNSSecondaryAddress", event.dnss_addr); break;
    case KALVOR_NL_ATTR_DEV_NAME:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: DeviceName=%.16s", event.dev_name);
      break;
    case KALVOR_NL_ATTR_USER_CMD:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: User command=%d",
                     static_cast<int>(event.user_cmd));
      break;
    case KALVOR_NL_ATTR_CMD_DATA:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM,
                     "Attribute: cmd_data cmd_id[%d] pid[%d] txn_id[%d] txn_status[%d]",
                     static_cast<int>(event.cmd_data.cmd_id), static_cast<int>(event.cmd_data.pid),
                     static_cast<int>(event.cmd_data.txn_id), static_cast<int>(event.cmd_data.txn_status));
      break;
    case KALVOR_NL_ATTR_MTU:
      KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_MEDIUM, "Attribute: MTU=%d", static_cast<int>(event.mtu));
      break;
    default: break;
  }
}

[[gnu::noinline, gnu::cold]] void log_unsupported_event_attr(uint16_t type) {
  KALVOR_LOG_AS_(kDecodeEventName, KALVOR_LOG_ERROR, "unsupported attribute type %d, ignoring", type);
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_nl_decode_kalvor_event(const void *buf, uint32_t len, kalvor_nl_event_info *event_info) {
  kalvor_assert(buf != nullptr);
  kalvor_assert(event_info != nullptr);
  kalvor_nl_event_info &event = *event_info;
  event.param_mask = 0;
  // Every attribute line is a medium-level message: one routing test for the
  // whole block, not one per attribute.
  const bool log_attrs = KALVOR_LOG_WANTED(KALVOR_LOG_MEDIUM);
  kalvor::attr_cursor cursor{kalvor::bytes_of(buf, len)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    if (!take_event_attr(event, attr)) {
      log_unsupported_event_attr(attr.type);
    } else if (__builtin_expect(log_attrs, 0)) {
      log_event_attr(event, attr.type);
    }
  }
  return 0;
}

}  // extern "C"
