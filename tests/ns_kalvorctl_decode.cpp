// SPDX-License-Identifier: Apache-2.0
// kalvorctl decode and the command line itself: event messages and datagrams
// given as plain hex or as the library's dump rows, malformed input, usage
// errors. Runs in the private namespace so interface index 1 is lo.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_netlink.h"
#include "tool_runner.h"
#include "wire.h"

using nlohmann::json;

namespace {

// Writes the layout the event structs use here: the family in the first two bytes and the raw
// address right after it at offset 2. This is not sockaddr_in, which has the port at offset 2.
// inet_pton stores 4 bytes for AF_INET and 16 for AF_INET6. A failed ASSERT returns from this
// helper only, so the caller runs on with the test already marked as failed.
void put_address(struct sockaddr_storage &out, int family, const char *text) {
  std::memset(&out, 0, sizeof out);
  const uint16_t fam = static_cast<uint16_t>(family);
  std::memcpy(&out, &fam, sizeof fam);
  ASSERT_EQ(inet_pton(family, text, reinterpret_cast<uint8_t *>(&out) + 2), 1) << text;
}

uint32_t ipv4_mask(const char *text) {
  uint32_t mask = 0;
  inet_pton(AF_INET, text, &mask);
  return mask;
}

// An event with every optional field, and what kalvorctl must print for it.
kalvor_nl_event_info full_event() {
  kalvor_nl_event_info ev{};
  // Sets the ten low bits. The expected JSON has 13311, which is 0x33ff, so the event comes back
  // from encoding and decoding with 0x3000 added to what is set here.
  ev.param_mask = 0x03ff;
  ev.event = 4;
  ev.link = 9;
  ev.flow_info.flow_id = 0xcafe0001;
  ev.flow_info.flow_type = 3;
  put_address(ev.addr_info.addr, AF_INET, "10.20.30.40");
  ev.addr_info.mask = ipv4_mask("255.255.255.0");
  // In the order of the JSON keys prefered, valid, cstamp, tstamp; the last two are printed in
  // decimal, 0x11 as 17 and 0x22 as 34.
  ev.addr_info.cache_info = {100, 200, 0x11, 0x22};
  put_address(ev.gtwy_info.addr, AF_INET, "10.20.30.1");
  ev.gtwy_info.mask = ipv4_mask("255.255.255.0");
  // The only IPv6 address in this event, so that one block carries both address sizes.
  put_address(ev.dnsp_addr, AF_INET6, "2001:4860:4860::8888");
  put_address(ev.dnss_addr, AF_INET, "9.9.9.9");
  std::strcpy(ev.dev_name, "rmnet_data12");
  ev.mtu = 1410;
  ev.user_cmd = 77;
  ev.cmd_data = {1, 2, 3, 4, 5};
  return ev;
}

const json kFullEventJson = json::parse(R"({
  "event": 4, "param_mask": 13311, "link": 9, "flow": {"id": 3405643777, "type": 3},
  "addr": {"family": "inet", "address": "10.20.30.40", "mask": "255.255.255.0", "prefix_len": 24,
           "cache": {"prefered": 100, "valid": 200, "cstamp": 17, "tstamp": 34}},
  "gateway": {"family": "inet", "address": "10.20.30.1", "mask": "255.255.255.0", "prefix_len": 24},
  "dns_primary": {"family": "inet6", "address": "2001:4860:4860::8888"},
  "dns_secondary": {"family": "inet", "address": "9.9.9.9"},
  "dev_name": "rmnet_data12", "mtu": 1410, "user_cmd": 77,
  "cmd_data": {"pid": 1, "txn_id": 2, "txn_status": 3, "cmd_id": 4, "cmd_arg": 5}})");

// The encoder allocates the block and the caller owns it, so the bytes are copied into the vector
// before free(). EXPECT is used because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> encode(const kalvor_nl_event_info &ev) {
  char *block = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(kalvor_nl_encode_kalvor_event(&ev, &block, &len), 0);
  std::vector<uint8_t> bytes(block, block + len);
  std::free(block);
  return bytes;
}

