// SPDX-License-Identifier: Apache-2.0
// Decoding of received datagrams: the dispatcher over message types and the
// decoder of kernel address messages.

#include "kalvor_netlink.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_attr.h"
#include "kalvor_log.h"

// The kernel structures the decoders copy, at the sizes their messages carry.
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(sizeof(struct ifa_cacheinfo) == 16);
static_assert(sizeof(kalvor_addr_cache_info) == sizeof(struct ifa_cacheinfo));
static_assert(sizeof(struct ifla_cacheinfo) == 16);
static_assert(sizeof(struct prefixmsg) == 12);
static_assert(sizeof(struct prefix_cacheinfo) == 8);
static_assert(sizeof(kalvor_nl_prefix_data) == 24);
static_assert(offsetof(kalvor_nl_prefix_data, prefix) == 8);
static_assert(sizeof(struct xfrm_aevent_id) == 48);
static_assert(sizeof(struct xfrm_replay_state) == 12);

namespace {

using kalvor::bytes;

// Message types the dispatcher knows, as plain numbers (it cannot tell the
// netlink family of a datagram apart).
constexpr uint16_t kDecodeTypeNewLink = 16;
constexpr uint16_t kDecodeTypeDelLink = 17;
constexpr uint16_t kDecodeTypeNewAddr = 20;
constexpr uint16_t kDecodeTypeDelAddr = 21;
constexpr uint16_t kDecodeTypeNewNeigh = 28;
constexpr uint16_t kDecodeTypeDelNeigh = 29;
constexpr uint16_t kDecodeTypeXfrmNewAe = 30;
constexpr uint16_t kDecodeTypeNewPrefix = 52;
static_assert(kDecodeTypeNewLink == RTM_NEWLINK && kDecodeTypeDelLink == RTM_DELLINK);
static_assert(kDecodeTypeNewAddr == RTM_NEWADDR && kDecodeTypeDelAddr == RTM_DELADDR);
static_assert(kDecodeTypeNewNeigh == RTM_NEWNEIGH && kDecodeTypeDelNeigh == RTM_DELNEIGH);
static_assert(kDecodeTypeXfrmNewAe == XFRM_MSG_NEWAE && kDecodeTypeNewPrefix == RTM_NEWPREFIX);

// Offsets within a message.
constexpr size_t kDecodeAddrAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct ifaddrmsg);             // 24
constexpr size_t kDecodePrefixAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct prefixmsg);           // 28
constexpr size_t kDecodeXfrmAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct xfrm_aevent_id);        // 64
constexpr uint16_t kDecodeXfrmReplayValLen = kalvor::kAttrHdrLen + sizeof(struct xfrm_replay_state);  // 16
static_assert(kDecodeAddrAttrOffset == 24 && kDecodePrefixAttrOffset == 28 && kDecodeXfrmAttrOffset == 64);

// Attribute types of address messages, and the link-message numbers the
// decoder applies to them as well.
constexpr uint16_t kDecodeIflaProtinfo = 12;
constexpr uint16_t kDecodeIflaOperstate = 16;
constexpr uint16_t kDecodeIflaLinkmode = 17;
constexpr uint16_t kDecodeInet6Flags = 1;
constexpr uint16_t kDecodeInet6Cacheinfo = 5;
static_assert(kDecodeIflaProtinfo == IFLA_PROTINFO && kDecodeIflaOperstate == IFLA_OPERSTATE &&
              kDecodeIflaLinkmode == IFLA_LINKMODE);
static_assert(kDecodeInet6Flags == IFLA_INET6_FLAGS && kDecodeInet6Cacheinfo == IFLA_INET6_CACHEINFO);

// The bytes of b from off on; empty when b is shorter.
bytes decode_tail(bytes b, size_t off) { return off < b.size() ? b.subspan(off) : bytes{}; }

// The first payload byte, 0 when there is none.
unsigned decode_first_byte(bytes payload) { return payload.empty() ? 0u : payload[0]; }

