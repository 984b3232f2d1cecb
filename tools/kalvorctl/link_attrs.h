// SPDX-License-Identifier: Apache-2.0
// What a link message says beyond the header that the library's link record
// keeps: the name, MTU, operational state and hardware address, read from
// the message's attributes with the library's checked walk.
#ifndef KALVORCTL_LINK_ATTRS_H
#define KALVORCTL_LINK_ATTRS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvorctl {

struct link_attrs {
  std::optional<std::string> ifname;       // IFLA_IFNAME
  std::optional<uint32_t> mtu;             // IFLA_MTU
  std::optional<uint8_t> operstate;        // IFLA_OPERSTATE, IF_OPER_*
  std::optional<std::vector<uint8_t>> hw;  // IFLA_ADDRESS
};

// The attributes of the link message (RTM_NEWLINK or RTM_DELLINK, from its
// netlink header) of len bytes at msg; all empty for any other message or a
// message too short for its header. Attributes cut short are left out.
link_attrs link_message_attrs(const uint8_t *msg, size_t len);

// Those of the last link message of a datagram, which is the one the
// library's decoded record describes.
link_attrs last_link_attrs(const uint8_t *datagram, size_t len);

// "UP", "DOWN", ... as ip prints IF_OPER_*; "UNKNOWN" for a value it does
// not know.
const char *operstate_name(uint8_t state);

// "6e:5c:00:aa:01:02".
std::string hw_address_text(const std::vector<uint8_t> &hw);

}  // namespace kalvorctl

#endif