// The library's packet dump of these bytes, as the host platform prints it
// on standard error (logcat lines).
std::string dump_rows(const std::vector<uint8_t> &bytes, const char *tag) {
  std::string text = "12-22 18:00:00.000  4242  4242 D XR-KALVOR-LIB: kalvor_util_print_packet(): Packet length is " +
                     std::to_string(bytes.size()) + ", printing first " + std::to_string(bytes.size()) + " bytes\n";
  // One row for each 16 bytes, labelled with its offset in hex: 656 bytes make 41 rows, the last
  // at 0280. The tool checks that the offsets follow one another, so this step and the label must
  // agree.
  for (size_t row = 0; row < bytes.size(); row += 16) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "12-22 18:00:00.000  4242  4242 D XR-KALVOR-LIB: [%s] %04zX:", tag, row);
    text += buf;
    // The last row may be shorter than 16 fields. Each byte is printed as four digits, 0x0d as
    // 000D, which is the field width the tool insists on for dump rows.
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
      std::snprintf(buf, sizeof buf, " %04X", bytes[i]);
      text += buf;
    }
    text += "\n";
  }
  return text;
}

// Two digits for each byte with no separators, so an even character position is always a byte
// boundary; the test that cuts this string into pieces relies on that.
std::string plain_hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b);
    text += buf;
  }
  return text;
}

// Expects one JSON object on each line. json::parse throws on anything else, which fails the
// calling test, so the number of objects returned is the number of output lines.
std::vector<json> json_lines(const std::string &out) {
  std::vector<json> objects;
  for (const auto &line : tools::lines(out)) objects.push_back(json::parse(line));
  return objects;
}

// A netlink datagram of one message, padded to 4.
std::vector<uint8_t> datagram(uint16_t type, const std::vector<uint8_t> &payload) {
  return wire::pad4(wire::nlmsg(type, payload));
}

// An IPv4 address message for lo (index 1 in this namespace).
std::vector<uint8_t> address_message(uint16_t type) {
  struct ifaddrmsg ifa {};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 24;
  ifa.ifa_flags = IFA_F_PERMANENT;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = 1;
  // IFA_LOCAL equals IFA_ADDRESS, as on an ordinary broadcast interface; on a point-to-point link
  // IFA_ADDRESS would be the peer instead.
  return datagram(
      type, wire::cat({wire::raw(ifa), wire::attr(IFA_ADDRESS, {10, 0, 0, 5}), wire::attr(IFA_LOCAL, {10, 0, 0, 5}),
                       wire::attr(IFA_LABEL, wire::str("lo:x")), wire::attr(IFA_BROADCAST, {10, 0, 0, 255})}));
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  // Runs "kalvorctl decode" with args after the subcommand and input as its standard input. args
  // is taken by value because the program and subcommand are inserted in front of it.
  static tools::result decode(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {tools::kalvorctl(), "decode"});
    return tools::run(args, input);
  }
};

