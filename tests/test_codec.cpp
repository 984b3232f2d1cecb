// SPDX-License-Identifier: Apache-2.0
// The event message codec: the byte image of each attribute, the order of
// the encoder, the walk of the decoder and its bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "test_util.h"
#include "wire.h"

using fake::sink;

namespace {

// Checks kalvor_nl_encode_kalvor_event and kalvor_nl_decode_kalvor_event against each other and
// against byte images built by hand. The encode helper hands the encoder's buffer to a block,
// which frees it, and the checks read its bytes, walk its attributes or decode it back into a
// record. Captured log lines are shared state: the fixture resets them before a test, and a test
// that compares lines exactly must allow for the line the encoder itself writes. Cut and corrupted
// blocks go into a guarded_buffer of their exact size, so that a read past the given length shows.
struct block {
  std::unique_ptr<char, decltype(&std::free)> data{nullptr, &std::free};
  uint32_t len = 0;
  const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(data.get()); }
};

// The encoder allocates with malloc and leaves the buffer to its caller, so the pointer moves into
// the block's unique_ptr, whose deleter is std::free. The check is an EXPECT because gtest's
// ASSERT macros need a function that returns void; after a failed encode the helper still returns
// and the caller's own checks run.
block encode(const kalvor_nl_event_info &info) {
  block out;
  char *buf = nullptr;
  EXPECT_EQ(kalvor_nl_encode_kalvor_event(&info, &buf, &out.len), 0);
  out.data.reset(buf);
  return out;
}

// The (length, type) pairs of a block, walked independently of the library.
std::vector<std::pair<uint16_t, uint16_t>> attr_headers(const block &b) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const auto &a : wire::attrs_of(b.bytes(), 0, b.len)) out.emplace_back(a.len, a.type);
  return out;
}

void set_addr(struct sockaddr_storage &ss, int family, const char *text) {
  std::memset(&ss, 0, sizeof ss);
  uint16_t fam = static_cast<uint16_t>(family);
  std::memcpy(&ss, &fam, 2);
  ASSERT_EQ(inet_pton(family, text, reinterpret_cast<uint8_t *>(&ss) + 2), 1);
}

