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

// One optional attribute: its type, the param_mask bit that selects it and
// the record field it copies.
struct event_field {
  uint16_t type;
  uint32_t bit;
  size_t offset;
  size_t size;
};

#define KALVOR_EVENT_FIELD(attr_type, mask_bit, member) \
  event_field { attr_type, mask_bit, offsetof(kalvor_nl_event_info, member), sizeof(kalvor_nl_event_info::member) }

// In the order the encoder writes them: MTU stands before USER_CMD and CMD_DATA.
constexpr std::array<event_field, 10> kEventFields = {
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

constexpr size_t kEventAttrLen = kalvor::kAttrHdrLen + sizeof(uint32_t);

constexpr size_t encoded_size(uint32_t param_mask) {
  size_t size = kEventAttrLen;
  for (const auto &field : kEventFields) {
    if ((param_mask & field.bit) != 0) size += kalvor::kAttrHdrLen + field.size;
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

// Copies a field of a size known here: a whole payload in one fixed-size
// copy, which the compiler makes a few moves; a short one fills what it
// carries and zeroes the rest.
template <typename T>
inline void take_field(T &field, bytes payload) {
  if (payload.size() >= sizeof field) {
    std::memcpy(&field, payload.data(), sizeof field);
  } else {
    kalvor::copy_clamped(&field, sizeof field, payload);
  }
}

// The field of an attribute type and its param_mask bit; false for a type
// the event message does not have.
template <typename Visit>
inline bool with_event_field(kalvor_nl_event_info &event, uint16_t type, Visit &&visit) {
  switch (type) {
    case KALVOR_NL_ATTR_LINK: visit(event.link, KALVOR_EVT_PARAM_LINK); return true;
    case KALVOR_NL_ATTR_FLOW_INFO: visit(event.flow_info, KALVOR_EVT_PARAM_FLOW_INFO); return true;
    case KALVOR_NL_ATTR_ADDR_INFO: visit(event.addr_info, KALVOR_EVT_PARAM_ADDR_INFO); return true;
    case KALVOR_NL_ATTR_GTWY_INFO: visit(event.gtwy_info, KALVOR_EVT_PARAM_GTWY_INFO); return true;
    case KALVOR_NL_ATTR_DNSP_ADDR: visit(event.dnsp_addr, KALVOR_EVT_PARAM_DNSP_ADDR); return true;
    case KALVOR_NL_ATTR_DNSS_ADDR: visit(event.dnss_addr, KALVOR_EVT_PARAM_DNSS_ADDR); return true;
    case KALVOR_NL_ATTR_DEV_NAME: visit(event.dev_name, KALVOR_EVT_PARAM_DEV_NAME); return true;
    case KALVOR_NL_ATTR_MTU: visit(event.mtu, KALVOR_EVT_PARAM_MTU); return true;
    case KALVOR_NL_ATTR_USER_CMD: visit(event.user_cmd, KALVOR_EVT_PARAM_USER_CMD); return true;
    case KALVOR_NL_ATTR_CMD_DATA: visit(event.cmd_data, KALVOR_EVT_PARAM_CMD_DATA); return true;
    default: return false;
  }
}

// Copies one attribute of the event block into the record and sets its
// param_mask bits; false for a type the event message does not have. A short
// attribute fills what it carries and zeroes the rest of the field.
inline bool take_event_attr(kalvor_nl_event_info &event, const kalvor::attr &attr) {
  if (attr.type == KALVOR_NL_ATTR_EVENT) {
    take_field(event.event, attr.payload);
    return true;
  }
  if (!with_event_field(event, attr.type, [&](auto &field, uint32_t bit) {
        take_field(field, attr.payload);
        event.param_mask |= bit;
      })) {
    return false;
  }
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
  const size_t size = encoded_size(param_mask);
  *buf = static_cast<char *>(std::malloc(size));
  if (*buf == nullptr) {
    *buf_len = 0;
    kalvor_log(KALVOR_LOG_ERROR, "kalvor_nl_encode_kalvor_event: malloc failed for event");
    return -1;
  }
  *buf_len = static_cast<uint32_t>(size);
  auto *out = reinterpret_cast<uint8_t *>(*buf);
  out = put_attr(out, KALVOR_NL_ATTR_EVENT, &event, sizeof event);
  const auto *record = reinterpret_cast<const uint8_t *>(event_info);
  for (const auto &field : kEventFields) {
    if ((param_mask & field.bit) != 0) out = put_attr(out, field.type, record + field.offset, field.size);
  }
  kalvor_log(KALVOR_LOG_MEDIUM, "Event=[%d] link=[%d] devname=[%.16s]\n", static_cast<int>(event),
             static_cast<int>(event_info->link), event_info->dev_name);
  return 0;
}

}  // extern "C"

// The decoder's log lines carry the name of the exported call, from
// whichever helper writes them.
#define KALVOR_DECODE_LOG(...) KALVOR_LOG_AS_("kalvor_nl_decode_kalvor_event", KALVOR_LOG_MEDIUM, __VA_ARGS__)
#define KALVOR_DECODE_UNSUPPORTED(type) \
  KALVOR_LOG_AS_("kalvor_nl_decode_kalvor_event", KALVOR_LOG_ERROR, "unsupported attribute type %d, ignoring", (type))

// One attribute line for an address field: the IPv6 form for family 10, the
// IPv4 form for any other.
#define KALVOR_LOG_EVENT_ADDR(what, storage)                                                           \
  do {                                                                                                 \
    const uint8_t *raw_ = raw_address(storage);                                                        \
    if (address_family(storage) == AF_INET6) {                                                         \
      KALVOR_DECODE_LOG("Attribute: " what "IPv6 addr [" KALVOR_IPV6_FMT "]", KALVOR_IPV6_ARGS(raw_)); \
    } else {                                                                                           \
      KALVOR_DECODE_LOG("Attribute: " what "IPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(raw_)); \
    }                                                                                                  \
  } while (0)

namespace {

[[gnu::noinline, gnu::cold]] void log_unsupported_event_attr(uint16_t type) { KALVOR_DECODE_UNSUPPORTED(type); }

// The decode with a line per attribute, out of line so that the loop that
// logs nothing keeps a small frame and few registers.
[[gnu::noinline, gnu::cold]] void decode_event_logging(bytes block, kalvor_nl_event_info &event) {
  kalvor::attr_cursor cursor{block};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    if (!take_event_attr(event, attr)) {
      KALVOR_DECODE_UNSUPPORTED(attr.type);
      continue;
    }
    switch (attr.type) {
      case KALVOR_NL_ATTR_EVENT: KALVOR_DECODE_LOG("Attribute: Event 0x%x\n", event.event); break;
      case KALVOR_NL_ATTR_LINK: KALVOR_DECODE_LOG("Attribute: Link 0x%x\n", event.link); break;
      case KALVOR_NL_ATTR_FLOW_INFO:
        KALVOR_DECODE_LOG("Attribute: FlowID 0x%08lx\n", static_cast<unsigned long>(event.flow_info.flow_id));
        KALVOR_DECODE_LOG("Attribute: FlowType %d\n", event.flow_info.flow_type);
        break;
      case KALVOR_NL_ATTR_ADDR_INFO: {
        const kalvor_evt_addr_info &info = event.addr_info;
        KALVOR_LOG_EVENT_ADDR("IfaceAddress", info.addr);
        if (address_family(info.addr) == AF_INET) {
          const auto *mask = reinterpret_cast<const uint8_t *>(&info.mask);
          KALVOR_DECODE_LOG("Attribute: IfaceAddressMaskIPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(mask));
        } else {
          KALVOR_DECODE_LOG("Attribute: IfaceAddressMask=%d", static_cast<int>(info.mask));
        }
        if (info.cache_info.cstamp != 0) {
          KALVOR_DECODE_LOG("Attribute: Address Cache Info - prefered=%d valid=%d cstamp=0x%x tstamp=0x%x\n",
                            static_cast<int>(info.cache_info.prefered), static_cast<int>(info.cache_info.valid),
                            info.cache_info.cstamp, info.cache_info.tstamp);
        }
        break;
      }
      case KALVOR_NL_ATTR_GTWY_INFO:
        KALVOR_LOG_EVENT_ADDR("GatewayAddress", event.gtwy_info.addr);
        if (address_family(event.gtwy_info.addr) == AF_INET6) {
          KALVOR_DECODE_LOG("Attribute: GatewayAddressMask=%d", static_cast<int>(event.gtwy_info.mask));
        }
        break;
      case KALVOR_NL_ATTR_DNSP_ADDR: KALVOR_LOG_EVENT_ADDR("DNSPrimaryAddress", event.dnsp_addr); break;
      case KALVOR_NL_ATTR_DNSS_ADDR: KALVOR_LOG_EVENT_ADDR("DNSSecondaryAddress", event.dnss_addr); break;
      case KALVOR_NL_ATTR_DEV_NAME: KALVOR_DECODE_LOG("Attribute: DeviceName=%.16s", event.dev_name); break;
      case KALVOR_NL_ATTR_USER_CMD:
        KALVOR_DECODE_LOG("Attribute: User command=%d", static_cast<int>(event.user_cmd));
        break;
      case KALVOR_NL_ATTR_CMD_DATA:
        KALVOR_DECODE_LOG("Attribute: cmd_data cmd_id[%d] pid[%d] txn_id[%d] txn_status[%d]",
                          static_cast<int>(event.cmd_data.cmd_id), static_cast<int>(event.cmd_data.pid),
                          static_cast<int>(event.cmd_data.txn_id), static_cast<int>(event.cmd_data.txn_status));
        break;
      case KALVOR_NL_ATTR_MTU: KALVOR_DECODE_LOG("Attribute: MTU=%d", static_cast<int>(event.mtu)); break;
      default: break;
    }
  }
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_nl_decode_kalvor_event(const void *buf, uint32_t len, kalvor_nl_event_info *event_info) {
  kalvor_assert(buf != nullptr);
  kalvor_assert(event_info != nullptr);
  event_info->param_mask = 0;
  // Every attribute line is a medium-level message: one routing test for the
  // whole block spares a dozen reloads of the routing globals per event.
  if (__builtin_expect(KALVOR_LOG_WANTED(KALVOR_LOG_MEDIUM), 0)) {
    decode_event_logging(kalvor::bytes_of(buf, len), *event_info);
    return 0;
  }
  kalvor::attr_cursor cursor{kalvor::bytes_of(buf, len)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    if (!take_event_attr(*event_info, attr)) log_unsupported_event_attr(attr.type);
  }
  return 0;
}
#undef KALVOR_DECODE_UNSUPPORTED
#undef KALVOR_DECODE_LOG
#undef KALVOR_LOG_EVENT_ADDR

}  // extern "C"