// ---- Flag names of the log lines ----------------------------------------------

constexpr std::array<const char *, 18> kDecodeLinkFlagNames = {
    "UP ",        "BROADCAST ", "DEBUG ",     "LOOPBACK ", "POINTOPOINT ", "NOTRAILERS ",
    "RUNNING ",   "NOARP ",     "PROMISC ",   "ALLMULTI ", "MASTER ",      "SLAVE ",
    "MULTICAST ", "PORTSEL ",   "AUTOMEDIA ", "DYNAMIC ",  "LOWER_UP ",    "DORMANT ",
};

const char *decode_link_flag(uint32_t flags, unsigned bit) {
  return (flags & (1u << bit)) != 0 ? kDecodeLinkFlagNames[bit] : "";
}

#define KALVOR_DECODE_LINK_FLAGS(v)                                                                       \
  decode_link_flag(v, 0), decode_link_flag(v, 1), decode_link_flag(v, 2), decode_link_flag(v, 3),         \
      decode_link_flag(v, 4), decode_link_flag(v, 5), decode_link_flag(v, 6), decode_link_flag(v, 7),     \
      decode_link_flag(v, 8), decode_link_flag(v, 9), decode_link_flag(v, 10), decode_link_flag(v, 11),   \
      decode_link_flag(v, 12), decode_link_flag(v, 13), decode_link_flag(v, 14), decode_link_flag(v, 15), \
      decode_link_flag(v, 16), decode_link_flag(v, 17)

const char *decode_addr_flag(uint8_t flags, uint8_t bit, const char *name) { return (flags & bit) != 0 ? name : ""; }

// ---- Address messages -----------------------------------------------------------

// The address decoder's lines carry the name of the exported call, from
// whichever helper writes them.
constexpr const char kDecodeAddrName[] = "kalvor_nl_decode_rtm_addr";

// Fills an address field in the address convention: the message's family in
// the first two bytes, the attribute's raw bytes from byte 2, the rest zero
// (already, when zeroed is set).
void decode_store_address(struct sockaddr_storage &field, uint8_t family, bytes payload, bool zeroed) {
  if (!zeroed) std::memset(&field, 0, sizeof field);
  const uint16_t fam = family;
  std::memcpy(&field, &fam, sizeof fam);
  const size_t room = sizeof field - sizeof fam;
  const size_t n = payload.size() < room ? payload.size() : room;
  if (n > 0) std::memcpy(reinterpret_cast<uint8_t *>(&field) + sizeof fam, payload.data(), n);
}

const uint8_t *decode_raw_address(const struct sockaddr_storage &field) {
  return reinterpret_cast<const uint8_t *>(&field) + sizeof(uint16_t);
}

// The line of an address attribute, in the form of the message's family.
[[gnu::noinline, gnu::cold]] void log_address_attr(const char *name, uint8_t family,
                                                   const struct sockaddr_storage &field) {
  const uint8_t *raw = decode_raw_address(field);
  if (family == AF_INET6) {
    KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Attribute: %sIPv6 addr [" KALVOR_IPV6_FMT "]", name,
                   KALVOR_IPV6_ARGS(raw));
  } else {
    KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Attribute: %sIPv4 addr [" KALVOR_IPV4_FMT "]", name,
                   KALVOR_IPV4_ARGS(raw));
  }
}

// Stores an address attribute into its field, sets its bit and, when
// log_attrs, logs it. The field is still zero when the record came zeroed
// and no earlier attribute of the message wrote it.
inline void decode_address_attr(kalvor_nl_addr_info &info, struct sockaddr_storage &field, uint32_t bit,
                                const char *name, bytes payload, bool zeroed, bool log_attrs) {
  const uint8_t family = info.hdr.ifa_family;
  decode_store_address(field, family, payload, zeroed && (info.param_mask & bit) == 0);
  info.param_mask |= bit;
  if (log_attrs) log_address_attr(name, family, field);
}

