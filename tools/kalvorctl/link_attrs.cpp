// SPDX-License-Identifier: Apache-2.0
#include "link_attrs.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstring>

#include "kalvor_attr.h"
#include "text.h"

namespace kalvorctl {

// Two checks come before the walk: the netlink framing, then the message type and room for the
// ifinfomsg header. Failing either returns the empty struct, so callers need no error path.
link_attrs link_message_attrs(const uint8_t *msg, size_t len) {
  link_attrs out;
  const kalvor::bytes message = kalvor::bytes_of(msg, len);
  if (!kalvor::nlmsg_ok(message)) return out;
  const uint16_t type = kalvor::load<uint16_t>(message, 4);
  const size_t header = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct ifinfomsg));
  // The walk is bounded by the message's own length field, not by len, so bytes behind the message
  // are not taken for attributes. With a 16-byte netlink header and a 16-byte ifinfomsg, a message
  // of exactly 32 bytes passes and yields no attributes.
  const size_t whole = kalvor::load<uint32_t>(message, 0);
  if ((type != RTM_NEWLINK && type != RTM_DELLINK) || whole < header) return out;
  kalvor::attr_cursor cursor{message.subspan(header, whole - header)};
  // When an attribute type occurs twice, the later usable one replaces the earlier.
  for (kalvor::attr a; kalvor::next_attr(cursor, a);) {
    switch (a.type) {
      case IFLA_IFNAME: {
        const auto *text = reinterpret_cast<const char *>(a.payload.data());
        // The search for the terminator stops at the payload's end, since a name may come without
        // one. An empty name leaves ifname unset.
        const size_t n = strnlen(text, a.payload.size());
        if (n > 0) out.ifname = std::string(text, n);
        break;
      }
      case IFLA_MTU:
        if (a.payload.size() >= sizeof(uint32_t)) out.mtu = kalvor::load<uint32_t>(a.payload, 0);
        break;
      case IFLA_OPERSTATE:
        if (!a.payload.empty()) out.operstate = a.payload[0];
        break;
      case IFLA_ADDRESS:
        if (!a.payload.empty()) out.hw = std::vector<uint8_t>(a.payload.begin(), a.payload.end());
        break;
      default: break;
    }
  }
  return out;
}

link_attrs last_link_attrs(const uint8_t *datagram, size_t len) {
  link_attrs out;
  kalvor::for_each_nlmsg(kalvor::bytes_of(datagram, len), [&out](const kalvor::nlmsg &m) {
    // The whole struct is replaced, so nothing from an earlier link message mixes with the last
    // one.
    if (m.type == RTM_NEWLINK || m.type == RTM_DELLINK) out = link_message_attrs(m.message.data(), m.message.size());
  });
  return out;
}

const char *operstate_name(uint8_t state) {
  static constexpr std::array<const char *, 7> kNames = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                                         "TESTING", "DORMANT",    "UP"};
  // State 6 gives "UP"; 7 and above fall outside the table.
  return state < kNames.size() ? kNames[state] : "UNKNOWN";
}

std::string hw_address_text(const std::vector<uint8_t> &hw) {
  std::string out;
  for (const uint8_t byte : hw) {
    if (!out.empty()) out += ':';
    out += tools::format("%02x", byte);
  }
  return out;
}

}  // namespace kalvorctl
