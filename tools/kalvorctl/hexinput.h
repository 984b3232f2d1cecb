// SPDX-License-Identifier: Apache-2.0
// Bytes for `kalvorctl decode`: plain hex, or the rows of the library's own
// packet dump ("[Tx] 0000: 0008 0000 0010 ...") pasted from a log.
#ifndef KALVORCTL_HEXINPUT_H
#define KALVORCTL_HEXINPUT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kalvorctl {

struct packet {
  std::string tag;  // "Tx", "Rx", ... for dump rows; empty for plain hex
  std::vector<uint8_t> bytes;
};

struct hex_result {
  std::vector<packet> packets;
  std::string error;  // empty on success; else "line N: what is wrong"
};

// The largest input kalvorctl decodes; far above any netlink datagram the
// library receives (2048 bytes).
constexpr size_t kMaxInputBytes = 65536;

// The largest text kalvorctl reads: the dump rows of a long exchange, log
// context included, or the plain hex of the largest input.
constexpr size_t kMaxInputText = size_t{1} << 20;

// Reads all of `in`, but never more than kMaxInputText bytes: false, with
// the reason in `error`, when there is more or the read fails.
bool read_hex_input(std::FILE *in, std::string &text, std::string &error);

// When any line holds a dump row, every dump row is taken (each dump that
// starts again at offset 0000, or under another tag, is a packet of its own)
// and the other lines are log context and ignored. Otherwise every line is
// plain hex: pairs of hex digits, optionally with 0x, separated by blanks,
// colons or commas; all lines form one packet.
// Text over kMaxInputText is refused.
hex_result parse_hex_input(const std::string &text);

}  // namespace kalvorctl

#endif