TEST_F(DecodeTest, DumpRowsFromALogGiveTheEventBack) {
  const auto bytes = encode(full_event());
  // Pins the encoded size, so a change in the block layout fails here, before the dump is parsed,
  // and not as a puzzling difference in the JSON.
  ASSERT_EQ(bytes.size(), 656u);
  const auto r = decode({"--json"}, dump_rows(bytes, "Tx"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 1u) << r.out;
  EXPECT_EQ(objects[0]["kind"], "decoded");
  // No --as was given: the tool itself recognised the bytes as a bare event block and not as a
  // netlink datagram.
  EXPECT_EQ(objects[0]["as"], "block");
  EXPECT_EQ(objects[0]["tag"], "Tx");
  EXPECT_EQ(objects[0]["length"], 656);
  EXPECT_EQ(objects[0]["event"], kFullEventJson);
}

TEST_F(DecodeTest, PlainHexFromArgumentsOrStandardInputGivesTheSameEvent) {
  const std::string hex = plain_hex(encode(full_event()));
  // The cuts at 40 and 48 digits fall between bytes (20 bytes, then 4 after a 0x prefix, then the
  // rest). An odd cut would leave half a byte in a token, which the tool refuses.
  const auto spaced = hex.substr(0, 40) + " 0x" + hex.substr(40, 8) + ",\n" + hex.substr(48);
  // The bytes come as an argument, from standard input asked for with "-", and from standard input
  // because no argument names them. All three runs finish before the loop body starts.
  for (const auto &r : {decode({"--json", hex}), decode({"--json", "-"}, spaced), decode({"--json"}, hex)}) {
    ASSERT_EQ(r.status, 0) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_FALSE(objects[0].contains("tag"));
    EXPECT_EQ(objects[0]["event"], kFullEventJson);
  }
}

TEST_F(DecodeTest, AnExchangeOfTwoDumpsGivesTwoPackets) {
  kalvor_nl_event_info ping{};
  ping.event = KALVOR_EVENT_PING;
  kalvor_nl_event_info pong{};
  pong.event = KALVOR_EVENT_PING_RESP;
  // The packets are told apart by their rows, since the second dump starts again at offset 0000
  // with another tag. The length lines and the unrelated log line are passed over and give no
  // object of their own.
  const auto r =
      decode({"--json"}, dump_rows(encode(ping), "Tx") + "some other log line\n" + dump_rows(encode(pong), "Rx"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["tag"], "Tx");
  EXPECT_EQ(objects[0]["event"], json::parse(R"({"event":13,"event_name":"ping","param_mask":0})"));
  EXPECT_EQ(objects[1]["tag"], "Rx");
  EXPECT_EQ(objects[1]["event"], json::parse(R"({"event":14,"event_name":"ping_resp","param_mask":0})"));
}

TEST_F(DecodeTest, TextFormShowsThePresentFieldsOnly) {
  kalvor_nl_event_info ev{};
  ev.event = 2;
  ev.param_mask = KALVOR_EVT_PARAM_ADDR_INFO | KALVOR_EVT_PARAM_DEV_NAME;
  put_address(ev.addr_info.addr, AF_INET6, "2001:db8::1:0:0:5");
  // For IPv6 the mask field holds the prefix length itself, printed as /96, whereas the IPv4
  // events here store a netmask.
  ev.addr_info.mask = 96;
  std::memcpy(ev.dev_name, "sixteen_chars_ab", 16);  // no terminator
  ev.mtu = 1500;                                     // not in the mask: not shown
  const auto r = decode({plain_hex(encode(ev))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("event 2 mask 0x1044 device sixteen_chars_ab address 2001:db8::1:0:0:5/96\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("mtu"), std::string::npos) << r.out;
}

TEST_F(DecodeTest, DatagramsGoThroughTheDispatcher) {
  kalvor_nl_event_info ev{};
  ev.event = 7;
  ev.param_mask = KALVOR_EVT_PARAM_MTU;
  ev.mtu = 1280;
  {
    // The same kind of block as in the tests above, now behind a netlink header. The result then
    // has a parts array, one entry for each thing decoded, in place of a single event object.
    const auto r = decode({"--json", plain_hex(datagram(KALVOR_NL_EVENT, encode(ev)))});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["as"], "datagram");
    EXPECT_EQ(objects[0]["nl_type"], 1);
    ASSERT_EQ(objects[0]["parts"].size(), 1u);
    EXPECT_EQ(objects[0]["parts"][0], json::parse(R"({"kind":"event","event":7,"param_mask":512,"mtu":1280})"));
  }
  // Both messages have the same payload and differ only in type, so "Deleted" in the text and the
  // deleted flag in the JSON can come only from RTM_DELADDR.
  struct {
    uint16_t type;
    const char *text;
  } const cases[] = {
      {RTM_NEWADDR, "[ADDR] 1: lo inet 10.0.0.5/24 brd 10.0.0.255 scope global label lo:x"},
      {RTM_DELADDR, "[ADDR] Deleted 1: lo inet 10.0.0.5/24 brd 10.0.0.255 scope global label lo:x"},
  };
  for (const auto &c : cases) {
    const auto r = decode({plain_hex(address_message(c.type))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    const auto j = decode({"--json", plain_hex(address_message(c.type))});
    // at() throws when there is no line or no part, so a run that decoded nothing fails here.
    const auto part = json_lines(j.out).at(0)["parts"].at(0);
    EXPECT_EQ(part["kind"], "addr");
    EXPECT_EQ(part["deleted"], c.type == RTM_DELADDR);
    EXPECT_EQ(part["ifname"], "lo");
    EXPECT_EQ(part["address"], "10.0.0.5");
    EXPECT_EQ(part["broadcast"], "10.0.0.255");
    EXPECT_EQ(part["prefix_len"], 24);
    EXPECT_EQ(part["label"], "lo:x");
  }
}

TEST_F(DecodeTest, AsOptionOverridesTheGuess) {
  // A ping block read as a datagram holds no netlink message.
  const auto r = decode({"--as", "datagram", "080000100d000000"});
  // The 8 bytes are shorter than a 16-byte netlink header. Status 1 means that the input was
  // readable but nothing could be decoded from it; input that cannot be read as bytes gives 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("decoded nothing"), std::string::npos) << r.err;
  // The heading is on standard output even though the run fails.
  EXPECT_NE(r.out.find("netlink datagram"), std::string::npos) << r.out;
}

TEST_F(DecodeTest, MalformedInputIsRefusedWithTheLineAndWhatIsWrong) {
  struct {
    const char *input;
    const char *message;
  } const cases[] = {
      {"08 00 zz 10", "line 1: 'zz' at column 7 is not hex bytes"},
      {"08 00 00 10\n0d0", "line 2: '0d0' at column 1 is not hex bytes"},
      {"0x", "line 1: '0x' at column 1 is not hex bytes"},
      {"[Tx] 0010: 0008 0000", "line 1: dump row offset 0010 does not follow the rows before it (expected 0000)"},
      {"[Tx] 0000: 0008 0100", "line 1: byte field '0100' is not four hex digits from 0000 to 00FF"},
      {"[Tx] 0000: 0008 08", "line 1: byte field '08' is not four hex digits"},
      {"[Tx] 0000: 0001 0002 0003 0004 0005 0006 0007 0008 0009 000A 000B 000C 000D 000E 000F 0010 0011",
       "line 1: dump row has 17 byte fields, at most 16 fit"},
      {"x\n[Tx] 0000: 0008 0000 0000 0010\n[Tx] 0010: 000D", "line 3: dump row offset 0010 does not follow"},
      {"[Tx] 0000:", "line 1: dump row 0000: has no byte fields"},
      {"", "no bytes in the input"},
      {"  # only a comment\n\n", "no bytes in the input"},
  };
  for (const auto &c : cases) {
    const auto r = decode({}, c.input);
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_NE(r.err.find(std::string("kalvorctl decode: ") + c.message), std::string::npos) << c.input << "\n" << r.err;
    // Nothing is printed before the refusal, not even for the good rows that come before a bad
    // one.
    EXPECT_EQ(r.out, "") << c.input;
  }
  // Far more bytes than any datagram.
  const auto r = decode({}, std::string(2 * 65537, 'a'));
  // 131074 digits are 65537 bytes, one more than the limit. The text is well below the separate
  // 1048576-byte limit on input, so it is the count of decoded bytes that refuses it.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("more than 65536 bytes"), std::string::npos) << r.err;
}

// Lines of many kilobytes are parsed in a plain scan (no stack grows with the
// line), and messages quote only the start of a long token.
TEST_F(DecodeTest, LongLinesAreParsedOrRefusedWithoutCrashing) {
  struct {
    std::string input;
    int status;
    const char *message;  // on standard error; empty: none expected
  } const cases[] = {
      {"[" + std::string(60000, 'a'), 2,
       "line 1: '[aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' (60001 characters) at column 1 is not hex bytes"},
      {"[Tx] 0000: " + std::string(60000, 'z'), 2,
       "line 1: byte field 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz...' (60000 characters) is not four hex digits"},
      {"[Tx] 0000:" +
           [] {
             std::string fields;
             // The message gives the full count of 12000, so the fields are counted to the end of
             // the row and not just up to the seventeenth.
             for (int i = 0; i < 12000; ++i) fields += " 0008";
             return fields;
           }(),
       2, "line 1: dump row has 12000 byte fields, at most 16 fit"},
      {"[a" +
           [] {
             std::string more;
             // With the first pair this makes 60002 characters holding 30001 opening brackets and
             // no closing one. Each bracket looks like the start of a tag, which would be costly
             // for a parser that backtracks or recurses.
             for (int i = 0; i < 30000; ++i) more += "[a";
             return more;
           }(),
       2, "line 1: '[a[a[a[a[a[a[a[a[a[a[a[a[a[a[a[a[a[a[a[a...' (60002 characters) at column 1 is not hex bytes"},
      // A dump row after a long log prefix on the same line is still found.
      {std::string(60000, 'x') + " [Tx] 0000: 0008 0000 0000 0010 000D 0000 0000 0000 " + std::string(60000, ' '), 0,
       ""},
  };
  for (const auto &c : cases) {
    // Cut to 60 characters so that a failure does not print the whole input.
    SCOPED_TRACE(c.input.substr(0, 60));
    const auto r = decode({"--json"}, c.input + "\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.message != '\0') {
      EXPECT_NE(r.err.find(std::string("kalvorctl decode: ") + c.message), std::string::npos) << r.err;
      // Bounds the whole of standard error, so a token of 60000 characters cannot have been echoed
      // in full.
      EXPECT_LT(r.err.size(), 400u) << r.err;
    } else {
      ASSERT_EQ(json_lines(r.out).size(), 1u) << r.out;
      // The eight fields of the row are the bytes 08 00 00 10 0d 00 00 00, a ping block.
      EXPECT_EQ(json_lines(r.out)[0]["event"], json::parse(R"({"event":13,"event_name":"ping","param_mask":0})"));
    }
  }
}

// Standard input is read only up to the limit: the tool stops reading and
// says why, however much more there is (kalvorctl decode </dev/zero).
TEST_F(DecodeTest, InputOverTheLimitIsRefusedWhileReading) {
  constexpr size_t kChunk = size_t{1} << 20;
  constexpr int kChunks = 64;
  // Zero bytes are not hex text and "00 " is, yet both must end with the same message: the size
  // limit decides before the content does. The first chunk is exactly 1048576 bytes, which is
  // still allowed, so it takes more than one chunk to go over.
  for (const std::string &chunk : {std::string(kChunk, '\0'), [] {
                                     std::string hex;
                                     while (hex.size() < kChunk) hex += "00 ";
                                     return hex;
                                   }()}) {
    tools::child proc({tools::kalvorctl(), "decode"});
    ASSERT_TRUE(proc.started());
    int fed = 0;
    while (fed < kChunks && proc.write_stdin(chunk)) ++fed;
    // Closed before waiting, so that a tool still reading would see the end of its input and not
    // block until the timeout.
    proc.close_stdin();
    EXPECT_EQ(proc.finish(10000), 2) << proc.err().substr(0, 400);
    // Leaves room above the 1 MiB limit for data already taken up by the pipe; a tool that read
    // everything would reach 64.
    EXPECT_LT(fed, 4) << "the tool read " << fed << " MiB before it gave up";
    EXPECT_NE(proc.err().find("kalvorctl decode: more than 1048576 bytes of input"), std::string::npos)
        << proc.err().substr(0, 400);
  }
}

TEST_F(DecodeTest, BytesTheLibraryDecodesNothingFromFail) {
  // All three are well-formed hex, so they pass the input checks and fail only in decoding, with
  // status 1 and not 2.
  for (const char *input : {"01020304", "ffff0000", "00"}) {
    const auto r = decode({input});
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_NE(r.err.find("the library decoded nothing"), std::string::npos) << r.err;
  }
}

TEST_F(DecodeTest, LogLevelShowsTheLibrarysOwnLines) {
  // In little-endian order: length 8, attribute type 0x1000, then the value 0x0d, which is event
  // 13.
  const std::string ping = "080000100d000000";
  const auto quiet = decode({ping});
  EXPECT_EQ(quiet.err, "");
  const auto medium = decode({"--log-level", "medium", ping});
  EXPECT_EQ(medium.status, 0);
  EXPECT_NE(medium.err.find("Attribute: Event 0xd"), std::string::npos) << medium.err;
  const auto errors_only = decode({"--log-level", "error", ping});
  EXPECT_EQ(errors_only.err.find("Attribute"), std::string::npos) << errors_only.err;
  // The ping block with its type changed to 0x2000, which is 8192. The line about it must appear
  // even at the error level, where the attribute lines are dropped.
  const auto unknown = decode({"--log-level", "error", "080000200d000000"});
  EXPECT_NE(unknown.err.find("unsupported attribute type 8192, ignoring"), std::string::npos) << unknown.err;
}

TEST_F(DecodeTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuchcommand"},
      {"cmd"},
      {"cmd", "-1"},
      {"cmd", "7", "--txn", "x"},
      {"ping", "--timeout", "soon"},
      {"decode", "--as", "neither", "00"},
      {"events", "--log-level", "verbose"},
      {"kernel", "--count", "-3"},
  };
  // Copied by value because the program path is inserted in front. The first case is thus
  // kalvorctl with no arguments at all.
  for (auto args : cases) {
    args.insert(args.begin(), tools::kalvorctl());
    const auto r = tools::run(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_NE(r.err, "");
  }
  // Help that was asked for is not a usage error: it exits with 0 and goes to standard output, and
  // each subcommand lists these two options.
  for (const char *sub : {"events", "ping", "cmd", "kernel", "decode"}) {
    const auto r = tools::run({tools::kalvorctl(), sub, "--help"});
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find("--json"), std::string::npos) << sub;
    EXPECT_NE(r.out.find("--log-level"), std::string::npos) << sub;
  }
}

}  // namespace