// The nested inet6 attributes of a link message.
void decode_inet6_protinfo(kalvor_nl_addr_info &info, bytes block, bool log_attrs) {
  info.proto_mask = 0;
  kalvor::attr_cursor cursor{block};
  for (kalvor::attr nested; kalvor::next_attr(cursor, nested);) {
    switch (nested.type) {
      case kDecodeInet6Flags:
        kalvor::copy_clamped(&info.inet6_flags, sizeof info.inet6_flags, nested.payload);
        info.param_mask |= KALVOR_ADDR_PARAM_INET6_FLAGS;
        break;
      case 2:
      case 3:
      case 4: break;
      case kDecodeInet6Cacheinfo:
        kalvor::copy_clamped(&info.inet6_cache_info, sizeof info.inet6_cache_info, nested.payload);
        info.proto_mask |= KALVOR_ADDR_PROTO_PARAM_CACHE_INFO;
        if (log_attrs)
          KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM,
                         "Attribute: Address Cache Info - max_reasm_len=%d tstamp=0x%x reachable_time=0x%x "
                         "retrans_time=0x%x\n",
                         static_cast<int>(info.inet6_cache_info.max_reasm_len), info.inet6_cache_info.tstamp,
                         info.inet6_cache_info.reachable_time, info.inet6_cache_info.retrans_time);
        break;
      default:
        KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n",
                       static_cast<unsigned>(nested.type));
        break;
    }
  }
}

