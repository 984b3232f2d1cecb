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
#include <climits>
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
constexpr size_t kDecodeAddrAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct ifaddrmsg);  // 24
constexpr size_t kDecodePrefixAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct prefixmsg);  // 28
constexpr size_t kDecodeXfrmAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct xfrm_aevent_id);  // 64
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
    "UP ",       "BROADCAST ", "DEBUG ",   "LOOPBACK ",  "POINTOPOINT ", "NOTRAILERS ",
    "RUNNING ",  "NOARP ",     "PROMISC ", "ALLMULTI ",  "MASTER ",      "SLAVE ",
    "MULTICAST ", "PORTSEL ",  "AUTOMEDIA ", "DYNAMIC ", "LOWER_UP ",    "DORMANT ",
};

const char *decode_link_flag(uint32_t flags, unsigned bit) {
  return (flags & (1u << bit)) != 0 ? kDecodeLinkFlagNames[bit] : "";
}

#define KALVOR_DECODE_LINK_FLAGS(v)                                                                          \
  decode_link_flag(v, 0), decode_link_flag(v, 1), decode_link_flag(v, 2), decode_link_flag(v, 3),            \
      decode_link_flag(v, 4), decode_link_flag(v, 5), decode_link_flag(v, 6), decode_link_flag(v, 7),        \
      decode_link_flag(v, 8), decode_link_flag(v, 9), decode_link_flag(v, 10), decode_link_flag(v, 11),      \
      decode_link_flag(v, 12), decode_link_flag(v, 13), decode_link_flag(v, 14), decode_link_flag(v, 15),    \
      decode_link_flag(v, 16), decode_link_flag(v, 17)

const char *decode_addr_flag(uint8_t flags, uint8_t bit, const char *name) { return (flags & bit) != 0 ? name : ""; }

// ---- Address messages -----------------------------------------------------------

// The address record that the dispatcher has just zeroed and hands to the
// address decoder, on this thread; its fields need no second zero-fill
// until they are first written.
thread_local const kalvor_nl_addr_info *decode_zeroed_addr_info = nullptr;

// Fills an address field in the address convention: the message's family in
// the first two bytes, the attribute's raw bytes from byte 2, the rest zero
// (already, when zeroed is set).

void decode_store_address(struct sockaddr_storage &field, uint8_t family, bytes payload, bool zeroed) {
  // The field is zeroed with plain 8-byte stores first: GCC makes a memset of
  // the rest (or of the whole field) a rep stos, which alone costs more than
  // all the rest of an address attribute.
  auto *words = reinterpret_cast<uint8_t *>(&field);
  constexpr uint64_t zero = 0;
  if (!zeroed) {
#pragma GCC unroll 16
    for (size_t off = 0; off < sizeof field; off += sizeof zero) std::memcpy(words + off, &zero, sizeof zero);
  }
  const uint16_t fam = family;
  std::memcpy(&field, &fam, sizeof fam);
  const size_t room = sizeof field - sizeof fam;
  kalvor::copy_clamped(words + sizeof fam, payload.size() < room ? payload.size() : room, payload);
}

const uint8_t *decode_raw_address(const struct sockaddr_storage &field) {
  return reinterpret_cast<const uint8_t *>(&field) + sizeof(uint16_t);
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
             link_info.ifi_index, link_info.ifi_family, static_cast<unsigned>(link_info.ifi_type),
             link_info.ifi_change, KALVOR_DECODE_LINK_FLAGS(link_info.ifi_change), link_info.ifi_flags,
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
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: PrefixIPv6 addr [" KALVOR_IPV6_FMT "]", KALVOR_IPV6_ARGS(data.prefix));
      break;
    }
    default:
      kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n", static_cast<unsigned>(attr.type));
      break;
    }
  }
  kalvor_log_func_exit();
}

// The length handed to the address decoder; a message can never exceed what
// an int32_t holds there, so larger ones are cut rather than made negative.
int32_t decode_addr_len(size_t len) { return len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len); }

}  // namespace