// Sets the ten low mask bits, one for each optional attribute, and gives the fields values that
// differ, so that a swapped or misplaced field shows up. Encoded with the event attribute in front
// it takes 8+8+12+164+140+132+132+20+8+8+24 = 656 bytes. full_event_image() spells out the same
// values by hand, so the two have to change together.
kalvor_nl_event_info full_event() {
  kalvor_nl_event_info info{};
  info.param_mask = 0x03ff;
  info.event = 3;
  info.link = 7;
  info.flow_info.flow_id = 0x00c0ffee;
  info.flow_info.flow_type = 2;
  set_addr(info.addr_info.addr, AF_INET, "10.0.0.5");
  // The IPv4 mask is an address in network order, bytes ff ff ff 00, and is logged as
  // 255.255.255.0. The IPv6 gateway's mask below is a plain prefix length in host order.
  info.addr_info.mask = htonl(0xffffff00);
  info.addr_info.cache_info = {3600, 7200, 0x1234, 0x5678};
  set_addr(info.gtwy_info.addr, AF_INET6, "2001:db8::1");
  info.gtwy_info.mask = 64;
  set_addr(info.dnsp_addr, AF_INET, "8.8.8.8");
  set_addr(info.dnss_addr, AF_INET6, "2001:4860:4860::8888");
  // Twelve bytes are the eleven characters and their terminator; the last four bytes of the name
  // stay zero from the initialisation.
  std::memcpy(info.dev_name, "rmnet_data0", 12);
  info.mtu = 1400;
  info.user_cmd = 42;
  info.cmd_data = {100, 2, 3, 4, 5};
  return info;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

// With param_mask 0 no optional attribute is written, but the event attribute still is. Its bytes
// are the length 8, the type 0x1000 and the event 13, little-endian in two, two and four bytes.
TEST_F(CodecTest, PingIsTheEventAttributeAlone) {
  kalvor_nl_event_info info{};
  info.event = KALVOR_EVENT_PING;
  block b = encode(info);
  EXPECT_EQ(testutil::hex(b.bytes(), b.len), "08 00 00 10 0D 00 00 00");
}

// The order is not that of the type numbers: the MTU attribute 0x100A stands before the user
// command 0x1008 and the command data 0x1009. Mask 0x0380 selects those three, and with the event
// attribute the block is 8+8+8+24 = 48 bytes long.
TEST_F(CodecTest, EncoderWritesAttributesInItsFixedOrder) {
  struct order_case {
    uint32_t mask;
    uint32_t len;
    std::vector<std::pair<uint16_t, uint16_t>> headers;
  };
  const order_case cases[] = {
      {0x0180, 40, {{8, 0x1000}, {8, 0x1008}, {24, 0x1009}}},
      {0x0380, 48, {{8, 0x1000}, {8, 0x100A}, {8, 0x1008}, {24, 0x1009}}},
      {0x03ff,
       656,
       {{8, 0x1000},
        {8, 0x1001},
        {12, 0x1002},
        {164, 0x1003},
        {140, 0x1004},
        {132, 0x1005},
        {132, 0x1006},
        {20, 0x1007},
        {8, 0x100A},
        {8, 0x1008},
        {24, 0x1009}}},
      // Bits without an attribute change nothing.
      {0x03ff | 0x1000 | 0x2000 | 0x0400 | 0x8000, 656, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mask);
    kalvor_nl_event_info info = full_event();
    info.param_mask = c.mask;
    info.event = KALVOR_EVENT_USER_CMD;
    block b = encode(info);
    EXPECT_EQ(b.len, c.len);
    // An empty header list means that only the length is compared. The last case uses it to show
    // that extra mask bits leave the length at 656.
    if (!c.headers.empty()) {
      EXPECT_EQ(attr_headers(b), c.headers);
    }
  }
}

TEST_F(CodecTest, PayloadsAreTheRecordFieldsByteForByte) {
  kalvor_nl_event_info info = full_event();
  std::memset(info.addr_info.reserved, 0xa5, sizeof info.addr_info.reserved);  // carried unchanged
  block b = encode(info);
  ASSERT_EQ(b.len, 656u);
  const uint8_t *p = b.bytes();
  // Offsets here are an attribute's start plus its 4-byte header. The event attribute begins at 0,
  // so its payload is at 4; the link begins at 8 and its payload at 12; the address info begins at
  // 8+8+12 = 28 and its payload at 32. A change in the size or order of one attribute moves the
  // offsets after it.
  EXPECT_EQ(std::memcmp(p + 4, &info.event, 4), 0);
  EXPECT_EQ(std::memcmp(p + 12, &info.link, 4), 0);
  EXPECT_EQ(std::memcmp(p + 20, &info.flow_info, 8), 0);
  EXPECT_EQ(std::memcmp(p + 32, &info.addr_info, 160), 0);
  EXPECT_EQ(p[32 + 8], 2);  // address family at payload offset 8
  EXPECT_EQ(testutil::hex(p + 32 + 10, 4), "0A 00 00 05");
  EXPECT_EQ(std::memcmp(p + 196, &info.gtwy_info, 136), 0);
  EXPECT_EQ(std::memcmp(p + 336, &info.dnsp_addr, 128), 0);
  EXPECT_EQ(std::memcmp(p + 468, &info.dnss_addr, 128), 0);
  EXPECT_EQ(std::memcmp(p + 600, info.dev_name, 16), 0);
  EXPECT_EQ(std::memcmp(p + 620, &info.mtu, 4), 0);
  EXPECT_EQ(std::memcmp(p + 628, &info.user_cmd, 4), 0);
  EXPECT_EQ(std::memcmp(p + 636, &info.cmd_data, 20), 0);
  EXPECT_TRUE(fake::contains(sink::android, "Event=[3] link=[7] devname=[rmnet_data0]\n"));
}

// The block of full_event() written out from the wire format alone, with no
// reference to the record's layout: little-endian numbers, address storage
// as family plus raw address in 128 bytes, address info as 8 reserved bytes,
// storage, mask, 4 reserved bytes and the four lifetimes.
std::vector<uint8_t> full_event_image() {
  std::vector<uint8_t> out;
  // Numbers are pushed low byte first rather than copied from memory, so the image does not depend
  // on the host's byte order. u32 is two u16 calls, low half first: 0x00c0ffee gives EE FF C0 00.
  auto u16 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto bytes = [&](std::initializer_list<uint8_t> b) { out.insert(out.end(), b); };
  auto zeros = [&](size_t n) { out.insert(out.end(), n, 0); };
  auto header = [&](uint32_t len, uint32_t type) {
    u16(len);
    u16(type);
  };
  // The storage is filled up to 128 bytes whatever the address length: an IPv4 address is followed
  // by 122 zero bytes, an IPv6 address by 110.
  auto storage = [&](uint16_t family, std::initializer_list<uint8_t> raw) {
    u16(family);
    bytes(raw);
    zeros(128 - 2 - raw.size());
  };
  header(8, 0x1000), u32(3);
  header(8, 0x1001), u32(7);
  header(12, 0x1002), u32(0x00c0ffee), bytes({2, 0, 0, 0});
  header(164, 0x1003), zeros(8), storage(2, {10, 0, 0, 5}), bytes({0xff, 0xff, 0xff, 0}), zeros(4);
  u32(3600), u32(7200), u32(0x1234), u32(0x5678);
  header(140, 0x1004), storage(10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), u32(64), zeros(4);
  header(132, 0x1005), storage(2, {8, 8, 8, 8});
  header(132, 0x1006), storage(10, {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88});
  header(20, 0x1007), bytes({'r', 'm', 'n', 'e', 't', '_', 'd', 'a', 't', 'a', '0'}), zeros(5);
  header(8, 0x100A), u32(1400);
  header(8, 0x1008), u32(42);
  header(24, 0x1009), u32(100), u32(2), u32(3), u32(4), u32(5);
  return out;
}

// The record's layout is the ABI's: sockaddr_storage is 4-aligned on 32-bit
// ARM and 8-aligned on x86-64 and arm64, which moves addr_info and every
// field after it. The block is the same on all of them, because each
// attribute carries its field's own image.
TEST(CodecAbi, RecordLayoutDiffersPerAbi) {
  static_assert(sizeof(struct sockaddr_storage) == 128 && sizeof(kalvor_evt_addr_info) == 160 &&
                sizeof(kalvor_gtwy_info) == 136 && sizeof(kalvor_flow_info) == 8 && sizeof(kalvor_cmd_data) == 20);
#if defined(__arm__)
  EXPECT_EQ(offsetof(kalvor_nl_event_info, addr_info), 20u);
  EXPECT_EQ(offsetof(kalvor_nl_event_info, gtwy_info), 180u);
  EXPECT_EQ(sizeof(kalvor_nl_event_info), 616u);
#elif defined(__x86_64__) || defined(__aarch64__)
  // The fields before addr_info take 20 bytes: three 4-byte numbers and the 8-byte flow info.
  // Alignment to 8 moves addr_info to 24, and the 160 bytes of that field put gtwy_info at 184. On
  // 32-bit ARM the same sums start from 20 and give 180.
  EXPECT_EQ(offsetof(kalvor_nl_event_info, addr_info), 24u);
  EXPECT_EQ(offsetof(kalvor_nl_event_info, gtwy_info), 184u);
  EXPECT_EQ(sizeof(kalvor_nl_event_info), 624u);
#else
  GTEST_SKIP() << "no stated layout for this ABI";
#endif
}

TEST_F(CodecTest, TheBlockIsOneByteImageOnEveryAbi) {
  const std::vector<uint8_t> image = full_event_image();
  ASSERT_EQ(image.size(), 656u);
  block b = encode(full_event());
  EXPECT_EQ(testutil::hex(b.bytes(), b.len), testutil::hex(image.data(), image.size()));

  kalvor_nl_event_info back{};
  ASSERT_EQ(kalvor_nl_decode_kalvor_event(image.data(), static_cast<uint32_t>(image.size()), &back), 0);
  const kalvor_nl_event_info want = full_event();
  // The decoder reports two bits more than the encoder was given, 0x1000 and 0x2000, which
  // describe the content of the address info attribute. They are taken out again before the
  // records are compared as memory.
  EXPECT_EQ(back.param_mask, 0x03ffu | KALVOR_EVT_PARAM_ADDR_MASK | KALVOR_EVT_PARAM_ADDR_CACHE);
  back.param_mask = want.param_mask;
  EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0);
}