// The address decoder behind the exported call and the dispatcher. zeroed
// says the record is all zero on entry (the dispatcher has just cleared it),
// so an address field needs no zero-fill before its first store.
void decode_rtm_addr(bytes message, kalvor_nl_addr_info &info, bool zeroed) {
  KALVOR_LOG_TRACE_AS_(kDecodeAddrName, "Entering function %s\n");
  kalvor::copy_clamped(&info.hdr, sizeof info.hdr, decode_tail(message, kalvor::kNlmsgHdrLen));
  const uint8_t flags = info.hdr.ifa_flags;
  KALVOR_LOG_AS_(
      kDecodeAddrName, KALVOR_LOG_MEDIUM,
      "Metainfo:  Family=%d PrefixLen=%d Scope=0x%x Index=%d Flags=[0x%x]%s%s%s%s%s%s%s%s\n", info.hdr.ifa_family,
      info.hdr.ifa_prefixlen, static_cast<unsigned>(info.hdr.ifa_scope), static_cast<int>(info.hdr.ifa_index),
      static_cast<unsigned>(flags), decode_addr_flag(flags, IFA_F_TEMPORARY, "TEMPORARY "),
      decode_addr_flag(flags, IFA_F_HOMEADDRESS, "HOMEADDRESS "),
      decode_addr_flag(flags, IFA_F_OPTIMISTIC, "OPTIMISTIC "), decode_addr_flag(flags, IFA_F_NODAD, "NODAD "),
      decode_addr_flag(flags, IFA_F_DADFAILED, "DADFAILED "), decode_addr_flag(flags, IFA_F_DEPRECATED, "DEPRECATED "),
      decode_addr_flag(flags, IFA_F_TENTATIVE, "TENTATIVE "), decode_addr_flag(flags, IFA_F_PERMANENT, "PERMANENT "));
  info.param_mask = 0;
  // Each attribute line is a medium-level message: one routing test for the
  // whole message spares a reload of the routing globals per attribute.
  const bool log_attrs = KALVOR_LOG_WANTED(KALVOR_LOG_MEDIUM);
  const uint8_t family = info.hdr.ifa_family;

  // An IPv4 message keeps its first address attribute, any other its last.
  bool ipv4_addr_taken = false;
  kalvor::attr_cursor cursor{decode_tail(message, kDecodeAddrAttrOffset)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    switch (attr.type) {
      case IFA_ADDRESS:
        if (ipv4_addr_taken) {
          uint8_t raw[4];
          kalvor::copy_clamped(raw, sizeof raw, attr.payload);
          if (log_attrs) KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Received another address.");
          if (log_attrs)
            KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Attribute: PrefixIPV4 IPv4 addr [" KALVOR_IPV4_FMT "]",
                           KALVOR_IPV4_ARGS(raw));
          break;
        }
        decode_address_attr(info, info.addr, KALVOR_ADDR_PARAM_ADDRESS, "Prefix", attr.payload, zeroed, log_attrs);
        ipv4_addr_taken = family == AF_INET;
        break;
      case IFA_LOCAL:
        decode_address_attr(info, info.local_addr, KALVOR_ADDR_PARAM_LOCAL, "Local", attr.payload, zeroed, log_attrs);
        break;
      case IFA_LABEL:
        kalvor::copy_clamped(info.label, sizeof info.label, attr.payload);
        info.label[sizeof info.label - 1] = '\0';
        info.param_mask |= KALVOR_ADDR_PARAM_LABEL;
        if (log_attrs) KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Attribute: Label name %s\n", info.label);
        break;
      case IFA_BROADCAST:
        decode_address_attr(info, info.bcast_addr, KALVOR_ADDR_PARAM_BROADCAST, "Broadcast", attr.payload, zeroed,
                            log_attrs);
        break;
      case IFA_ANYCAST:
        decode_address_attr(info, info.acast_addr, KALVOR_ADDR_PARAM_ANYCAST, "Anycast", attr.payload, zeroed,
                            log_attrs);
        break;
      case IFA_CACHEINFO:
        kalvor::copy_clamped(&info.cache_info, sizeof info.cache_info, attr.payload);
        info.param_mask |= KALVOR_ADDR_PARAM_CACHE_INFO;
        if (log_attrs)
          KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM,
                         "Attribute: Address Cache Info - prefered=%d valid=%d cstamp=0x%x tstamp=0x%x\n",
                         static_cast<int>(info.cache_info.prefered), static_cast<int>(info.cache_info.valid),
                         info.cache_info.cstamp, info.cache_info.tstamp);
        break;
      case IFA_MULTICAST:
        decode_address_attr(info, info.mcast_addr, KALVOR_ADDR_PARAM_MULTICAST, "Multicast", attr.payload, zeroed,
                            log_attrs);
        break;
      case kDecodeIflaProtinfo: decode_inet6_protinfo(info, attr.payload, log_attrs); break;
      case kDecodeIflaOperstate:
        if (log_attrs)
          KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Attribute: OperState: %d\n",
                         decode_first_byte(attr.payload));
        break;
      case kDecodeIflaLinkmode:
        if (log_attrs)
          KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_MEDIUM, "Attribute: LinkMode: %d\n",
                         decode_first_byte(attr.payload));
        break;
      default:
        KALVOR_LOG_AS_(kDecodeAddrName, KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n",
                       static_cast<unsigned>(attr.type));
        break;
    }
  }
  KALVOR_LOG_TRACE_AS_(kDecodeAddrName, "Exiting function %s\n");
}

// ---- Dispatcher steps -------------------------------------------------------------
// Every line is logged from the step's own body, so that it carries the step's
// name; the walks therefore use the pull-style cursors.

// The link header of RTM_NEWLINK and RTM_DELLINK; the attributes are not decoded.
void kalvor_nl_decode_rtm_link(bytes message, struct ifinfomsg &link_info) {
  kalvor_log_func_entry();
  kalvor::copy_clamped(&link_info, sizeof link_info, decode_tail(message, kalvor::kNlmsgHdrLen));
  kalvor_log(KALVOR_LOG_MEDIUM,
             "Metainfo:  Index=%d Family=%d Type=0x%x Change=[0x%x]%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s "
             "Flags=[0x%x]%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n",
             link_info.ifi_index, link_info.ifi_family, static_cast<unsigned>(link_info.ifi_type), link_info.ifi_change,
             KALVOR_DECODE_LINK_FLAGS(link_info.ifi_change), link_info.ifi_flags,
             KALVOR_DECODE_LINK_FLAGS(link_info.ifi_flags));
  kalvor_log_func_exit();
}

