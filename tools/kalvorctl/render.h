// SPDX-License-Identifier: Apache-2.0
// Text and JSON forms of the records kalvorctl prints. The JSON field names
// are a stable interface for scripts (docs/json.md lists them); change them
// only together with that document.
#ifndef KALVORCTL_RENDER_H
#define KALVORCTL_RENDER_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "kalvor_netlink.h"
#include "link_attrs.h"

namespace kalvorctl {

using json = nlohmann::ordered_json;

// The version of the JSON layout, in every object's "format" field.
constexpr int kJsonFormat = 1;

// One JSON object on one line, "format" right after "kind"; invalid UTF-8 in
// names is replaced, never fatal.
std::string json_line(const json &object);

// An address field of the library's convention (family in bytes 0-1, raw
// address from byte 2) as text: IPv4 dotted, IPv6 in the short form.
// Families other than 2 and 10 give "family N raw HEX".
std::string address_text(const struct sockaddr_storage &addr);
uint16_t address_family(const struct sockaddr_storage &addr);

// The daemon's event record: only the fields its mask says are present.
json event_json(const kalvor_nl_event_info &event);
// One line, as `ip -o monitor` prints a record: grep finds every field.
std::string event_text(const kalvor_nl_event_info &event);
// The heading, then one indented field a line.
std::string event_text_multiline(const kalvor_nl_event_info &event);

// Kernel records from kalvor_nl_decode_nlmsg. nl_type is the netlink type of
// the message (it tells new from deleted). Interface names are looked up in
// this namespace and remembered, so a deleted interface keeps its name; a
// link message's own name (attrs) comes first. attrs adds what the message
// carries beyond the library's record: MTU, operational state, hardware
// address.
json link_json(uint32_t nl_type, const struct ifinfomsg &link, const link_attrs &attrs);
std::string link_text(uint32_t nl_type, const struct ifinfomsg &link, const link_attrs &attrs);
json addr_json(uint32_t nl_type, const kalvor_nl_addr_info &addr);
std::string addr_text(uint32_t nl_type, const kalvor_nl_addr_info &addr);
json prefix_json(const kalvor_nl_prefix_info &prefix);
std::string prefix_text(const kalvor_nl_prefix_info &prefix);
json xfrm_json(const kalvor_nl_xfrm_info &xfrm);
std::string xfrm_text(const kalvor_nl_xfrm_info &xfrm);

// Every part of a decoded record that its mask marks, one object or line each;
// link holds the attributes of the link message the record describes.
json decoded_parts_json(const kalvor_nl_decoded_msg &msg, const link_attrs &link);
std::string decoded_text(const kalvor_nl_decoded_msg &msg, const link_attrs &link);

}  // namespace kalvorctl

#endif
