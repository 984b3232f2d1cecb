// SPDX-License-Identifier: Apache-2.0
// kalvorctl decode: event messages and netlink datagrams given as hex.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "hexinput.h"
#include "kalvor_attr.h"
#include "kalvor_netlink.h"
#include "text.h"

namespace kalvorctl {
namespace {

// Turns hex input into packets and prints what the library decodes from each, as a JSON line or as
// text. add_decode registers the subcommand and stores run_decode as the action, which treats each
// packet as an attribute block or a netlink datagram, by request or by its first bytes. The event
// attributes are then walked a second time, apart from the library, so that the output can name
// what the library left out; for a datagram this covers its last event message. A packet that
// yields nothing is still printed, but the exit status then reports failure.
enum class decode_as { automatic, block, datagram };

// An attribute block opens with the event message's own attribute types; a
// datagram with a netlink header whose length fits the bytes.
bool looks_like_block(const std::vector<uint8_t> &bytes) {
  // Too few bytes for an attribute header; taken as a block, they are listed by skipped_attrs as a
  // header cut short.
  if (bytes.size() < 4) return true;
  uint16_t len, type;
  std::memcpy(&len, bytes.data(), sizeof len);
  std::memcpy(&type, bytes.data() + 2, sizeof type);
  // Tested before the netlink length, so bytes that fit both readings count as a block. The fields
  // are read in host byte order: on a little-endian machine a 32-byte datagram starts 20 00 00 00,
  // which reads here as len 32 and type 0, the upper half of nlmsg_len.
  if (len >= 4 && type >= KALVOR_NL_ATTR_EVENT && type <= KALVOR_NL_ATTR_MTU) return true;
  if (bytes.size() < sizeof(struct nlmsghdr)) return true;
  uint32_t nl_len;
  std::memcpy(&nl_len, bytes.data(), sizeof nl_len);
  // With 32 bytes of input, a stated length from 16 to 32 means a datagram, while 8 or 40 falls
  // back to a block.
  return !(nl_len >= sizeof(struct nlmsghdr) && nl_len <= bytes.size());
}

// Gives the label for the text heading, where the number stands beside it, so types that share
// "none" can still be told apart. The JSON output carries the number alone.
const char *nl_type_name(uint32_t type) {
  switch (type) {
    case KALVOR_NL_EVENT: return "KALVOR_NL_EVENT";
    case RTM_NEWLINK: return "RTM_NEWLINK";
    case RTM_DELLINK: return "RTM_DELLINK";
    case RTM_NEWADDR: return "RTM_NEWADDR";
    case RTM_DELADDR: return "RTM_DELADDR";
    case XFRM_MSG_NEWAE: return "XFRM_MSG_NEWAE";
    case RTM_NEWPREFIX: return "RTM_NEWPREFIX";
    default: return "none";
  }
}

// The event message's attribute types and the mask bit the decoder sets for
// each; the event identifier has none.
struct attr_kind {
  uint16_t type;
  // 0 means that no mask bit tells whether the decoder took the attribute; skipped_attrs then
  // judges it by its payload length.
  uint32_t bit;
};
// A type without a row here is reported as unknown even if the library decodes it, so a new
// attribute type needs a row, and looks_like_block must cover it in its range.
constexpr attr_kind kAttrKinds[] = {
    {KALVOR_NL_ATTR_EVENT, 0},
    {KALVOR_NL_ATTR_LINK, KALVOR_EVT_PARAM_LINK},
    {KALVOR_NL_ATTR_FLOW_INFO, KALVOR_EVT_PARAM_FLOW_INFO},
    {KALVOR_NL_ATTR_ADDR_INFO, KALVOR_EVT_PARAM_ADDR_INFO},
    {KALVOR_NL_ATTR_GTWY_INFO, KALVOR_EVT_PARAM_GTWY_INFO},
    {KALVOR_NL_ATTR_DNSP_ADDR, KALVOR_EVT_PARAM_DNSP_ADDR},
    {KALVOR_NL_ATTR_DNSS_ADDR, KALVOR_EVT_PARAM_DNSS_ADDR},
    {KALVOR_NL_ATTR_DEV_NAME, KALVOR_EVT_PARAM_DEV_NAME},
    {KALVOR_NL_ATTR_USER_CMD, KALVOR_EVT_PARAM_USER_CMD},
    {KALVOR_NL_ATTR_CMD_DATA, KALVOR_EVT_PARAM_CMD_DATA},
    {KALVOR_NL_ATTR_MTU, KALVOR_EVT_PARAM_MTU},
};

// An attribute of the block that the decoded record does not show.
struct skipped_attr {
  // Counted from the start of the attribute block, so for a datagram it leaves out the headers and
  // messages before it.
  size_t offset;
  uint16_t type;
  uint16_t length;  // as its header says
  std::string why;
  // At most 64 bytes of the payload, or the one to three leftover bytes when the header itself is
  // cut short.
  std::string payload_hex;
};

// Walks the block's attribute headers (each checked against the bytes) and
// lists every attribute the decoder left out: unknown types, known ones it
// did not take (too short), and a header cut short or overrunning the block.
std::vector<skipped_attr> skipped_attrs(std::span<const uint8_t> bytes, const kalvor_nl_event_info &event) {
  std::vector<skipped_attr> out;
  size_t off = 0;
  while (off < bytes.size()) {
    const size_t left = bytes.size() - off;
    if (left < 4) {
      out.push_back({off, 0, 0, std::to_string(left) + " byte(s) too few for an attribute header",
                     tools::hex(bytes.data() + off, left)});
      break;
    }
    uint16_t len = 0;
    uint16_t type = 0;
    std::memcpy(&len, bytes.data() + off, sizeof len);
    std::memcpy(&type, bytes.data() + off + 2, sizeof type);
    // The next header is found through len alone, so a bad one ends the walk, and this entry shows
    // up to 64 of the bytes that follow. A len of 0 would otherwise leave off unchanged and loop
    // forever.
    if (len < 4 || len > left) {
      out.push_back({off, type, len,
                     len < 4 ? "its length is less than its header" : "its length runs past the end of the bytes",
                     tools::hex(bytes.data() + off + 4, std::min<size_t>(left - 4, 64))});
      break;
    }
    const uint8_t *payload = bytes.data() + off + 4;
    const size_t payload_len = len - 4u;
    const auto *kind = std::find_if(std::begin(kAttrKinds), std::end(kAttrKinds),
                                    [type](const attr_kind &k) { return k.type == type; });
    // A type with a mask bit counts as taken when param_mask has that bit, so repeated attributes
    // of one type get the same verdict. The event identifier counts as taken when its payload has
    // at least the four bytes of a uint32_t.
    if (kind == std::end(kAttrKinds)) {
      out.push_back({off, type, len, "unknown type", tools::hex(payload, std::min<size_t>(payload_len, 64))});
    } else if (kind->bit == 0 ? payload_len < sizeof(uint32_t) : (event.param_mask & kind->bit) == 0) {
      out.push_back({off, type, len, "too short for its type", tools::hex(payload, std::min<size_t>(payload_len, 64))});
    }
    // Attributes start on four-byte boundaries: len 7 and len 8 both move on by 8. When the last
    // one lacks its padding, off passes the end, and the loop condition stops before left could
    // wrap around.
    off += (static_cast<size_t>(len) + 3) & ~size_t{3};
  }
  return out;
}

// The attribute block of a datagram's last event message, which the decoded
// record's event part describes; nothing when it holds no event message.
std::optional<std::span<const uint8_t>> last_event_block(const std::vector<uint8_t> &datagram) {
  // Each event message replaces the one before, so the last remains. The span owns nothing and
  // must not outlive the bytes it views.
  std::optional<std::span<const uint8_t>> block;
  kalvor::for_each_nlmsg(kalvor::bytes_of(datagram.data(), datagram.size()), [&block](const kalvor::nlmsg &m) {
    if (m.type == KALVOR_NL_EVENT) block = m.message.subspan(kalvor::kNlmsgHdrLen);
  });
  return block;
}

json skipped_json(const std::vector<skipped_attr> &skipped) {
  // Made an array at once, so that an empty list prints as [] and not as null.
  json list = json::array();
  for (const auto &s : skipped) {
    list.push_back(
        {{"offset", s.offset}, {"type", s.type}, {"length", s.length}, {"why", s.why}, {"payload_hex", s.payload_hex}});
  }
  return list;
}

std::string skipped_text(const std::vector<skipped_attr> &skipped) {
  // Each entry starts with a space and ends without a newline, so the result can follow the
  // event's own text on one line.
  std::string out;
  for (const auto &s : skipped) {
    out += tools::format(" not-decoded attr 0x%04x at %zu len %u (%s)", s.type, s.offset, s.length, s.why.c_str());
    if (!s.payload_hex.empty()) out += " " + s.payload_hex;
  }
  return out;
}

int run_decode(const common_options &options, const std::vector<std::string> &args, const std::string &as) {
  library_log log(options);
  std::string text;
  // A lone "-" means standard input; beside other arguments it goes to the parser as text like the
  // rest.
  if (args.empty() || (args.size() == 1 && args[0] == "-")) {
    std::string read_error;
    if (!read_hex_input(stdin, text, read_error)) {
      error("%s", read_error.c_str());
      return kExitUsage;
    }
  } else {
    for (const auto &arg : args) text += arg + "\n";
  }
  const hex_result input = parse_hex_input(text);
  // A parse error ends the run before any packet is printed.
  if (!input.error.empty()) {
    error("%s", input.error.c_str());
    return kExitUsage;
  }
  // add_decode admits just three words, so what is neither block nor datagram here is auto.
  const decode_as mode = as == "block"      ? decode_as::block
                         : as == "datagram" ? decode_as::datagram
                                            : decode_as::automatic;
  int status = kExitOk;
  for (size_t i = 0; i < input.packets.size(); ++i) {
    const auto &pkt = input.packets[i];
    const auto size = static_cast<uint32_t>(pkt.bytes.size());
    const bool block = mode == decode_as::block || (mode == decode_as::automatic && looks_like_block(pkt.bytes));
    json out = {{"kind", "decoded"}, {"as", block ? "block" : "datagram"}};
    if (!pkt.tag.empty()) out["tag"] = pkt.tag;
    out["length"] = size;
    std::string heading = pkt.tag.empty() ? std::string() : "[" + pkt.tag + "] ";
    bool nothing = false;
    if (block) {
      // Zeroed first, because the test for nothing reads event and param_mask whatever the decoder
      // filled in.
      kalvor_nl_event_info event{};
      kalvor_nl_decode_kalvor_event(pkt.bytes.data(), size, &event);
      const auto skipped = skipped_attrs(pkt.bytes, event);
      nothing = event.event == 0 && event.param_mask == 0;
      out["event"] = event_json(event);
      out["not_decoded"] = skipped_json(skipped);
      std::string line = event_text(event);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      heading += std::to_string(size) + "-byte event message: " + line + skipped_text(skipped) + "\n";
    } else {
      kalvor_nl_decoded_msg decoded;
      kalvor_nl_decode_nlmsg(pkt.bytes.data(), size, &decoded);
      const link_attrs link = last_link_attrs(pkt.bytes.data(), size);
      const kalvor_nl_event_info &event = decoded.event_info;
      // An event message is judged as the same bytes given as a block.
      uint32_t parts = decoded.param_mask;
      // The event bit does not count when the event has neither a number nor a parameter. Only
      // this copy changes; the JSON param_mask keeps the library's value.
      if ((parts & KALVOR_NL_PARAM_EVENT) != 0 && event.event == 0 && event.param_mask == 0) {
        parts &= ~KALVOR_NL_PARAM_EVENT;
      }
      nothing = parts == 0;
      out["nl_type"] = decoded.type;
      out["param_mask"] = decoded.param_mask;
      out["parts"] = decoded_parts_json(decoded, link);
      heading += std::to_string(size) + "-byte netlink datagram, last message " + std::to_string(decoded.type) + " (" +
                 nl_type_name(decoded.type) + "):\n";
      // The event gets its own line with its skipped attributes, so its bit is cleared in a copy
      // for decoded_text, which would otherwise be asked for it again.
      kalvor_nl_decoded_msg rest = decoded;
      if (const auto event_block = last_event_block(pkt.bytes);
          event_block && (decoded.param_mask & KALVOR_NL_PARAM_EVENT) != 0) {
        const auto skipped = skipped_attrs(*event_block, event);
        out["not_decoded"] = skipped_json(skipped);
        std::string line = event_text(event);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        heading += "[EVENT] " + line + skipped_text(skipped) + "\n";
        rest.param_mask &= ~KALVOR_NL_PARAM_EVENT;
      }
      heading += decoded_text(rest, link);
    }
    if (!print(options.json ? json_line(out) + "\n" : heading)) return kExitFailed;
    // The packet is already printed and the loop goes on: if the second of three yields nothing,
    // the third is still handled and the run returns kExitFailed.
    if (nothing) {
      error("packet %zu (%u bytes): the library decoded nothing from it as %s; %s", i + 1, size,
            block ? "an event message (no attribute of the daemon's event message)"
                  : "a netlink datagram (no message type it decodes, or an event message with no attribute it "
                    "decodes)",
            mode == decode_as::automatic ? "try --as block or --as datagram" : "check the bytes");
      status = kExitFailed;
    }
  }
  return status;
}

}  // namespace

void add_decode(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("decode",
                                 "decode an event message or a netlink datagram given as hex: plain hex, "
                                 "or the library's dump rows (\"[Tx] 0000: 0008 0000 ...\") pasted from a "
                                 "log");
  // Parsing fills these after add_decode has returned, so they live on the heap and the lambdas
  // share them. options and run are held by reference and must outlive the parse, and options the
  // action too.
  auto args = std::make_shared<std::vector<std::string>>();
  auto as = std::make_shared<std::string>("auto");
  add_common(sub, options);
  sub->add_option("HEX", *args, "the bytes; none or \"-\" reads standard input");
  sub->add_option_function<std::string>(
         "--as",
         [as](const std::string &text) {
           if (text != "auto" && text != "block" && text != "datagram") {
             throw CLI::ValidationError("--as", "'" + text + "' is not auto, block or datagram");
           }
           *as = text;
         },
         "what the bytes are: an event message (block), a netlink datagram, or auto (by their first bytes)")
      ->type_name("AS")
      ->default_str("auto");
  // Decodes nothing yet: the callback only stores the action for the owner of run to start.
  sub->callback([&options, &run, args, as] { run = [&options, args, as] { return run_decode(options, *args, *as); }; });
}

}  // namespace kalvorctl