// XFRM_MSG_NEWAE: the replay state from the first 16-byte XFRMA_REPLAY_VAL,
// and the xfrm_aevent_id after the netlink header.
void kalvor_nl_decode_xfrm_msg(bytes message, kalvor_nl_xfrm_info &xfrm_info) {
  kalvor_log_func_entry();
  kalvor_log(KALVOR_LOG_MEDIUM, "kalvor_nl_decode_xfrm_msg ENTRY");
  if (message.size() >= kDecodeXfrmAttrOffset + kalvor::kAttrHdrLen) {
    kalvor::attr_cursor cursor{message.subspan(kDecodeXfrmAttrOffset)};
    for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
      if (attr.type != XFRMA_REPLAY_VAL || attr.payload.size() + kalvor::kAttrHdrLen != kDecodeXfrmReplayValLen) {
        continue;
      }
      std::unique_ptr<struct xfrm_replay_state, decltype(&std::free)> replay(
          static_cast<struct xfrm_replay_state *>(std::malloc(sizeof(struct xfrm_replay_state))), &std::free);
      if (replay == nullptr) {
        kalvor_log(KALVOR_LOG_ERROR, "Failed to allocate memory for xfrm replay struct");
        break;
      }
      kalvor::copy_clamped(replay.get(), sizeof *replay, attr.payload);
      xfrm_info.replay_state = *replay;
      break;
    }
  }
  kalvor::copy_clamped(&xfrm_info.aevent_id, sizeof xfrm_info.aevent_id, decode_tail(message, kalvor::kNlmsgHdrLen));
  kalvor_log_func_exit();
}

// RTM_NEWPREFIX: the prefixmsg and its address and cache-info attributes.
void kalvor_nl_decode_rtm_prefix(bytes message, kalvor_nl_prefix_info &prefix_info) {
  kalvor_log_func_entry();
  std::memset(&prefix_info, 0, sizeof prefix_info);
  kalvor_log(KALVOR_LOG_MEDIUM, "Processing RTM_NEWPREFIX\n");
  kalvor::copy_clamped(&prefix_info.pfx_hdr, sizeof prefix_info.pfx_hdr, decode_tail(message, kalvor::kNlmsgHdrLen));
  kalvor::attr_cursor cursor{decode_tail(message, kDecodePrefixAttrOffset)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    switch (attr.type) {
      case PREFIX_CACHEINFO:
        kalvor::copy_clamped(&prefix_info.pfx_cache_info, sizeof prefix_info.pfx_cache_info, attr.payload);
        kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: Prefix Cache Info - preferred=0x%x valid=0x%x\n",
                   prefix_info.pfx_cache_info.preferred_time, prefix_info.pfx_cache_info.valid_time);
        break;
      case PREFIX_ADDRESS: {
        // The bare prefix lands at the start of pfx_data; the lines read the
        // record as the option layout all the same.
        kalvor::copy_clamped(&prefix_info.pfx_data, sizeof prefix_info.pfx_data, attr.payload);
        const kalvor_nl_prefix_data &data = prefix_info.pfx_data;
        kalvor_log(KALVOR_LOG_MEDIUM,
                   "Attribute: Prefix Info - type=%d length=%d prefix_len=%d valid=%d autoconf=%d onlink=%d "
                   "prefered=%d\n",
                   data.type, data.length, data.prefix_len, data.valid, (data.flags & KALVOR_PFX_FLAG_AUTOCONF) != 0,
                   (data.flags & KALVOR_PFX_FLAG_ONLINK) != 0, data.prefered);
        kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: PrefixIPv6 addr [" KALVOR_IPV6_FMT "]",
                   KALVOR_IPV6_ARGS(data.prefix));
        break;
      }
      default:
        kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n", static_cast<unsigned>(attr.type));
        break;
    }
  }
  kalvor_log_func_exit();
}

}  // namespace