// A refused event is found before the outputs are written, so the caller's pointer and length keep
// their old values. The sentinel's address and 1234 make that visible, which a null pointer and a
// zero length would not. The event is logged as a signed number: 0xffffffff appears as -1.
TEST_F(CodecTest, EncoderRefusesEventsOutsideOneToSixteen) {
  for (uint32_t event : {0u, 17u, 0xffffffffu}) {
    kalvor_nl_event_info info{};
    info.event = event;
    char sentinel = 0;
    char *buf = &sentinel;
    uint32_t len = 1234;
    EXPECT_EQ(kalvor_nl_encode_kalvor_event(&info, &buf, &len), -1);
    EXPECT_EQ(buf, &sentinel);
    EXPECT_EQ(len, 1234u);
    EXPECT_TRUE(fake::contains(sink::android, "unsupported event " + std::to_string(int(event))));
  }
  kalvor_nl_event_info info{};
  info.event = KALVOR_EVENT_MAX;
  EXPECT_EQ(encode(info).len, 8u);
}

TEST_F(CodecTest, RoundTripGivesBackEveryFieldAndTheMask) {
  kalvor_nl_event_info info = full_event();
  block b = encode(info);
  kalvor_nl_event_info back{};
  ASSERT_EQ(kalvor_nl_decode_kalvor_event(b.data.get(), b.len, &back), 0);
  EXPECT_EQ(back.param_mask, 0x03ffu | KALVOR_EVT_PARAM_ADDR_MASK | KALVOR_EVT_PARAM_ADDR_CACHE);
  back.param_mask = info.param_mask;
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);

  // With cstamp 0 the address info still decodes, but the 0x2000 bit is absent: 0x1004 instead of
  // 0x3004. The record is reused from the decode above, so the result also shows that the decoder
  // starts its mask from zero.
  info.addr_info.cache_info.cstamp = 0;
  info.param_mask = KALVOR_EVT_PARAM_ADDR_INFO;
  b = encode(info);
  kalvor_nl_decode_kalvor_event(b.data.get(), b.len, &back);
  EXPECT_EQ(back.param_mask, 0x1004u);
}