extern "C" {

KALVOR_API void kalvor_nl_decode_rtm_addr(const void *msg, int32_t len, kalvor_nl_addr_info *addr_info) {
  kalvor_assert(msg != nullptr);
  kalvor_assert(addr_info != nullptr);
  kalvor_log_func_entry();
  // A negative length is no bytes at all.
  const bytes message = kalvor::bytes_of(msg, len > 0 ? static_cast<size_t>(len) : 0);
  kalvor_nl_addr_info &info = *addr_info;
  kalvor::copy_clamped(&info.hdr, sizeof info.hdr, decode_tail(message, kalvor::kNlmsgHdrLen));
  const uint8_t flags = info.hdr.ifa_flags;
  // Each line below is a medium-level message: one routing test for the
  // whole message spares a reload of the routing globals per attribute.
  const bool log_attrs = KALVOR_LOG_WANTED(KALVOR_LOG_MEDIUM);
#define KALVOR_DECODE_ADDR_LOG(...)                            \
  do {                                                         \
    if (log_attrs) kalvor_log(KALVOR_LOG_MEDIUM, __VA_ARGS__); \
  } while (0)
  KALVOR_DECODE_ADDR_LOG(
      "Metainfo:  Family=%d PrefixLen=%d Scope=0x%x Index=%d Flags=[0x%x]%s%s%s%s%s%s%s%s\n", info.hdr.ifa_family,
      info.hdr.ifa_prefixlen, static_cast<unsigned>(info.hdr.ifa_scope), static_cast<int>(info.hdr.ifa_index),
      static_cast<unsigned>(flags), decode_addr_flag(flags, IFA_F_TEMPORARY, "TEMPORARY "),
      decode_addr_flag(flags, IFA_F_HOMEADDRESS, "HOMEADDRESS "),
      decode_addr_flag(flags, IFA_F_OPTIMISTIC, "OPTIMISTIC "), decode_addr_flag(flags, IFA_F_NODAD, "NODAD "),
      decode_addr_flag(flags, IFA_F_DADFAILED, "DADFAILED "), decode_addr_flag(flags, IFA_F_DEPRECATED, "DEPRECATED "),
      decode_addr_flag(flags, IFA_F_TENTATIVE, "TENTATIVE "), decode_addr_flag(flags, IFA_F_PERMANENT, "PERMANENT "));
  const bool zeroed = decode_zeroed_addr_info == &info;
  info.param_mask = 0;
  const uint8_t family = info.hdr.ifa_family;

// Stores an address attribute into its field and logs it in the form of the
// message's family.
#define KALVOR_DECODE_ADDRESS(name, member, bit)                                                           \
  do {                                                                                                     \
    decode_store_address(info.member, family, attr.payload, zeroed && (info.param_mask & (bit)) == 0);     \
    info.param_mask |= (bit);                                                                              \
    const uint8_t *raw = decode_raw_address(info.member);                                                  \
    if (family == AF_INET6) {                                                                              \
      KALVOR_DECODE_ADDR_LOG("Attribute: " name "IPv6 addr [" KALVOR_IPV6_FMT "]", KALVOR_IPV6_ARGS(raw)); \
    } else {                                                                                               \
      KALVOR_DECODE_ADDR_LOG("Attribute: " name "IPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(raw)); \
    }                                                                                                      \
  } while (0)

  // An IPv4 message keeps its first address attribute, any other its last.
  bool ipv4_addr_taken = false;
  kalvor::attr_cursor cursor{decode_tail(message, kDecodeAddrAttrOffset)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    switch (attr.type) {
    case IFA_ADDRESS:
      if (ipv4_addr_taken) {
        uint8_t raw[4];
        kalvor::copy_clamped(raw, sizeof raw, attr.payload);
        KALVOR_DECODE_ADDR_LOG("Received another address.");
        KALVOR_DECODE_ADDR_LOG("Attribute: PrefixIPV4 IPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(raw));
        break;
      }
      KALVOR_DECODE_ADDRESS("Prefix", addr, KALVOR_ADDR_PARAM_ADDRESS);
      ipv4_addr_taken = family == AF_INET;
      break;
    case IFA_LOCAL:
      KALVOR_DECODE_ADDRESS("Local", local_addr, KALVOR_ADDR_PARAM_LOCAL);
      break;
    case IFA_LABEL:
      kalvor::copy_clamped(info.label, sizeof info.label, attr.payload);
      info.label[sizeof info.label - 1] = '\0';
      info.param_mask |= KALVOR_ADDR_PARAM_LABEL;
      KALVOR_DECODE_ADDR_LOG("Attribute: Label name %s\n", info.label);
      break;
    case IFA_BROADCAST:
      KALVOR_DECODE_ADDRESS("Broadcast", bcast_addr, KALVOR_ADDR_PARAM_BROADCAST);
      break;
    case IFA_ANYCAST:
      KALVOR_DECODE_ADDRESS("Anycast", acast_addr, KALVOR_ADDR_PARAM_ANYCAST);
      break;
    case IFA_CACHEINFO:
      kalvor::copy_clamped(&info.cache_info, sizeof info.cache_info, attr.payload);
      info.param_mask |= KALVOR_ADDR_PARAM_CACHE_INFO;
      KALVOR_DECODE_ADDR_LOG("Attribute: Address Cache Info - prefered=%d valid=%d cstamp=0x%x tstamp=0x%x\n",
                             static_cast<int>(info.cache_info.prefered), static_cast<int>(info.cache_info.valid),
                             info.cache_info.cstamp, info.cache_info.tstamp);
      break;
    case IFA_MULTICAST:
      KALVOR_DECODE_ADDRESS("Multicast", mcast_addr, KALVOR_ADDR_PARAM_MULTICAST);
      break;
    case kDecodeIflaProtinfo: {
      // The nested inet6 attributes of a link message.
      info.proto_mask = 0;
      kalvor::attr_cursor nested_cursor{attr.payload};
      for (kalvor::attr nested; kalvor::next_attr(nested_cursor, nested);) {
        switch (nested.type) {
        case kDecodeInet6Flags:
          kalvor::copy_clamped(&info.inet6_flags, sizeof info.inet6_flags, nested.payload);
          info.param_mask |= KALVOR_ADDR_PARAM_INET6_FLAGS;
          break;
        case 2:
        case 3:
        case 4:
          break;
        case kDecodeInet6Cacheinfo:
          kalvor::copy_clamped(&info.inet6_cache_info, sizeof info.inet6_cache_info, nested.payload);
          info.proto_mask |= KALVOR_ADDR_PROTO_PARAM_CACHE_INFO;
          KALVOR_DECODE_ADDR_LOG(
              "Attribute: Address Cache Info - max_reasm_len=%d tstamp=0x%x reachable_time=0x%x "
              "retrans_time=0x%x\n",
              static_cast<int>(info.inet6_cache_info.max_reasm_len), info.inet6_cache_info.tstamp,
              info.inet6_cache_info.reachable_time, info.inet6_cache_info.retrans_time);
          break;
        default:
          kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n",
                     static_cast<unsigned>(nested.type));
          break;
        }
      }
      break;
    }
    case kDecodeIflaOperstate:
      KALVOR_DECODE_ADDR_LOG("Attribute: OperState: %d\n", decode_first_byte(attr.payload));
      break;
    case kDecodeIflaLinkmode:
      KALVOR_DECODE_ADDR_LOG("Attribute: LinkMode: %d\n", decode_first_byte(attr.payload));
      break;
    default:
      kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n", static_cast<unsigned>(attr.type));
      break;
    }
  }
#undef KALVOR_DECODE_ADDR_LOG
#undef KALVOR_DECODE_ADDRESS
  kalvor_log_func_exit();
}

KALVOR_API int kalvor_nl_decode_nlmsg(const void *buf, uint32_t len, kalvor_nl_decoded_msg *msg) {
  kalvor_assert(buf != nullptr);
  kalvor_assert(msg != nullptr);
  kalvor_log_func_entry();
  // Through the C library's memset: for a size it knows, GCC inlines a
  // rep stos, which takes twice as long here as the library's vector stores.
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
      kalvor_log(KALVOR_LOG_MEDIUM, "Processing %s\n", current.type == kDecodeTypeNewLink ? "RTM_NEWLINK" : "RTM_DELLINK");
      kalvor_nl_decode_rtm_link(message, msg->link_info);
      msg->param_mask |= KALVOR_NL_PARAM_LINK;
      break;
    case kDecodeTypeNewAddr:
    case kDecodeTypeDelAddr:
      kalvor_log(KALVOR_LOG_MEDIUM, "Processing %s\n", current.type == kDecodeTypeNewAddr ? "RTM_NEWADDR" : "RTM_DELADDR");
      // The first address message of the datagram finds its fields zeroed.
      if (!addr_written) decode_zeroed_addr_info = &msg->addr_info;
      addr_written = true;
      kalvor_nl_decode_rtm_addr(message.data(), decode_addr_len(message.size()), &msg->addr_info);
      decode_zeroed_addr_info = nullptr;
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