extern "C" {

KALVOR_API void kalvor_nl_decode_rtm_addr(const void *msg, int32_t len, kalvor_nl_addr_info *addr_info) {
  kalvor_assert(msg != nullptr);
  kalvor_assert(addr_info != nullptr);
  // A negative length is no bytes at all.
  decode_rtm_addr(kalvor::bytes_of(msg, len > 0 ? static_cast<size_t>(len) : 0), *addr_info, false);
}

KALVOR_API int kalvor_nl_decode_nlmsg(const void *buf, uint32_t len, kalvor_nl_decoded_msg *msg) {
  kalvor_assert(buf != nullptr);
  kalvor_assert(msg != nullptr);
  kalvor_log_func_entry();
  // Through the C library's memset: for a size it knows, GCC on x86 inlines
  // a rep stos, which is much slower on this record than the C library's
  // vector stores. The barrier hides the size; other compilers and targets
  // are unaffected.
  size_t record_size = sizeof *msg;
  asm("" : "+r"(record_size));
  std::memset(msg, 0, record_size);
  bool addr_written = false;
  kalvor::nlmsg_cursor cursor{kalvor::bytes_of(buf, len)};
  for (kalvor::nlmsg current; kalvor::next_nlmsg(cursor, current);) {
    const bytes message = current.message;
    switch (current.type) {
      case KALVOR_NL_EVENT: {
        kalvor_log(KALVOR_LOG_MEDIUM, "Processing KALVOR_NL_EVENT\n");
        const bytes block = message.subspan(kalvor::kNlmsgHdrLen);
        kalvor_nl_decode_kalvor_event(block.data(), static_cast<uint32_t>(block.size()), &msg->event_info);
        msg->param_mask |= KALVOR_NL_PARAM_EVENT;
        break;
      }
      case kDecodeTypeNewLink:
      case kDecodeTypeDelLink:
        kalvor_log(KALVOR_LOG_MEDIUM, "Processing %s\n",
                   current.type == kDecodeTypeNewLink ? "RTM_NEWLINK" : "RTM_DELLINK");
        kalvor_nl_decode_rtm_link(message, msg->link_info);
        msg->param_mask |= KALVOR_NL_PARAM_LINK;
        break;
      case kDecodeTypeNewAddr:
      case kDecodeTypeDelAddr:
        kalvor_log(KALVOR_LOG_MEDIUM, "Processing %s\n",
                   current.type == kDecodeTypeNewAddr ? "RTM_NEWADDR" : "RTM_DELADDR");
        // The first address message of the datagram finds its fields zeroed.
        decode_rtm_addr(message, msg->addr_info, !addr_written);
        addr_written = true;
        msg->param_mask |= KALVOR_NL_PARAM_ADDR;
        break;
      case kDecodeTypeNewNeigh:
      case kDecodeTypeDelNeigh:
        kalvor_log(KALVOR_LOG_MEDIUM, "Received %s, ignoring\n",
                   current.type == kDecodeTypeNewNeigh ? "RTM_NEWNEIGH" : "RTM_DELNEIGH");
        continue;
      case kDecodeTypeXfrmNewAe:
        kalvor_log(KALVOR_LOG_MEDIUM, "Processing XFRM_MSG_NEWAE\n");
        kalvor_nl_decode_xfrm_msg(message, msg->xfrm_info);
        // The replay event stands for the whole datagram.
        msg->param_mask = KALVOR_NL_PARAM_XFRM;
        break;
      case kDecodeTypeNewPrefix:
        kalvor_nl_decode_rtm_prefix(message, msg->prefix_info);
        msg->param_mask |= KALVOR_NL_PARAM_PREFIX;
        break;
      default:
        kalvor_log(KALVOR_LOG_MEDIUM, "Unsupported NetLink message, ignoring type 0x%x\n",
                   static_cast<unsigned>(current.type));
        continue;
    }
    msg->type = current.type;
  }
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"