TEST_F(CodecTest, DecoderLogsEachAttribute) {
  block b = encode(full_event());
  kalvor_nl_event_info back{};
  kalvor_nl_decode_kalvor_event(b.data.get(), b.len, &back);
  const std::vector<std::string> expected = {
      "Attribute: Event 0x3\n",
      "Attribute: Link 0x7\n",
      "Attribute: FlowID 0x00c0ffee\n",
      "Attribute: FlowType 2\n",
      "Attribute: IfaceAddressIPv4 addr [10.0.0.5]",
      "Attribute: IfaceAddressMaskIPv4 addr [255.255.255.0]",
      "Attribute: Address Cache Info - prefered=3600 valid=7200 cstamp=0x1234 tstamp=0x5678\n",
      "Attribute: GatewayAddressIPv6 addr [2001:0db8:0000:0000:0000:0000:0000:0001]",
      "Attribute: GatewayAddressMask=64",
      "Attribute: DNSPrimaryAddressIPv4 addr [8.8.8.8]",
      "Attribute: DNSSecondaryAddressIPv6 addr [2001:4860:4860:0000:0000:0000:0000:8888]",
      "Attribute: DeviceName=rmnet_data0",
      "Attribute: MTU=1400",
      "Attribute: User command=42",
      "Attribute: cmd_data cmd_id[4] pid[100] txn_id[2] txn_status[3]",
  };
  // The encoder logs to the same sink before the decoder does, so only the last fifteen texts are
  // compared, and at least one more has to stand before them. Eleven attributes give fifteen lines
  // because flow and gateway log two each and the address info logs three.
  auto texts = fake::texts(sink::android);
  ASSERT_GE(texts.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(texts.end() - long(expected.size()), texts.end()), expected);
}

