// SPDX-License-Identifier: Apache-2.0
// The event script shared by kalvor-simd, which sends what a script says,
// and kalvorctl events --record, which writes what arrived as a script that
// kalvor-simd replays. One parser serves both, so that a recording always
// reads back as the bytes it was made from.
#ifndef KALVOR_TOOLS_EVENT_SCRIPT_H
#define KALVOR_TOOLS_EVENT_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvor_netlink.h"

namespace event_script {

// A number as the help texts promise it: decimal (leading zeros stay
// decimal) or 0x hexadecimal, at most max. No sign, no blanks.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max);
// The same with an optional leading '-', within min and max.
std::optional<int64_t> parse_signed(std::string_view text, int64_t min, int64_t max);

struct parse_error {
  std::string text;
};

// One line of a script.
struct line {
  enum class kind { blank, sleep, event, block };
  kind what = kind::blank;
  uint32_t sleep_ms = 0;
  kalvor_nl_event_info event{};  // kind::event
  std::vector<uint8_t> block;    // kind::block: sent byte for byte
};

// Parses one line (without its line end): a blank or comment, "sleep MS",
// key=value words, or "block=HEX" on its own. Throws parse_error.
line parse_line(std::string_view raw);

// Why a block is not a sequence of complete attributes (each header whole,
// its length at least 4 and within the block, the next one at the aligned
// offset, nothing left over); nothing when it is.
std::optional<std::string> block_incomplete(const uint8_t *data, size_t len);

// Lower-case hex, two digits a byte.
std::string hex(const uint8_t *data, size_t len);

// The key words of every field of an event record that its mask marks;
// nothing when a field has no key word form (an address family other than
// IPv4 and IPv6, say). Whether the words give the same bytes back is for
// the caller to check.
std::optional<std::string> event_words(const kalvor_nl_event_info &event);

// What a recording writes for one event message block: comment lines (a
// block that cannot be replayed as it is: its bytes, and why) and the event
// line, in key words when they give the very same bytes back, else as
// block=HEX. line is empty when nothing of it can be replayed.
struct recorded {
  std::vector<std::string> comments;
  std::string line;
};
recorded record_block(const uint8_t *data, size_t len);

}  // namespace event_script

#endif
