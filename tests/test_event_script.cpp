// SPDX-License-Identifier: Apache-2.0
// The event script that kalvor-simd reads and kalvorctl events --record
// writes: numbers as the help texts promise them, block= and its checks, and
// a recording that always reads back as the bytes it was made from.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "event_script.h"
#include "fake_platform.h"
#include "kalvor_netlink.h"
#include "test_util.h"

using event_script::line;

namespace {

// Each test starts from a freshly reset fake platform, so nothing an earlier test left there can
// affect its result.
class EventScript : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

// Uses a non-fatal check: a failed encoding is reported, but the empty block still goes back to
// the caller, whose own comparison then runs on it.
std::vector<uint8_t> encode(const kalvor_nl_event_info &event) {
  std::vector<uint8_t> block = testutil::event_block(event);
  EXPECT_FALSE(block.empty());
  return block;
}

// Two digits make one byte, so "0800" gives 08 00. An odd last digit is dropped without a word,
// and a pair that does not start as a number makes std::stoul throw, so the literals in the tests
// have to be well formed.
std::vector<uint8_t> bytes_of(const std::string &hex) {
  std::vector<uint8_t> out;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What a script line sends: the encoded event, or the block as it is.
std::vector<uint8_t> sent_by(const std::string &text) {
  // A refused line throws parse_error from here. It is not caught, so it fails the calling test.
  const line parsed = event_script::parse_line(text);
  // Block bytes are handed back untouched; encoding them again would hide a difference the tests
  // look for.
  if (parsed.what == line::kind::block) return parsed.block;
  // A blank or sleep line fails here, yet the function goes on and encodes whatever event the
  // parsed line holds.
  EXPECT_EQ(parsed.what, line::kind::event) << text;
  return encode(parsed.event);
}

// Turns the outcome into one string, so that a table can compare it. Only parse_error is caught;
// another exception escapes and fails the test.
std::string parse_error_of(const std::string &text) {
  try {
    event_script::parse_line(text);
  } catch (const event_script::parse_error &e) {
    return e.text;
  }
  return "(accepted)";
}

TEST_F(EventScript, NumbersAreDecimalOrHexNeverOctal) {
  struct number_case {
    const char *text;
    uint64_t max;
    // nullopt means that the text must be refused.
    std::optional<uint64_t> value;
  };
  // The limit is inclusive: 4294967295 passes with UINT32_MAX, one more does not.
  // 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits, so overflow has to be noticed
  // while the digits are read, not by comparing the result with the limit.
  const number_case cases[] = {
      {"0", UINT32_MAX, 0},
      {"10", UINT32_MAX, 10},
      {"010", UINT32_MAX, 10},  // not octal 8
      {"0100", UINT32_MAX, 100},
      {"09", UINT32_MAX, 9},  // octal would refuse it
      {"024", 32, 24},
      {"0x10", UINT32_MAX, 16},
      {"0X1f", UINT32_MAX, 31},
      {"0x0010", UINT32_MAX, 16},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"0xffffffff", UINT32_MAX, 0xffffffffu},
      {"0x100000000", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"33", 32, std::nullopt},
      {"", UINT32_MAX, std::nullopt},
      {"0x", UINT32_MAX, std::nullopt},
      {"-1", UINT32_MAX, std::nullopt},
      {"+1", UINT32_MAX, std::nullopt},
      {" 1", UINT32_MAX, std::nullopt},
      {"1 ", UINT32_MAX, std::nullopt},
      {"12x", UINT32_MAX, std::nullopt},
      {"1e3", UINT32_MAX, std::nullopt},
      {"0b101", UINT32_MAX, std::nullopt},
      {"0xg", UINT32_MAX, std::nullopt},
      {"08", UINT32_MAX, 8},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(event_script::parse_number(c.text, c.max), c.value) << "'" << c.text << "'";
  }
}

TEST_F(EventScript, SignedNumbersKeepTheirRange) {
  struct signed_case {
    const char *text;
    // Both bounds are inclusive.
    int64_t min, max;
    std::optional<int64_t> value;
  };
  // The lowest value of each width matters most: the magnitude of INT64_MIN, 2^63, does not fit in
  // an int64_t, so a parser that reads the digits as signed and then negates would fail on it. A
  // minimum of 0 refuses "-1" although it is a well-formed number.
  const signed_case cases[] = {
      {"-1", INT32_MIN, INT32_MAX, -1},
      {"-010", INT32_MIN, INT32_MAX, -10},
      {"-0x10", INT32_MIN, INT32_MAX, -16},
      {"2147483647", INT32_MIN, INT32_MAX, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
      {"-2147483649", INT32_MIN, INT32_MAX, std::nullopt},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
      {"-1", 0, INT64_MAX, std::nullopt},
      {"-", INT32_MIN, INT32_MAX, std::nullopt},
      {"--1", INT32_MIN, INT32_MAX, std::nullopt},
      {"0100", 0, UINT32_MAX, 100},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(event_script::parse_signed(c.text, c.min, c.max), c.value) << "'" << c.text << "'";
  }
}

TEST_F(EventScript, LeadingZerosInAnEventLineAreDecimal) {
  const line parsed = event_script::parse_line("event=02 mtu=010 link=0100 addr=10.0.0.5/024 flow=010/010");
  ASSERT_EQ(parsed.what, line::kind::event);
  EXPECT_EQ(parsed.event.event, 2u);
  EXPECT_EQ(parsed.event.mtu, 10u);
  EXPECT_EQ(parsed.event.link, 100u);
  // Read as octal, 024 would be 20 and the mask 255.255.240.0. The bytes are compared in network
  // order, so the host's byte order plays no part.
  const uint8_t netmask[4] = {255, 255, 255, 0};  // /24, not /20
  EXPECT_EQ(std::memcmp(&parsed.event.addr_info.mask, netmask, 4), 0);
  EXPECT_EQ(parsed.event.flow_info.flow_id, 10u);
  EXPECT_EQ(parsed.event.flow_info.flow_type, 10u);
  EXPECT_EQ(event_script::parse_line("event=1 mtu=09").event.mtu, 9u);
  EXPECT_EQ(event_script::parse_line("sleep 0250").sleep_ms, 250u);
}

TEST_F(EventScript, BlockLinesAreRefusedUnlessWholeAndComplete) {
  // A complete block of exactly the largest size: one attribute covering it.
  std::string full = "9002ff7f" + std::string(2 * KALVOR_NL_EVENT_MAX_LEN - 8, '0');
  // The literal header above spells this size by hand: 90 02 is 0x0290, or 656, in little-endian
  // order. If the constant changes, this stops the test before the cases below mislead.
  ASSERT_EQ(KALVOR_NL_EVENT_MAX_LEN, 0x290);
  full.replace(0, 4, "9002");
  EXPECT_EQ(parse_error_of("block=" + full), "(accepted)");
  // The expected texts also fix how positions are counted: digits from 1 (eight good digits, so
  // the first z is digit 9), byte offsets from 0. In the cut recording the first attribute fills
  // bytes 0 to 7, leaving 2 bytes at offset 8, where a header needs 4.
  const std::pair<std::string, std::string> cases[] = {
      {"block=0800001", "block has an odd number of hex digits (7): every byte takes two"},
      {"block=08000010zz000000", "block has a character that is not hex, 'z' at digit 9"},
      {"block=" + full + "00000000", "block of 660 bytes is longer than the largest event block (656 bytes)"},
      {"block=", "empty value for block"},
      {"block=0800", "block is incomplete: 2 byte(s) at offset 0 are too few for an attribute header"},
      {"block=0200001001000000",
       "block is incomplete: the attribute at offset 0 declares 2 bytes, fewer than its header"},
      // A recording cut in the middle of its last attribute.
      {"block=08000010010000000800", "block is incomplete: 2 byte(s) at offset 8 are too few for an attribute header"},
      {"block=080000100100000008000110",
       "block is incomplete: the attribute at offset 8 declares 8 bytes, but only 4 follow"},
      {"block=0800001001000000 event=1", "block= stands alone on its line"},
      {"event=1 block=0800001001000000", "block= stands alone on its line"},
  };
  for (const auto &[text, message] : cases) EXPECT_EQ(parse_error_of(text), message) << text;

  // Whole attributes: the last one may end unpadded.
  const line ok = event_script::parse_line("block=0800001001000000060001100700  # a short link attribute");
  ASSERT_EQ(ok.what, line::kind::block);
  EXPECT_EQ(ok.block, bytes_of("0800001001000000060001100700"));
}

// An event with every key set, used as a base that tests alter. The same text is expected back
// from the recorder, so its key order and number forms (hex for the flow id, say) must match what
// record_block writes.
kalvor_nl_event_info every_field() {
  const line parsed = event_script::parse_line(
      "event=1 link=7 dev=rmnet_data0 addr=10.1.2.3/24 cache=3600,7200,0x5,0x6 gw=10.1.2.1/24 dns1=8.8.8.8 "
      "dns2=2001:4860:4860::8888 mtu=1500 flow=0x1234abcd/2 cmd=9 cmd_data=1,2,3,4,5");
  EXPECT_EQ(parsed.what, line::kind::event);
  return parsed.event;
}

// A recording's line for a block sends exactly that block again.
TEST_F(EventScript, ARecordedLineSendsTheSameBytes) {
  struct record_case {
    const char *what;
    std::vector<uint8_t> block;
    // True if the recording must use key=value words, false if only a block= line will do.
    bool in_words;
  };
  std::vector<record_case> cases;
  cases.push_back({"every key", encode(every_field()), true});
  {
    kalvor_nl_event_info ev{};
    ev.event = 13;
    cases.push_back({"a ping", encode(ev), true});
  }
  {
    kalvor_nl_event_info ev = every_field();
    // No key in the script sets these bytes, so a line in words would lose them.
    ev.addr_info.reserved[3] = 0x5a;  // bytes the codec carries unchanged
    ev.addr_info.reserved2[0] = 1;
    ev.gtwy_info.reserved[2] = 2;
    ev.flow_info.reserved[1] = 3;
    cases.push_back({"carried bytes", encode(ev), false});
  }
  {
    kalvor_nl_event_info ev = every_field();
    // Narrows the event to one parameter, so that the odd field alone decides the form of the
    // recording.
    ev.param_mask = KALVOR_EVT_PARAM_ADDR_INFO;
    // This is 255.0.255.0.
    const uint32_t odd_mask = htonl(0xff00ff00u);  // a netmask no prefix length gives
    std::memcpy(&ev.addr_info.mask, &odd_mask, 4);
    cases.push_back({"a netmask with a hole", encode(ev), false});
  }
  {
    kalvor_nl_event_info ev = every_field();
    ev.param_mask = KALVOR_EVT_PARAM_DEV_NAME;
    // Six bytes without a terminator: the rest of "rmnet_data0" stays, giving a name that ends in
    // "data0". In a script line the blank would end the value and the hash would start a comment.
    std::memcpy(ev.dev_name, "a b#c\x01", 6);
    cases.push_back({"a device name with a blank, a hash and a control byte", encode(ev), false});
  }
  {
    kalvor_nl_event_info ev = every_field();
    ev.param_mask = KALVOR_EVT_PARAM_DNSP_ADDR;
    const uint16_t family = 17;
    // Overwrites only the family at the start of the address; 17 is neither AF_INET nor AF_INET6,
    // so there is no address text to write.
    std::memcpy(&ev.dnsp_addr, &family, 2);
    cases.push_back({"an address of another family", encode(ev), false});
  }
  // From here on the blocks are written by hand. Their attributes are whole, but words could not
  // bring back the same bytes: the short one, for example, declares 6 bytes, so its link value has
  // 2 instead of 4.
  cases.push_back({"an unknown attribute type", bytes_of("08000010010000000c00ff7f0102030405000000"), false});
  cases.push_back({"a short attribute", bytes_of("08000010010000000600011007000000"), false});
  cases.push_back({"attributes out of order", bytes_of("08000110070000000800001001000000"), false});
  cases.push_back({"an event of 99", bytes_of("0800001063000000"), false});
  cases.push_back({"a block without an event attribute", bytes_of("0800011007000000"), false});

  for (const auto &c : cases) {
    const auto rec = event_script::record_block(c.block.data(), c.block.size());
    EXPECT_TRUE(rec.comments.empty()) << c.what;
    EXPECT_EQ(rec.line.starts_with("block="), !c.in_words) << c.what << ": " << rec.line;
    // The property that counts, whichever form was chosen: parsing the line again yields the same
    // bytes.
    EXPECT_EQ(sent_by(rec.line), c.block) << c.what << ": " << rec.line;
  }
  EXPECT_EQ(event_script::record_block(cases[0].block.data(), cases[0].block.size()).line,
            "event=1 link=7 dev=rmnet_data0 addr=10.1.2.3/24 cache=3600,7200,0x5,0x6 gw=10.1.2.1/24 dns1=8.8.8.8 "
            "dns2=2001:4860:4860::8888 mtu=1500 flow=0x1234abcd/2 cmd=9 cmd_data=1,2,3,4,5");
}

// A block that kalvor-simd would refuse is kept in full in comments, and the
// line replays what the client made of it.
TEST_F(EventScript, ABlockThatCannotBeReplayedIsKeptAsComments) {
  // The largest block and one attribute more: the client decodes it all.
  std::vector<uint8_t> longer = encode(every_field());
  // It repeats the value that is already there, so the decoded event stays the same and can be
  // compared with every_field() below. The full block is 656 bytes, and these 8 make 664.
  const auto extra = bytes_of("08000a10dc050000");  // a second MTU attribute, 1500
  longer.insert(longer.end(), extra.begin(), extra.end());
  ASSERT_GT(longer.size(), static_cast<size_t>(KALVOR_NL_EVENT_MAX_LEN));
  auto rec = event_script::record_block(longer.data(), longer.size());
  // One comment for the reason and at least one for the bytes; fatal, since comments[0] is read
  // next.
  ASSERT_GE(rec.comments.size(), 2u);
  EXPECT_NE(rec.comments[0].find("a 664-byte block that cannot be replayed as it is (longer than the largest event "
                                 "block, 656 bytes)"),
            std::string::npos)
      << rec.comments[0];
  std::string kept;
  for (const auto &comment : rec.comments) {
    EXPECT_EQ(comment.front(), '#');
    // The reader must skip each comment, or the recording could not be fed back as a script.
    EXPECT_EQ(event_script::parse_line(comment).what, line::kind::blank);
    // Lines indented by three blanks carry the hex digits after a ": "; joined, they must give the
    // whole block, including the part that cannot be replayed.
    if (comment.starts_with("#   ")) kept += comment.substr(comment.find(": ") + 2);
  }
  EXPECT_EQ(bytes_of(kept), longer);
  EXPECT_EQ(sent_by(rec.line), encode(every_field()));

  // A block that ends inside an attribute: the attributes before it replay.
  const auto cut = bytes_of("080000100300000008000110070000000800");
  rec = event_script::record_block(cut.data(), cut.size());
  EXPECT_NE(rec.comments[0].find("2 byte(s) at offset 16 are too few for an attribute header"), std::string::npos)
      << rec.comments[0];
  EXPECT_EQ(rec.line, "event=3 link=7");

  // Nothing the client could send: comments only.
  const auto no_event = bytes_of("0200");
  // Two bytes do not even hold an attribute header, so there is no event to put into words and the
  // line stays empty.
  rec = event_script::record_block(no_event.data(), no_event.size());
  EXPECT_EQ(rec.line, "");
  EXPECT_EQ(rec.comments.back(), "# the client decoded no event it could send from it");
}

}  // namespace