TEST_F(CodecTest, DecoderKeepsFieldsWithoutAnAttribute) {
  kalvor_nl_event_info info{};
  info.event = 5;
  info.param_mask = KALVOR_EVT_PARAM_LINK;
  info.link = 9;
  block b = encode(info);
  kalvor_nl_event_info back = full_event();
  const kalvor_nl_event_info before = back;
  kalvor_nl_decode_kalvor_event(b.data.get(), b.len, &back);
  EXPECT_EQ(back.param_mask, 0x0001u);
  EXPECT_EQ(back.event, 5u);
  EXPECT_EQ(back.link, 9u);
  // Compares everything from flow_info to the end of the record in one go. The fields before it,
  // mask, event and link, are the ones this block changes.
  EXPECT_EQ(std::memcmp(&back.flow_info, &before.flow_info, sizeof back - offsetof(kalvor_nl_event_info, flow_info)),
            0);
}

TEST_F(CodecTest, DeviceNameOfSixteenCharactersHasNoTerminator) {
  kalvor_nl_event_info info{};
  info.event = 1;
  info.param_mask = KALVOR_EVT_PARAM_DEV_NAME;
  std::memcpy(info.dev_name, "abcdefghijklmnop", 16);
  info.mtu = 0x41414141;  // would print after the name if the reader ran on
  block b = encode(info);
  kalvor_nl_event_info back{};
  kalvor_nl_decode_kalvor_event(b.data.get(), b.len, &back);
  EXPECT_EQ(std::memcmp(back.dev_name, "abcdefghijklmnop", 16), 0);
  EXPECT_TRUE(fake::contains(sink::android, "devname=[abcdefghijklmnop]\n"));
  EXPECT_EQ(fake::texts(sink::android).back(), "Attribute: DeviceName=abcdefghijklmnop");
}

