// SPDX-License-Identifier: Apache-2.0
// Text and JSON forms of the library's records. The text forms follow what
// readers of `ip monitor` expect; the JSON forms keep one stable name per
// field (docs/json.md).
#include "render.h"

#include "text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvorctl {

namespace {

using tools::format;

std::string hex_bytes(const uint8_t *data, size_t len) { return tools::hex(data, len); }

// A device name of at most `max` bytes that need not be terminated; bytes
// outside printable ASCII are shown as \xNN in text.
std::string bounded_name(const char *name, size_t max) { return std::string(name, strnlen(name, max)); }

// Keeps a text record on one line: a newline in a name becomes the four characters \x0a. The loop
// variable is unsigned so that bytes from 0x80 up format as two hex digits and not as a
// sign-extended number.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += format("\\x%02x", c);
    }
  }
  return out;
}

// The address bytes are read from offset 2, directly behind the 16-bit family. A sockaddr_in has
// its port there, so these fields must not be cast to sockaddr_in or sockaddr_in6.
const uint8_t *raw_address(const struct sockaddr_storage &addr) {
  return reinterpret_cast<const uint8_t *>(&addr) + sizeof(uint16_t);
}

// Gives an empty string when inet_ntop does not support the family; callers therefore check for
// AF_INET or AF_INET6 first, or pass one of them as a constant.
std::string ip_text(int family, const void *raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, raw, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// A null result means there is no name, and each caller then falls back to the number.
const char *family_name(uint16_t family) {
  switch (family) {
    case AF_INET: return "inet";
    case AF_INET6: return "inet6";
    default: return nullptr;
  }
}

// The JSON value is a string for IPv4 and IPv6 and a number for any other family, so a reader must
// accept both types.
json family_json(uint16_t family) {
  if (const char *name = family_name(family)) return name;
  return family;
}

// The prefix length of a dotted IPv4 netmask stored in network order, or
// nothing when its one bits are not contiguous.
std::optional<unsigned> ipv4_prefix_len(uint32_t mask_network_order) {
  const uint32_t mask = ntohl(mask_network_order);
  const uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return static_cast<unsigned>(std::popcount(mask));
}

json plain_address_json(const struct sockaddr_storage &addr) {
  json out = {{"family", family_json(address_family(addr))}};
  const uint16_t family = address_family(addr);
  if (family == AF_INET || family == AF_INET6) {
    out["address"] = ip_text(family, raw_address(addr));
  } else {
    // For an unknown family the 16 bytes behind it, the size of an IPv6 address, are shown in hex
    // under another key, so "address" holds only IP text.
    out["raw"] = hex_bytes(raw_address(addr), 16);
  }
  return out;
}

// Address plus mask of the event's address and gateway records: an IPv4
// mask holds dotted netmask bytes, any other family a plain prefix length.
json masked_address_json(const struct sockaddr_storage &addr, uint32_t mask) {
  json out = plain_address_json(addr);
  if (address_family(addr) == AF_INET) {
    out["mask"] = ip_text(AF_INET, &mask);
    // A mask with gaps keeps its dotted form in "mask" but gets no "prefix_len".
    if (auto len = ipv4_prefix_len(mask)) out["prefix_len"] = *len;
  } else {
    out["prefix_len"] = mask;
  }
  return out;
}

std::string masked_address_text(const struct sockaddr_storage &addr, uint32_t mask) {
  std::string text = address_text(addr);
  if (address_family(addr) == AF_INET) {
    if (auto len = ipv4_prefix_len(mask)) return text + format("/%u", *len);
    return text + " mask " + ip_text(AF_INET, &mask);
  }
  return text + format("/%u", mask);
}

// Null for an event without a name here: event_json then leaves out event_name and event_heading
// prints the number alone.
const char *event_name(uint32_t event) {
  switch (event) {
    case KALVOR_EVENT_PING: return "ping";
    case KALVOR_EVENT_PING_RESP: return "ping_resp";
    case KALVOR_EVENT_USER_CMD: return "user_cmd";
    case KALVOR_EVENT_MAX: return "max";
    default: return nullptr;
  }
}

// ---- Interface names -----------------------------------------------------

std::mutex names_mutex;
// Guarded by names_mutex. Entries are overwritten but never erased, which is what lets a record
// about a vanished interface still show its name.
std::map<int, std::string> known_names;

// The interface's name in this namespace; a vanished interface keeps the name
// it had when last seen, and an unknown one is shown by its index.
void remember_interface_name(int index, const std::string &name) {
  std::lock_guard lock(names_mutex);
  known_names[index] = name;
}

std::string interface_name(int index) {
  char buf[IF_NAMESIZE] = {};
  std::lock_guard lock(names_mutex);
  // The live lookup comes before the cache because an index can be renamed or reused. Zero and
  // negative indexes skip it, since the cast would turn a negative one into a large unsigned
  // number.
  if (index > 0 && if_indextoname(static_cast<unsigned>(index), buf) != nullptr) {
    known_names[index] = buf;
    return buf;
  }
  if (auto it = known_names.find(index); it != known_names.end()) return it->second;
  // Index 7, neither live nor remembered, is shown as "if7".
  return format("if%d", index);
}

// ---- Kernel record names -------------------------------------------------

struct flag_name {
  uint32_t bit;
  const char *name;
};

// In the order `ip link` prints them.
constexpr std::array<flag_name, 18> kLinkFlags = {{
    {0x8, "LOOPBACK"},
    {0x2, "BROADCAST"},
    {0x10, "POINTOPOINT"},
    {0x1000, "MULTICAST"},
    {0x80, "NOARP"},
    {0x200, "ALLMULTI"},
    {0x100, "PROMISC"},
    {0x20, "NOTRAILERS"},
    {0x4, "DEBUG"},
    {0x8000, "DYNAMIC"},
    {0x4000, "AUTOMEDIA"},
    {0x2000, "PORTSEL"},
    {0x400, "MASTER"},
    {0x800, "SLAVE"},
    {0x1, "UP"},
    {0x10000, "LOWER_UP"},
    {0x20000, "DORMANT"},
    {0x40000, "ECHO"},
}};
constexpr uint32_t kIffUp = 0x1;
// prefixmsg.prefix_flags, as the kernel sets them (not in the UAPI headers).
constexpr uint8_t kPrefixOnlink = 0x01;
constexpr uint8_t kPrefixAutoconf = 0x02;
// Not in kLinkFlags, so RUNNING is never printed by name; it only decides NO-CARRIER.
constexpr uint32_t kIffRunning = 0x40;

// NO-CARRIER is no kernel flag but is derived: the interface is up without RUNNING. Flags 0x1003
// give NO-CARRIER, BROADCAST, MULTICAST, UP; 0x11043 has RUNNING and gives BROADCAST, MULTICAST,
// UP, LOWER_UP. Bits outside the table add no name, but link_json still reports the raw value.
std::vector<std::string> link_flag_names(uint32_t flags) {
  std::vector<std::string> names;
  if ((flags & kIffUp) != 0 && (flags & kIffRunning) == 0) names.emplace_back("NO-CARRIER");
  for (const auto &flag : kLinkFlags) {
    if ((flags & flag.bit) != 0) names.emplace_back(flag.name);
  }
  return names;
}

// The cases are the kernel's ARPHRD_* hardware types. For a type not listed the result is null:
// link_text prints the number and link_json leaves out type_name.
const char *link_type_name(unsigned type) {
  switch (type) {
    case 1: return "ether";
    case 519: return "rawip";
    case 768: return "ipip";
    case 769: return "tunnel6";
    case 772: return "loopback";
    case 776: return "sit";
    case 778: return "gre";
    case 823: return "ip6gre";
    case 65534: return "none";
    default: return nullptr;
  }
}

// Returns a string by value, unlike the other name helpers, because an unlisted scope is formatted
// as its number and needs storage of its own.
std::string scope_name(unsigned scope) {
  switch (scope) {
    case RT_SCOPE_UNIVERSE: return "global";
    case RT_SCOPE_SITE: return "site";
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    case RT_SCOPE_NOWHERE: return "nowhere";
    default: return format("%u", scope);
  }
}

std::vector<std::string> addr_flag_names(uint8_t family, uint32_t flags) {
  std::vector<std::string> names;
  // One bit has two meanings: IFA_F_TEMPORARY has the same value as IFA_F_SECONDARY, so the family
  // picks the word.
  if ((flags & IFA_F_SECONDARY) != 0) names.emplace_back(family == AF_INET6 ? "temporary" : "secondary");
  constexpr std::array<flag_name, 6> kAddrFlags = {{
      {IFA_F_NODAD, "nodad"},
      {IFA_F_OPTIMISTIC, "optimistic"},
      {IFA_F_DADFAILED, "dadfailed"},
      {IFA_F_HOMEADDRESS, "home"},
      {IFA_F_DEPRECATED, "deprecated"},
      {IFA_F_TENTATIVE, "tentative"},
  }};
  for (const auto &flag : kAddrFlags) {
    if ((flags & flag.bit) != 0) names.emplace_back(flag.name);
  }
  // "dynamic" stands for a missing bit, so an address with no flags set still gets one name. Flags
  // 0x80 (permanent) give none, and 0x40 gives "tentative" and "dynamic".
  if ((flags & IFA_F_PERMANENT) == 0) names.emplace_back("dynamic");
  return names;
}

std::string lifetime(uint32_t seconds) {
  // All one bits is the kernel's infinite lifetime; 0 is an ordinary value and prints as "0sec".
  return seconds == 0xffffffffu ? std::string("forever") : format("%usec", seconds);
}

// The key "prefered" has the same spelling as the library's field. Scripts read this key, so it
// has to stay as it is.
json cache_json(const kalvor_addr_cache_info &cache) {
  return {{"prefered", cache.prefered}, {"valid", cache.valid}, {"cstamp", cache.cstamp}, {"tstamp", cache.tstamp}};
}

std::string join(const std::vector<std::string> &parts, const char *separator) {
  std::string out;
  for (const auto &part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// An address of the kernel address record, in the family of its header.
std::string kernel_address(const kalvor_nl_addr_info &addr, const struct sockaddr_storage &field) {
  // The record header's family decides how the bytes are read, not the family stored in the field
  // itself.
  const int family = addr.hdr.ifa_family;
  if (family == AF_INET || family == AF_INET6) return ip_text(family, raw_address(field));
  return hex_bytes(raw_address(field), 16);
}

const char *xfrm_proto_name(unsigned proto) {
  switch (proto) {
    case IPPROTO_ESP: return "esp";
    case IPPROTO_AH: return "ah";
    case IPPROTO_COMP: return "comp";
    default: return nullptr;
  }
}

// The address union carries no family of its own, so the caller passes the one from the SA id. Any
// other family shows the whole union in hex.
std::string xfrm_address(unsigned family, const xfrm_address_t &addr) {
  if (family == AF_INET) return ip_text(AF_INET, &addr.a4);
  if (family == AF_INET6) return ip_text(AF_INET6, &addr.a6);
  return hex_bytes(reinterpret_cast<const uint8_t *>(&addr), sizeof addr);
}

}  // namespace

// Puts the identifying keys ahead of the record's own fields. A value that is no object, or has no
// "kind", is written unchanged and without a format version. In both cases bytes that are not
// valid UTF-8, as a device name may hold, are replaced, where the default handler would throw.
std::string json_line(const json &object) {
  if (!object.is_object() || !object.contains("kind"))
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
  // The format's version after kind (and timestamp), so that a script can
  // tell a layout it does not know; it grows only when a field changes
  // meaning.
  json out;
  out["kind"] = object["kind"];
  if (object.contains("timestamp")) out["timestamp"] = object["timestamp"];
  out["format"] = kJsonFormat;
  for (const auto &item : object.items()) {
    // The head keys are skipped here so that a "format" field of the record cannot overwrite
    // kJsonFormat.
    if (item.key() != "kind" && item.key() != "timestamp" && item.key() != "format") out[item.key()] = item.value();
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Copies the first two bytes in host order. Every address helper here goes through this function,
// so the family and the offset in raw_address rest on the same layout.
uint16_t address_family(const struct sockaddr_storage &addr) {
  uint16_t family;
  std::memcpy(&family, &addr, sizeof family);
  return family;
}

std::string address_text(const struct sockaddr_storage &addr) {
  const uint16_t family = address_family(addr);
  if (family == AF_INET || family == AF_INET6) return ip_text(family, raw_address(addr));
  return format("family %u raw ", family) + hex_bytes(raw_address(addr), 16);
}

// ---- Daemon events ---------------------------------------------------------

json event_json(const kalvor_nl_event_info &event) {
  // No "kind" is set here; decoded_parts_json puts it in front. Fields whose mask bit is clear are
  // left out and not written as zero, so a reader can tell "absent" from 0.
  json out;
  out["event"] = event.event;
  if (const char *name = event_name(event.event)) out["event_name"] = name;
  out["param_mask"] = event.param_mask;
  const uint32_t mask = event.param_mask;
  if ((mask & KALVOR_EVT_PARAM_LINK) != 0) out["link"] = event.link;
  if ((mask & KALVOR_EVT_PARAM_FLOW_INFO) != 0) {
    out["flow"] = {{"id", event.flow_info.flow_id}, {"type", event.flow_info.flow_type}};
  }
  if ((mask & KALVOR_EVT_PARAM_ADDR_INFO) != 0) {
    json addr = masked_address_json(event.addr_info.addr, event.addr_info.mask);
    // The cache belongs to the address: an ADDR_CACHE bit without ADDR_INFO shows nothing, here
    // and in event_fields.
    if ((mask & KALVOR_EVT_PARAM_ADDR_CACHE) != 0) addr["cache"] = cache_json(event.addr_info.cache_info);
    out["addr"] = addr;
  }
  if ((mask & KALVOR_EVT_PARAM_GTWY_INFO) != 0) {
    out["gateway"] = masked_address_json(event.gtwy_info.addr, event.gtwy_info.mask);
  }
  if ((mask & KALVOR_EVT_PARAM_DNSP_ADDR) != 0) out["dns_primary"] = plain_address_json(event.dnsp_addr);
  if ((mask & KALVOR_EVT_PARAM_DNSS_ADDR) != 0) out["dns_secondary"] = plain_address_json(event.dnss_addr);
  // The name goes in unescaped, unlike in the text form: JSON has its own escapes, and json_line
  // deals with invalid UTF-8.
  if ((mask & KALVOR_EVT_PARAM_DEV_NAME) != 0) out["dev_name"] = bounded_name(event.dev_name, KALVOR_DEV_NAME_LEN);
  if ((mask & KALVOR_EVT_PARAM_MTU) != 0) out["mtu"] = event.mtu;
  if ((mask & KALVOR_EVT_PARAM_USER_CMD) != 0) out["user_cmd"] = event.user_cmd;
  if ((mask & KALVOR_EVT_PARAM_CMD_DATA) != 0) {
    const auto &cmd = event.cmd_data;
    out["cmd_data"] = {{"pid", cmd.pid},
                       {"txn_id", cmd.txn_id},
                       {"txn_status", cmd.txn_status},
                       {"cmd_id", cmd.cmd_id},
                       {"cmd_arg", cmd.cmd_arg}};
  }
  return out;
}

namespace {

// The fields of an event record that its mask marks, as label and value.
std::vector<std::pair<const char *, std::string>> event_fields(const kalvor_nl_event_info &event) {
  const uint32_t mask = event.param_mask;
  std::vector<std::pair<const char *, std::string>> fields;
  auto line = [&fields](const char *label, const std::string &value) { fields.emplace_back(label, value); };
  if ((mask & KALVOR_EVT_PARAM_LINK) != 0) line("link", format("%u", event.link));
  if ((mask & KALVOR_EVT_PARAM_DEV_NAME) != 0) {
    line("device", printable(bounded_name(event.dev_name, KALVOR_DEV_NAME_LEN)));
  }
  if ((mask & KALVOR_EVT_PARAM_MTU) != 0) line("mtu", format("%u", event.mtu));
  if ((mask & KALVOR_EVT_PARAM_ADDR_INFO) != 0) {
    line("address", masked_address_text(event.addr_info.addr, event.addr_info.mask));
    if ((mask & KALVOR_EVT_PARAM_ADDR_CACHE) != 0) {
      const auto &cache = event.addr_info.cache_info;
      // Lifetimes are spelled out in seconds or as "forever", while the two stamps stay raw hex.
      line("lifetime", "preferred " + lifetime(cache.prefered) + " valid " + lifetime(cache.valid) +
                           format(" cstamp 0x%x tstamp 0x%x", cache.cstamp, cache.tstamp));
    }
  }
  if ((mask & KALVOR_EVT_PARAM_GTWY_INFO) != 0) {
    line("gateway", masked_address_text(event.gtwy_info.addr, event.gtwy_info.mask));
  }
  if ((mask & KALVOR_EVT_PARAM_DNSP_ADDR) != 0) line("dns1", address_text(event.dnsp_addr));
  if ((mask & KALVOR_EVT_PARAM_DNSS_ADDR) != 0) line("dns2", address_text(event.dnss_addr));
  if ((mask & KALVOR_EVT_PARAM_FLOW_INFO) != 0) {
    line("flow", format("id 0x%08x type %u", event.flow_info.flow_id, event.flow_info.flow_type));
  }
  if ((mask & KALVOR_EVT_PARAM_USER_CMD) != 0) line("user_cmd", format("%u", event.user_cmd));
  if ((mask & KALVOR_EVT_PARAM_CMD_DATA) != 0) {
    const auto &cmd = event.cmd_data;
    line("cmd_data", format("pid %u txn_id %u txn_status %u cmd_id %u cmd_arg %u", cmd.pid, cmd.txn_id, cmd.txn_status,
                            cmd.cmd_id, cmd.cmd_arg));
  }
  return fields;
}

std::string event_heading(const kalvor_nl_event_info &event) {
  std::string text = format("event %u", event.event);
  if (const char *name = event_name(event.event)) text += format(" (%s)", name);
  // The raw mask is printed as well, so bits that no field stands for remain visible.
  return text + format(" mask 0x%04x", event.param_mask);
}

}  // namespace

// Ends with a newline, unlike the text functions for kernel records; decoded_text relies on this
// and adds none after an event.
std::string event_text(const kalvor_nl_event_info &event) {
  std::string text = event_heading(event);
  for (const auto &[label, value] : event_fields(event)) text += std::string(" ") + label + " " + value;
  return text + "\n";
}

std::string event_text_multiline(const kalvor_nl_event_info &event) {
  std::string text = event_heading(event) + "\n";
  // Labels are padded to nine columns, one more than the longest ones such as "user_cmd", which
  // keeps the values aligned.
  for (const auto &[label, value] : event_fields(event)) text += format("  %-9s %s\n", label, value.c_str());
  return text;
}

// ---- Kernel records --------------------------------------------------------

namespace {

// The message's own name wins over a lookup, because it was valid when the message was sent; by
// now the interface may be renamed or gone. Remembering it lets later address and prefix records,
// which carry only an index, show the same name.
std::string link_name(const struct ifinfomsg &link, const link_attrs &attrs) {
  if (!attrs.ifname) return interface_name(link.ifi_index);
  remember_interface_name(link.ifi_index, *attrs.ifname);
  return *attrs.ifname;
}

}  // namespace

json link_json(uint32_t nl_type, const struct ifinfomsg &link, const link_attrs &attrs) {
  json out = {{"kind", "link"}, {"nl_type", nl_type}, {"deleted", nl_type == RTM_DELLINK}};
  out["index"] = link.ifi_index;
  out["ifname"] = link_name(link, attrs);
  // The link family is a plain number, where the address, prefix and xfrm records use family_json.
  out["family"] = link.ifi_family;
  out["type"] = link.ifi_type;
  if (const char *name = link_type_name(link.ifi_type)) out["type_name"] = name;
  out["flags"] = link.ifi_flags;
  out["flag_names"] = link_flag_names(link.ifi_flags);
  out["change"] = link.ifi_change;
  // MTU, state and hardware address come from attributes, and a message need not carry them. A
  // missing one leaves out its key.
  if (attrs.mtu) out["mtu"] = *attrs.mtu;
  if (attrs.operstate) out["operstate"] = operstate_name(*attrs.operstate);
  if (attrs.hw) out["address"] = hw_address_text(*attrs.hw);
  return out;
}

// A typical result is "[LINK] 3: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP
// link/ether 6e:5c:00:aa:01:02". There is no newline at the end; decoded_text adds it.
std::string link_text(uint32_t nl_type, const struct ifinfomsg &link, const link_attrs &attrs) {
  std::string text = "[LINK] ";
  if (nl_type == RTM_DELLINK) text += "Deleted ";
  text += format("%d: %s: <%s>", link.ifi_index, printable(link_name(link, attrs)).c_str(),
                 join(link_flag_names(link.ifi_flags), ",").c_str());
  if (attrs.mtu) text += format(" mtu %u", *attrs.mtu);
  if (attrs.operstate) text += format(" state %s", operstate_name(*attrs.operstate));
  if (const char *name = link_type_name(link.ifi_type)) {
    text += format(" link/%s", name);
  } else {
    text += format(" link/%u", link.ifi_type);
  }
  if (attrs.hw) text += " " + hw_address_text(*attrs.hw);
  // Ordinary link messages have family 0 and show nothing here; a bridge port message, AF_BRIDGE,
  // adds "family 7".
  if (link.ifi_family != AF_UNSPEC) text += format(" family %u", link.ifi_family);
  if (link.ifi_change != 0) text += format(" change 0x%x", link.ifi_change);
  return text;
}

json addr_json(uint32_t nl_type, const kalvor_nl_addr_info &addr) {
  const uint32_t mask = addr.param_mask;
  const int index = static_cast<int>(addr.hdr.ifa_index);
  json out = {{"kind", "addr"}, {"nl_type", nl_type}, {"deleted", nl_type == RTM_DELADDR}};
  out["index"] = index;
  // Address messages carry no interface name, so it comes from a live lookup or from the last name
  // seen.
  out["ifname"] = interface_name(index);
  out["family"] = family_json(addr.hdr.ifa_family);
  out["prefix_len"] = addr.hdr.ifa_prefixlen;
  out["scope"] = addr.hdr.ifa_scope;
  out["scope_name"] = scope_name(addr.hdr.ifa_scope);
  out["flags"] = addr.hdr.ifa_flags;
  out["flag_names"] = addr_flag_names(addr.hdr.ifa_family, addr.hdr.ifa_flags);
  out["param_mask"] = mask;
  // The optional fields are guarded by the address record's own param_mask, which is separate from
  // the mask of the decoded message that holds the record.
  if ((mask & KALVOR_ADDR_PARAM_ADDRESS) != 0) out["address"] = kernel_address(addr, addr.addr);
  if ((mask & KALVOR_ADDR_PARAM_LOCAL) != 0) out["local"] = kernel_address(addr, addr.local_addr);
  if ((mask & KALVOR_ADDR_PARAM_BROADCAST) != 0) out["broadcast"] = kernel_address(addr, addr.bcast_addr);
  if ((mask & KALVOR_ADDR_PARAM_ANYCAST) != 0) out["anycast"] = kernel_address(addr, addr.acast_addr);
  if ((mask & KALVOR_ADDR_PARAM_MULTICAST) != 0) out["multicast"] = kernel_address(addr, addr.mcast_addr);
  if ((mask & KALVOR_ADDR_PARAM_LABEL) != 0) out["label"] = bounded_name(addr.label, KALVOR_ADDR_LABEL_LEN);
  if ((mask & KALVOR_ADDR_PARAM_CACHE_INFO) != 0) out["cache"] = cache_json(addr.cache_info);
  // Reported in JSON only. The flag names above come from the header's flags and do not include
  // these bits.
  if ((mask & KALVOR_ADDR_PARAM_INET6_FLAGS) != 0) out["inet6_flags"] = addr.inet6_flags;
  return out;
}

std::string addr_text(uint32_t nl_type, const kalvor_nl_addr_info &addr) {
  const uint32_t mask = addr.param_mask;
  const int index = static_cast<int>(addr.hdr.ifa_index);
  std::string text = "[ADDR] ";
  if (nl_type == RTM_DELADDR) text += "Deleted ";
  text += format("%d: %s", index, printable(interface_name(index)).c_str());
  if (const char *family = family_name(addr.hdr.ifa_family)) {
    text += format(" %s", family);
  } else {
    text += format(" family %u", addr.hdr.ifa_family);
  }
  const bool has_addr = (mask & KALVOR_ADDR_PARAM_ADDRESS) != 0;
  const bool has_local = (mask & KALVOR_ADDR_PARAM_LOCAL) != 0;
  const std::string prefix = format("/%u", addr.hdr.ifa_prefixlen);
  if (has_local) {
    const std::string local = kernel_address(addr, addr.local_addr);
    if (has_addr && std::memcmp(&addr.addr, &addr.local_addr, sizeof addr.addr) != 0) {
      text += " " + local + " peer " + kernel_address(addr, addr.addr) + prefix;
    } else {
      text += " " + local + prefix;
    }
  } else if (has_addr) {
    // The usual IPv6 case, where only ADDRESS is sent.
    text += " " + kernel_address(addr, addr.addr) + prefix;
  }
  if ((mask & KALVOR_ADDR_PARAM_BROADCAST) != 0) text += " brd " + kernel_address(addr, addr.bcast_addr);
  if ((mask & KALVOR_ADDR_PARAM_ANYCAST) != 0) text += " anycast " + kernel_address(addr, addr.acast_addr);
  if ((mask & KALVOR_ADDR_PARAM_MULTICAST) != 0) text += " multicast " + kernel_address(addr, addr.mcast_addr);
  text += " scope " + scope_name(addr.hdr.ifa_scope);
  for (const auto &flag : addr_flag_names(addr.hdr.ifa_family, addr.hdr.ifa_flags)) text += " " + flag;
  if ((mask & KALVOR_ADDR_PARAM_LABEL) != 0) {
    text += " label " + printable(bounded_name(addr.label, KALVOR_ADDR_LABEL_LEN));
  }
  if ((mask & KALVOR_ADDR_PARAM_CACHE_INFO) != 0) {
    text += " valid_lft " + lifetime(addr.cache_info.valid) + " preferred_lft " + lifetime(addr.cache_info.prefered);
  }
  return text;
}

json prefix_json(const kalvor_nl_prefix_info &prefix) {
  const auto &hdr = prefix.pfx_hdr;
  // A standard PREFIX_ADDRESS attribute carries the bare prefix, which the
  // library copies to the start of pfx_data.
  struct in6_addr network {};
  std::memcpy(&network, &prefix.pfx_data, sizeof network);
  // The message type is a constant because the kernel announces prefixes only as new; hence there
  // is no "deleted" key either.
  json out = {{"kind", "prefix"}, {"nl_type", RTM_NEWPREFIX}};
  out["index"] = hdr.prefix_ifindex;
  out["ifname"] = interface_name(hdr.prefix_ifindex);
  out["family"] = family_json(hdr.prefix_family);
  // Always formatted as IPv6, whatever prefix_family says, since the bytes were copied into an
  // in6_addr.
  out["prefix"] = ip_text(AF_INET6, &network);
  out["prefix_len"] = hdr.prefix_len;
  out["type"] = hdr.prefix_type;
  out["flags"] = hdr.prefix_flags;
  out["onlink"] = (hdr.prefix_flags & kPrefixOnlink) != 0;
  out["autoconf"] = (hdr.prefix_flags & kPrefixAutoconf) != 0;
  out["valid"] = prefix.pfx_cache_info.valid_time;
  out["preferred"] = prefix.pfx_cache_info.preferred_time;
  return out;
}

std::string prefix_text(const kalvor_nl_prefix_info &prefix) {
  const auto &hdr = prefix.pfx_hdr;
  struct in6_addr network {};
  std::memcpy(&network, &prefix.pfx_data, sizeof network);
  std::string text = format("[PREFIX] prefix %s/%u dev %s", ip_text(AF_INET6, &network).c_str(), hdr.prefix_len,
                            printable(interface_name(hdr.prefix_ifindex)).c_str());
  // Only the two known bits get words; other prefix flags show up in JSON alone, through the raw
  // "flags" number.
  if ((hdr.prefix_flags & kPrefixOnlink) != 0) text += " onlink";
  if ((hdr.prefix_flags & kPrefixAutoconf) != 0) text += " autoconf";
  // Plain seconds: an infinite lifetime appears as 4294967295 and not as "forever", unlike in
  // address records.
  text += format(" valid %u preferred %u", prefix.pfx_cache_info.valid_time, prefix.pfx_cache_info.preferred_time);
  return text;
}

json xfrm_json(const kalvor_nl_xfrm_info &xfrm) {
  const auto &id = xfrm.aevent_id;
  json out = {{"kind", "xfrm"}, {"nl_type", XFRM_MSG_NEWAE}};
  out["family"] = family_json(id.sa_id.family);
  out["src"] = xfrm_address(id.sa_id.family, id.saddr);
  out["dst"] = xfrm_address(id.sa_id.family, id.sa_id.daddr);
  out["proto"] = id.sa_id.proto;
  if (const char *name = xfrm_proto_name(id.sa_id.proto)) out["proto_name"] = name;
  // The SPI is kept in network order, so the bytes 00 00 10 01 have to be swapped to read as
  // 0x1001. The other numbers here are in host order and must not be swapped.
  out["spi"] = ntohl(id.sa_id.spi);
  out["reqid"] = id.reqid;
  out["flags"] = id.flags;
  out["seq"] = xfrm.replay_state.seq;
  out["oseq"] = xfrm.replay_state.oseq;
  out["bitmap"] = xfrm.replay_state.bitmap;
  return out;
}

std::string xfrm_text(const kalvor_nl_xfrm_info &xfrm) {
  const auto &id = xfrm.aevent_id;
  const char *proto = xfrm_proto_name(id.sa_id.proto);
  // One call builds the whole line on purpose: the c_str() pointers refer to temporary strings
  // that live until the end of this full expression. Storing such a pointer in a variable first
  // would leave it dangling.
  return format(
      "[XFRM] Async event (0x%x) src %s dst %s proto %s spi 0x%08x reqid %u replay seq 0x%x oseq 0x%x "
      "bitmap 0x%08x",
      id.flags, xfrm_address(id.sa_id.family, id.saddr).c_str(), xfrm_address(id.sa_id.family, id.sa_id.daddr).c_str(),
      proto != nullptr ? proto : format("%u", id.sa_id.proto).c_str(), ntohl(id.sa_id.spi), id.reqid,
      xfrm.replay_state.seq, xfrm.replay_state.oseq, xfrm.replay_state.bitmap);
}

// ---- A decoded datagram ----------------------------------------------------

json decoded_parts_json(const kalvor_nl_decoded_msg &msg, const link_attrs &link) {
  // One array element for each part whose bit is set, so a caller can print and count them
  // separately. Clearing bits in param_mask beforehand, as a filter does, is enough to suppress
  // parts; an empty mask gives an empty array.
  json parts = json::array();
  if ((msg.param_mask & KALVOR_NL_PARAM_EVENT) != 0) {
    json event = {{"kind", "event"}};
    // "kind" is set before the merge, and event_json has no key of that name that could replace
    // it.
    event.update(event_json(msg.event_info));
    parts.push_back(event);
  }
  // The link and address parts carry the type of the last message; a
  // datagram holding both tells new from deleted only for that one.
  if ((msg.param_mask & KALVOR_NL_PARAM_LINK) != 0) {
    parts.push_back(link_json(msg.type == RTM_DELLINK ? RTM_DELLINK : RTM_NEWLINK, msg.link_info, link));
  }
  if ((msg.param_mask & KALVOR_NL_PARAM_ADDR) != 0) {
    parts.push_back(addr_json(msg.type == RTM_DELADDR ? RTM_DELADDR : RTM_NEWADDR, msg.addr_info));
  }
  if ((msg.param_mask & KALVOR_NL_PARAM_PREFIX) != 0) parts.push_back(prefix_json(msg.prefix_info));
  if ((msg.param_mask & KALVOR_NL_PARAM_XFRM) != 0) parts.push_back(xfrm_json(msg.xfrm_info));
  return parts;
}

// Takes the parts in the same order as decoded_parts_json, but joins them into one string with a
// newline after each. The result is empty when no known bit is set.
std::string decoded_text(const kalvor_nl_decoded_msg &msg, const link_attrs &link) {
  std::string text;
  if ((msg.param_mask & KALVOR_NL_PARAM_EVENT) != 0) text += "[EVENT] " + event_text(msg.event_info);
  if ((msg.param_mask & KALVOR_NL_PARAM_LINK) != 0) {
    text += link_text(msg.type == RTM_DELLINK ? RTM_DELLINK : RTM_NEWLINK, msg.link_info, link) + "\n";
  }
  if ((msg.param_mask & KALVOR_NL_PARAM_ADDR) != 0) {
    text += addr_text(msg.type == RTM_DELADDR ? RTM_DELADDR : RTM_NEWADDR, msg.addr_info) + "\n";
  }
  if ((msg.param_mask & KALVOR_NL_PARAM_PREFIX) != 0) text += prefix_text(msg.prefix_info) + "\n";
  if ((msg.param_mask & KALVOR_NL_PARAM_XFRM) != 0) text += xfrm_text(msg.xfrm_info) + "\n";
  return text;
}

}  // namespace kalvorctl