TEST_F(CodecTest, MalformedBlocksEndTheWalk) {
  const std::vector<uint8_t> link = wire::attr_with_len(8, 0x1001, {9, 0, 0, 0});
  const std::vector<uint8_t> mtu = wire::attr_with_len(8, 0x100A, {0x78, 0x05, 0, 0});
  struct walk_case {
    const char *name;
    std::vector<uint8_t> data;
    uint32_t mask;
    int unsupported_lines;
  };
  const walk_case cases[] = {
      {"three bytes", {8, 0, 0}, 0, 0},
      {"second longer than the rest", wire::cat({link, wire::attr_with_len(200, 0x100A, {1, 2, 3, 4})}), 0x0001, 0},
      {"length below four", wire::cat({link, wire::attr_with_len(3, 0x100A, {1, 2, 3, 4}), mtu}), 0x0001, 0},
      {"unknown types are skipped",
       wire::cat(
           {wire::attr_with_len(8, 0x0FFF, {1, 2, 3, 4}), wire::attr_with_len(8, 0x100B, {0, 0, 0, 0}), link, mtu}),
       0x0201, 2},
      {"padding past the end stops after the attribute", wire::cat({mtu, wire::attr_with_len(5, 0x1001, {9})}), 0x0201,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    testutil::guarded_buffer guarded(c.data);
    kalvor_nl_event_info info{};
    // The mask starts with bits set so that the first case, which holds no complete attribute
    // header, proves that the mask is cleared even when nothing is decoded. A malformed block is
    // not an error to the caller: the return value is 0 and the mask tells what was read.
    info.param_mask = 0xffff;
    EXPECT_EQ(kalvor_nl_decode_kalvor_event(guarded.data(), uint32_t(guarded.size()), &info), 0);
    EXPECT_EQ(info.param_mask, c.mask);
    EXPECT_EQ(fake::count(sink::android, "unsupported attribute type"), c.unsupported_lines);
  }
}

TEST_F(CodecTest, UnsupportedTypeLineCarriesTheType) {
  auto data = wire::attr_with_len(8, 0x100B, {0, 0, 0, 0});
  kalvor_nl_event_info info{};
  kalvor_nl_decode_kalvor_event(data.data(), uint32_t(data.size()), &info);
  EXPECT_EQ(fake::texts(sink::android), std::vector<std::string>{"unsupported attribute type 4107, ignoring"});
}

// Decodes with a log file whose mask is file_mask, and returns what the file got.
std::string decode_with_log_file(const void *data, uint32_t len, kalvor_nl_event_info &info, uint32_t file_mask) {
  const testutil::log_file_capture log(file_mask);
  if (!log.ok()) return "(no temporary file)";
  kalvor_nl_decode_kalvor_event(data, len, &info);
  return log.text();
}

// Lines in the log file carry the name of the logging function in front, which the captured
// android texts do not. Both the unsupported-type line and an attribute line must name the public
// decoder, wherever inside it they are written.
TEST_F(CodecTest, DecoderLinesInTheFileNameTheDecoder) {
  auto data = wire::cat({wire::attr_with_len(8, 0x100B, {0, 0, 0, 0}), wire::attr_with_len(8, 0x1001, {9, 0, 0, 0})});
  kalvor_nl_event_info info{};
  const std::string text = decode_with_log_file(data.data(), uint32_t(data.size()), info, 0xf);
  EXPECT_NE(text.find("  kalvor_nl_decode_kalvor_event: unsupported attribute type 4107, ignoring\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  kalvor_nl_decode_kalvor_event: Attribute: Link 0x9\n"), std::string::npos) << text;
}

// The encoder refuses 99, yet the decoder stores it, so a reader of a decoded record has to check
// the event's range itself. The event has no bit in param_mask either: the mask stays 0 although
// the attribute was present.
TEST_F(CodecTest, EventIdentifierIsStoredUnchecked) {
  auto data = wire::attr_with_len(8, 0x1000, {99, 0, 0, 0});
  kalvor_nl_event_info info{};
  kalvor_nl_decode_kalvor_event(data.data(), uint32_t(data.size()), &info);
  EXPECT_EQ(info.event, 99u);
  EXPECT_EQ(info.param_mask, 0u);
}

TEST_F(CodecTest, ShortKnownAttributeCopiesOnlyWhatItCarries) {
  // An MTU attribute of 6 bytes carries 2 payload bytes; a gateway of 12 bytes carries 8.
  auto data = wire::cat({wire::attr_with_len(6, 0x100A, {0x78, 0x05, 0xEE, 0xEE}),
                         wire::attr_with_len(12, 0x1004, {10, 0, 1, 2, 3, 4, 5, 6})});
  // The size is 6 bytes of MTU attribute, 2 of padding and 12 of gateway, 20 in all. The padding
  // holds 0xEE so that a copy of four bytes instead of two would spoil the MTU.
  testutil::guarded_buffer guarded(data.data(), 6 + 2 + 12);
  kalvor_nl_event_info info = full_event();
  kalvor_nl_decode_kalvor_event(guarded.data(), uint32_t(guarded.size()), &info);
  EXPECT_EQ(info.param_mask, KALVOR_EVT_PARAM_MTU | KALVOR_EVT_PARAM_GTWY_INFO);
  EXPECT_EQ(info.mtu, 0x0578u);
  const auto *gw = reinterpret_cast<const uint8_t *>(&info.gtwy_info);
  EXPECT_EQ(testutil::hex(gw, 10), "0A 00 01 02 03 04 05 06 00 00");
  // The record held 64 here before the decode. A short attribute clears the part of its field that
  // it does not carry, so no old value remains beside the new bytes.
  EXPECT_EQ(info.gtwy_info.mask, 0u);
}

// The decoder takes one loop when attribute lines are wanted and another when
// they are not: both must fill the record alike, and only the second log nothing
// but the unsupported-type errors.
TEST_F(CodecTest, RecordIsTheSameWhetherOrNotAttributesAreLogged) {
  block full = encode(full_event());
  const std::vector<uint8_t> whole(full.bytes(), full.bytes() + full.len);
  const std::vector<uint8_t> blocks[] = {
      whole,
      std::vector<uint8_t>(whole.begin(), whole.begin() + 300),
      wire::cat({wire::attr_with_len(6, 0x100A, {0x78, 0x05, 0xEE, 0xEE}),
                 wire::attr_with_len(12, 0x1004, {10, 0, 1, 2, 3, 4, 5, 6}),
                 wire::attr_with_len(8, 0x100B, {0, 0, 0, 0}), wire::attr_with_len(8, 0x1001, {1, 0, 0, 0}),
                 wire::attr_with_len(8, 0x1001, {2, 0, 0, 0})}),
  };
  for (const auto &data : blocks) {
    SCOPED_TRACE(data.size());
    testutil::guarded_buffer guarded(data);
    kalvor_nl_event_info logged = full_event();
    kalvor_nl_event_info quiet = full_event();
    fake::reset();
    kalvor_nl_decode_kalvor_event(guarded.data(), uint32_t(guarded.size()), &logged);
    const int logged_lines = fake::count(sink::android, "Attribute: ");
    fake::reset();
    const std::string text = decode_with_log_file(guarded.data(), uint32_t(guarded.size()), quiet, KALVOR_LOG_ERROR);
    EXPECT_GT(logged_lines, 0);
    EXPECT_EQ(text.find("Attribute: "), std::string::npos) << text;
    // Only the third block, 44 bytes long, contains the unknown type 0x100B, which is 4107 in
    // decimal. The 300-byte block ends inside the gateway attribute, which spans bytes 192 to 332,
    // so both loops also meet a cut attribute.
    EXPECT_EQ(text.find("unsupported attribute type 4107") != std::string::npos, data.size() < 300) << text;
    EXPECT_EQ(std::memcmp(&logged, &quiet, sizeof logged), 0);
  }
}

TEST_F(CodecTest, TruncatedBlocksDecodeUpToTheFaultWithoutOverread) {
  block b = encode(full_event());
  const std::vector<uint8_t> whole(b.bytes(), b.bytes() + b.len);
  util_log_mask = 0;
  for (uint32_t len = 0; len <= b.len; ++len) {
    testutil::guarded_buffer guarded(whole.data(), len);
    kalvor_nl_event_info info{};
    ASSERT_EQ(kalvor_nl_decode_kalvor_event(guarded.data(), len, &info), 0);
    // Every attribute that fits whole is decoded, and nothing after it.
    uint32_t expect = 0;
    for (const auto &a : wire::attrs_of(whole.data(), 0, len)) {
      // Indexed by type minus 0x1000. The event at index 0 has no bit, and the address info at
      // index 3 brings its two extra bits along. At 30 bytes, for example, event, link and flow
      // info fit, since they end at 28, and the expected mask is 0x1 | 0x2 = 3.
      const uint32_t bits[] = {0, 0x1, 0x2, 0x1004 | 0x2000, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200};
      expect |= bits[a.type - 0x1000];
    }
    EXPECT_EQ(info.param_mask, expect) << len;
  }
}

TEST_F(CodecTest, LengthFieldsThatLieAreNeverFollowedPastTheBlock) {
  block b = encode(full_event());
  std::vector<uint8_t> data(b.bytes(), b.bytes() + b.len);
  util_log_mask = 0;
  // Corrupt each attribute's length in turn to every value from 0 to 0xffff in coarse steps.
  const std::vector<wire::record> attrs = wire::attrs_of(data);
  ASSERT_EQ(attrs.size(), 11u);
  for (const auto &a : attrs) {
    const size_t off = a.offset;
    // Steps of 97 give 676 lengths for each of the 11 attributes, odd and even ones, below the
    // header size and far beyond the block.
    for (uint32_t bad = 0; bad <= 0xffff; bad += 97) {
      std::vector<uint8_t> copy = data;
      uint16_t v = uint16_t(bad);
      std::memcpy(copy.data() + off, &v, 2);
      testutil::guarded_buffer guarded(copy);
      kalvor_nl_event_info info{};
      ASSERT_EQ(kalvor_nl_decode_kalvor_event(guarded.data(), uint32_t(guarded.size()), &info), 0);
      // A wrong length can shift the walk onto bytes that were payload, so the exact mask is not
      // predictable. What must hold is that no bit appears outside the ten attribute bits and the
      // two of the address info.
      EXPECT_EQ(info.param_mask & ~0x33ffu, 0u);
    }
  }
}

// The threadsafe style runs the test program anew for each expected death instead of continuing in
// a plain fork. The decoder checks its pointers even when the length is 0.
TEST(CodecDeathTest, NullArgumentsStopThroughTheAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kalvor_nl_event_info info{};
  info.event = 1;
  char *buf = nullptr;
  uint32_t len = 0;
  EXPECT_DEATH(kalvor_nl_encode_kalvor_event(nullptr, &buf, &len), "assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_encode_kalvor_event(&info, nullptr, &len),
               "kalvor_codec.cpp, [0-9]+: assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_encode_kalvor_event(&info, &buf, nullptr), "assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_decode_kalvor_event(nullptr, 0, &info), "assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_decode_kalvor_event(&info, 0, nullptr), "assertion \\(a\\) failed!");
}

}  // namespace
