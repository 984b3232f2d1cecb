// SPDX-License-Identifier: Apache-2.0
// The decoders of received datagrams on crafted messages: the address
// decoder, the dispatcher with its link, IPsec and prefix steps, and the
// bounds of every copy and walk (datagrams that end at a guard page,
// truncated and length-corrupted variants of valid messages).
//
// With KALVOR_DECODE_CORPUS_DIR set, the crafted IPsec, prefix and event
// datagrams are written to DIR/fuzz_decode_nlmsg/ as fuzz seeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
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
using bytevec = std::vector<uint8_t>;

namespace {

// ---- Building messages --------------------------------------------------------

using wire::attr;
using wire::attr_with_len;
using wire::cat;
using wire::datagram;
using wire::pad4;
using wire::raw;
using wire::str;

// Builds netlink datagrams byte by byte, decodes them and compares the resulting record and log
// lines with values worked out separately. The builders stack up: an attribute list goes into a
// message body, nlmsg adds the header, and datagram joins several messages. decode sends a
// datagram through the dispatcher kalvor_nl_decode_nlmsg, while decode_addr calls the address
// decoder alone; both place the input in a guarded buffer so that an overread shows. Captured log
// lines and function_debug are global, so the fixture resets the lines before a test and the flag
// after it.
bytevec ipv4(const char *text) {
  bytevec out(4);
  EXPECT_EQ(inet_pton(AF_INET, text, out.data()), 1);
  return out;
}

bytevec ipv6(const char *text) {
  bytevec out(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1);
  return out;
}

// A netlink message: header with length 16 + body, unpadded, sequence 7.
bytevec nlmsg(uint16_t type, const bytevec &body) { return wire::nlmsg(type, body, 7); }

struct ifaddrmsg ifa(uint8_t family, uint8_t prefixlen, uint8_t flags = 0, uint8_t scope = 0, uint32_t index = 3) {
  struct ifaddrmsg h {};
  h.ifa_family = family;
  h.ifa_prefixlen = prefixlen;
  h.ifa_flags = flags;
  h.ifa_scope = scope;
  h.ifa_index = index;
  return h;
}

// Attributes are appended as they come, with no padding or check added here. A caller may
// therefore pass one block that already holds several attributes, malformed ones included, as a
// single list element.
bytevec addr_msg(const struct ifaddrmsg &h, std::initializer_list<bytevec> attrs, uint16_t type = RTM_NEWADDR) {
  bytevec body = raw(h);
  for (const auto &a : attrs) body.insert(body.end(), a.begin(), a.end());
  return nlmsg(type, body);
}

struct ifinfomsg ifi(int index, uint32_t flags, uint32_t change, uint16_t type = 1) {
  struct ifinfomsg h {};
  h.ifi_family = AF_UNSPEC;
  h.ifi_type = type;
  h.ifi_index = index;
  h.ifi_flags = flags;
  h.ifi_change = change;
  return h;
}

// The structure is 48 bytes long, so the attributes of such a message begin at 16 + 48 = 64. The
// SPI is stored in network order; the remaining numbers are in host order. Checks compare the
// decoded copy byte for byte, so the decoder must not convert anything.
struct xfrm_aevent_id aevent(uint32_t spi) {
  struct xfrm_aevent_id id {};
  inet_pton(AF_INET, "192.0.2.1", &id.sa_id.daddr);
  id.sa_id.spi = htonl(spi);
  id.sa_id.family = AF_INET;
  id.sa_id.proto = IPPROTO_ESP;
  inet_pton(AF_INET, "192.0.2.2", &id.saddr);
  id.flags = XFRM_AE_RVAL;
  id.reqid = 0x42;
  return id;
}

// The three counters make a 12-byte payload, so the attribute's length field is 16. That length
// matters: the IPsec step takes a replay value of exactly this size and steps over others.
bytevec replay_attr(uint32_t oseq, uint32_t seq, uint32_t bitmap) {
  struct xfrm_replay_state rs {
    oseq, seq, bitmap
  };
  return attr(XFRMA_REPLAY_VAL, raw(rs));
}

bytevec xfrm_msg(const struct xfrm_aevent_id &id, std::initializer_list<bytevec> attrs) {
  bytevec body = raw(id);
  for (const auto &a : attrs) body.insert(body.end(), a.begin(), a.end());
  return nlmsg(XFRM_MSG_NEWAE, body);
}

struct prefixmsg pfxmsg(int index) {
  struct prefixmsg h {};
  h.prefix_family = AF_INET6;
  h.prefix_ifindex = index;
  h.prefix_type = 3;
  h.prefix_len = 64;
  h.prefix_flags = 0xc0;
  return h;
}

bytevec prefix_msg(const struct prefixmsg &h, std::initializer_list<bytevec> attrs) {
  bytevec body = raw(h);
  for (const auto &a : attrs) body.insert(body.end(), a.begin(), a.end());
  return nlmsg(RTM_NEWPREFIX, body);
}

// The block is copied into the message body and then freed, since the encoder leaves it to its
// caller. Encoding also writes a log line; a test that looks at lines by position has to call
// fake::reset() between this and the decode.
bytevec event_msg(const kalvor_nl_event_info &info) {
  char *block = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(kalvor_nl_encode_kalvor_event(&info, &block, &len), 0);
  bytevec body(block, block + len);
  std::free(block);
  return nlmsg(KALVOR_NL_EVENT, body);
}

void set_conv_addr(struct sockaddr_storage &ss, int family, const char *text) {
  std::memset(&ss, 0, sizeof ss);
  const uint16_t fam = static_cast<uint16_t>(family);
  std::memcpy(&ss, &fam, 2);
  inet_pton(family, text, reinterpret_cast<uint8_t *>(&ss) + 2);
}

kalvor_nl_event_info full_event() {
  kalvor_nl_event_info info{};
  info.param_mask = 0x03ff;
  info.event = 4;
  info.link = 2;
  info.flow_info = {0x1234, 1, {}};
  set_conv_addr(info.addr_info.addr, AF_INET6, "2001:db8::5");
  info.addr_info.mask = 64;
  info.addr_info.cache_info = {10, 20, 30, 40};
  set_conv_addr(info.gtwy_info.addr, AF_INET, "10.0.0.1");
  set_conv_addr(info.dnsp_addr, AF_INET, "8.8.8.8");
  set_conv_addr(info.dnss_addr, AF_INET, "8.8.4.4");
  // Eleven characters without the terminator; the zero-initialised rest of the 16-byte field
  // supplies it.
  std::memcpy(info.dev_name, "rmnet_data1", 11);
  info.mtu = 1430;
  info.user_cmd = 3;
  info.cmd_data = {1, 2, 3, 4, 5};
  return info;
}

// An address field as the convention has it.
bytevec conv(int family, const bytevec &raw_addr) {
  // The result has the full size of an address field, and the unused part is zero. At most 126
  // bytes of the payload are kept, because the family takes two of the 128: a 200-byte payload
  // loses its last 74 bytes.
  bytevec out(128, 0);
  const uint16_t fam = static_cast<uint16_t>(family);
  std::memcpy(out.data(), &fam, 2);
  std::memcpy(out.data() + 2, raw_addr.data(), std::min<size_t>(raw_addr.size(), 126));
  return out;
}

bytevec field(const struct sockaddr_storage &ss) { return raw(ss); }

// An RTM_NEWADDR notification of this kernel, as received: 192.0.2.10/24 on
// index 3, broadcast 192.0.2.255, label "kv0:lab", metric 100, valid 1000 s,
// preferred 500 s.
const bytevec kKernelNewAddr = testutil::from_hex(
    "600000001400000079c22a6b35320000021800000300000008000100c000020a08000200c000020a08000400c00002ff0c0003006b76"
    "303a6c6162000800080000000000080009006400000014000600f4010000e80300007633020076330200");

std::unique_ptr<kalvor_nl_decoded_msg> decode(const bytevec &dg) {
  auto msg = std::make_unique<kalvor_nl_decoded_msg>();
  // The record starts as 0xAA in every byte. A part that a test finds zero was therefore cleared
  // by the dispatcher, not left that way by the allocation.
  std::memset(msg.get(), 0xAA, sizeof *msg);
  testutil::guarded_buffer guarded(dg);
  EXPECT_EQ(kalvor_nl_decode_nlmsg(guarded.data(), static_cast<uint32_t>(guarded.size()), msg.get()), 0);
  return msg;
}

// The record is zeroed here because the address decoder, called without the dispatcher, clears its
// mask and leaves other fields as they were. The length is a separate, signed argument so that a
// caller can pass one that differs from the message's size.
std::unique_ptr<kalvor_nl_addr_info> decode_addr(const bytevec &m, int32_t len) {
  auto info = std::make_unique<kalvor_nl_addr_info>();
  std::memset(info.get(), 0, sizeof *info);
  testutil::guarded_buffer guarded(m);
  kalvor_nl_decode_rtm_addr(guarded.data(), len, info.get());
  return info;
}

std::unique_ptr<kalvor_nl_addr_info> decode_addr(const bytevec &m) {
  return decode_addr(m, static_cast<int32_t>(m.size()));
}

// Looks at the raw bytes instead of the members, so gaps between members have to be zero too. That
// holds for a decoded record only if it was cleared as a whole.
template <typename T>
bool all_zero(const T &value) {
  const bytevec b = raw(value);
  for (uint8_t c : b) {
    if (c != 0) return false;
  }
  return true;
}

// Does nothing unless the environment variable is set, so a normal run writes no files. The
// directory it names has to exist already, since mkdir makes only the last level; the result of
// mkdir is not looked at because the folder may be there from an earlier seed.
void seed(const char *name, const bytevec &dg) {
  const char *dir = std::getenv("KALVOR_DECODE_CORPUS_DIR");
  if (dir == nullptr) return;
  const std::string folder = std::string(dir) + "/fuzz_decode_nlmsg";
  mkdir(folder.c_str(), 0755);
  if (FILE *out = std::fopen((folder + "/" + name).c_str(), "wb")) {
    std::fwrite(dg.data(), 1, dg.size(), out);
    std::fclose(out);
  }
}

std::vector<std::string> android() { return fake::texts(sink::android); }

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  // A test that switches tracing on may stop at a failed assertion before switching it off.
  // Resetting here keeps entry and exit lines out of the exact log comparisons of later tests.
  void TearDown() override { function_debug = 0; }
};

// ---- Address messages ---------------------------------------------------------

using AddrDecodeTest = DecodeTest;

TEST_F(AddrDecodeTest, Ipv4MessageWithAddressLocalLabelAndCacheInfo) {
  const struct ifa_cacheinfo ci { 3600, 7200, 0x1234, 0x5678 };
  const bytevec m = addr_msg(ifa(AF_INET, 24, IFA_F_PERMANENT, 0, 5),
                             {attr(IFA_ADDRESS, ipv4("10.1.2.3")), attr(IFA_LOCAL, ipv4("10.1.2.4")),
                              attr(IFA_LABEL, str("rmnet0")), attr(IFA_CACHEINFO, raw(ci))});
  auto a = decode_addr(m);
  // Four attributes, four bits. The kernel's message in the next test carries a broadcast address
  // as well and gives 0x08f, which adds 0x008.
  EXPECT_EQ(a->param_mask, 0x087u);
  EXPECT_EQ(a->hdr.ifa_family, AF_INET);
  EXPECT_EQ(a->hdr.ifa_prefixlen, 24);
  EXPECT_EQ(a->hdr.ifa_index, 5u);
  EXPECT_EQ(field(a->addr), conv(AF_INET, ipv4("10.1.2.3")));
  EXPECT_EQ(field(a->local_addr), conv(AF_INET, ipv4("10.1.2.4")));
  // Family 2 in two little-endian bytes, then the address at offset 2. This is the layout conv()
  // builds, not that of sockaddr_in, where a port would come between them.
  EXPECT_EQ(testutil::hex(&a->addr, 6), "02 00 0A 01 02 03");
  EXPECT_STREQ(a->label, "rmnet0");
  EXPECT_EQ(a->cache_info.prefered, 3600u);
  EXPECT_EQ(a->cache_info.valid, 7200u);
  EXPECT_EQ(a->cache_info.cstamp, 0x1234u);
  EXPECT_EQ(a->cache_info.tstamp, 0x5678u);
  const std::vector<std::string> expected = {
      "Metainfo:  Family=2 PrefixLen=24 Scope=0x0 Index=5 Flags=[0x80]PERMANENT \n",
      "Attribute: PrefixIPv4 addr [10.1.2.3]",
      "Attribute: LocalIPv4 addr [10.1.2.4]",
      "Attribute: Label name rmnet0\n",
      "Attribute: Address Cache Info - prefered=3600 valid=7200 cstamp=0x1234 tstamp=0x5678\n",
  };
  EXPECT_EQ(android(), expected);
}

TEST_F(AddrDecodeTest, RealKernelNotificationDecodes) {
  auto msg = decode(kKernelNewAddr);
  EXPECT_EQ(msg->type, unsigned(RTM_NEWADDR));
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_ADDR);
  const kalvor_nl_addr_info &a = msg->addr_info;
  EXPECT_EQ(a.param_mask, 0x08fu);
  EXPECT_EQ(field(a.addr), conv(AF_INET, ipv4("192.0.2.10")));
  EXPECT_EQ(field(a.bcast_addr), conv(AF_INET, ipv4("192.0.2.255")));
  EXPECT_STREQ(a.label, "kv0:lab");
  // The preferred lifetime comes first in the cache info, so bytes f4 01 00 00 are 500 and the
  // following e8 03 00 00 are 1000.
  EXPECT_EQ(a.cache_info.prefered, 500u);
  EXPECT_EQ(a.cache_info.valid, 1000u);
  // Address flags (8) and priority (9) precede the cache info.
  EXPECT_EQ(fake::count(sink::android, "Unsupported attribute type, ignoring 0x8\n"), 1);
  EXPECT_EQ(fake::count(sink::android, "Unsupported attribute type, ignoring 0x9\n"), 1);
}

// The names follow a fixed list that is not in bit order: 0x10 is named before 0x04 and 0x02, so
// 0x12 gives HOMEADDRESS before NODAD. Each name brings its own trailing space, and with no flag
// set the line ends right after the bracket.
TEST_F(AddrDecodeTest, MetainfoNamesTheFlagsInTheirOrder) {
  const struct {
    uint8_t flags;
    const char *names;
  } cases[] = {
      {0x00, ""},
      {0x01, "TEMPORARY "},
      {0x10, "HOMEADDRESS "},
      {0x04, "OPTIMISTIC "},
      {0x02, "NODAD "},
      {0x08, "DADFAILED "},
      {0x20, "DEPRECATED "},
      {0x40, "TENTATIVE "},
      {0x80, "PERMANENT "},
      {0x12, "HOMEADDRESS NODAD "},
      {0xff, "TEMPORARY HOMEADDRESS OPTIMISTIC NODAD DADFAILED DEPRECATED TENTATIVE PERMANENT "},
  };
  for (const auto &c : cases) {
    fake::reset();
    decode_addr(addr_msg(ifa(AF_INET6, 64, c.flags, RT_SCOPE_LINK, 9), {}));
    char line[256];
    // Scope 0xfd is RT_SCOPE_LINK, 253. The message has no attributes, so this has to be the one
    // line logged.
    std::snprintf(line, sizeof line, "Metainfo:  Family=10 PrefixLen=64 Scope=0xfd Index=9 Flags=[0x%x]%s\n", c.flags,
                  c.names);
    EXPECT_EQ(android(), std::vector<std::string>{line});
  }
}

TEST_F(AddrDecodeTest, AddressAttributesFollowTheMessageFamily) {
  struct field_case {
    uint16_t type;
    size_t offset;
    uint32_t bit;
    const char *name;
  };
  const field_case fields[] = {
      {IFA_ADDRESS, offsetof(kalvor_nl_addr_info, addr), KALVOR_ADDR_PARAM_ADDRESS, "Prefix"},
      {IFA_LOCAL, offsetof(kalvor_nl_addr_info, local_addr), KALVOR_ADDR_PARAM_LOCAL, "Local"},
      {IFA_BROADCAST, offsetof(kalvor_nl_addr_info, bcast_addr), KALVOR_ADDR_PARAM_BROADCAST, "Broadcast"},
      {IFA_ANYCAST, offsetof(kalvor_nl_addr_info, acast_addr), KALVOR_ADDR_PARAM_ANYCAST, "Anycast"},
      {IFA_MULTICAST, offsetof(kalvor_nl_addr_info, mcast_addr), KALVOR_ADDR_PARAM_MULTICAST, "Multicast"},
  };
  const bytevec v6 = ipv6("2001:db8:1:2::ab");
  const bytevec v4 = ipv4("198.51.100.9");
  for (const auto &f : fields) {
    // IPv6 form for family 10; IPv4 form for 2 and for any other family. The
    // stored family is the message's, whatever the payload holds.
    const struct {
      uint8_t family;
      bytevec payload;
      std::string line;
    } families[] = {
        {AF_INET6, v6, std::string("Attribute: ") + f.name + "IPv6 addr [2001:0db8:0001:0002:0000:0000:0000:00ab]"},
        {AF_INET, v4, std::string("Attribute: ") + f.name + "IPv4 addr [198.51.100.9]"},
        {17, v6, std::string("Attribute: ") + f.name + "IPv4 addr [32.1.13.184]"},
        {AF_INET6, v4, std::string("Attribute: ") + f.name + "IPv6 addr [c633:6409:0000:0000:0000:0000:0000:0000]"},
    };
    for (const auto &fam : families) {
      SCOPED_TRACE(fam.line);
      fake::reset();
      auto a = decode_addr(addr_msg(ifa(fam.family, 32), {attr(f.type, fam.payload)}));
      EXPECT_EQ(a->param_mask, f.bit);
      const auto *stored = reinterpret_cast<const uint8_t *>(a.get()) + f.offset;
      EXPECT_EQ(bytevec(stored, stored + 128), conv(fam.family, fam.payload));
      EXPECT_EQ(android().at(1), fam.line);
    }
  }
}

TEST_F(AddrDecodeTest, Ipv4KeepsTheFirstAddressAndIpv6TheLast) {
  auto v4 = decode_addr(
      addr_msg(ifa(AF_INET, 24), {attr(IFA_ADDRESS, ipv4("10.0.0.1")), attr(IFA_ADDRESS, ipv4("10.0.0.2"))}));
  EXPECT_EQ(field(v4->addr), conv(AF_INET, ipv4("10.0.0.1")));
  EXPECT_EQ(v4->param_mask, KALVOR_ADDR_PARAM_ADDRESS);
  EXPECT_EQ(fake::count(sink::android, "Received another address."), 1);
  EXPECT_EQ(android().back(), "Attribute: PrefixIPV4 IPv4 addr [10.0.0.2]");

  fake::reset();
  auto v6 = decode_addr(
      addr_msg(ifa(AF_INET6, 64), {attr(IFA_ADDRESS, ipv6("2001:db8::1")), attr(IFA_ADDRESS, ipv6("2001:db8::2"))}));
  EXPECT_EQ(field(v6->addr), conv(AF_INET6, ipv6("2001:db8::2")));
  EXPECT_EQ(fake::count(sink::android, "Received another address."), 0);

  // A third IPv4 address gets the line too; the flag stays set.
  fake::reset();
  decode_addr(addr_msg(ifa(AF_INET, 24), {attr(IFA_ADDRESS, ipv4("10.0.0.1")), attr(IFA_ADDRESS, ipv4("10.0.0.2")),
                                          attr(IFA_ADDRESS, {7})}));
  EXPECT_EQ(fake::count(sink::android, "Received another address."), 2);
  EXPECT_EQ(android().back(), "Attribute: PrefixIPV4 IPv4 addr [7.0.0.0]");
}

// Attribute 12 holds attributes of its own with a separate numbering. Type 1 fills inet6_flags and
// sets a bit in param_mask; type 5 fills the cache info and sets 0x80 in proto_mask. Types 2, 3
// and 4 leave neither a line nor a bit, and type 9 gets the error line. The label after it shows
// that the outer walk goes on.
TEST_F(AddrDecodeTest, NestedInet6AttributesOfAttributeTwelve) {
  const struct ifla_cacheinfo ci { 1500, 0x11, 0x22, 0x33 };
  const uint32_t flags = 0x80000010;
  const bytevec nested = cat({attr(1, raw(flags)), attr(2, {1, 2, 3, 4}), attr(3, {}), attr(4, bytevec(36, 9)),
                              attr(5, raw(ci)), attr(9, {0, 0, 0, 0})});
  auto a = std::make_unique<kalvor_nl_addr_info>();
  std::memset(a.get(), 0, sizeof *a);
  a->proto_mask = 0x1;  // cleared by attribute 12
  const bytevec m = addr_msg(ifa(AF_INET6, 64), {attr(12, nested), attr(IFA_LABEL, str("wlan0"))});
  kalvor_nl_decode_rtm_addr(m.data(), int32_t(m.size()), a.get());
  EXPECT_EQ(a->param_mask, 0x204u);
  EXPECT_EQ(a->proto_mask, 0x80u);
  EXPECT_EQ(a->inet6_flags, flags);
  EXPECT_EQ(std::memcmp(&a->inet6_cache_info, &ci, sizeof ci), 0);
  EXPECT_STREQ(a->label, "wlan0");
  const std::vector<std::string> expected = {
      "Metainfo:  Family=10 PrefixLen=64 Scope=0x0 Index=3 Flags=[0x0]\n",
      "Attribute: Address Cache Info - max_reasm_len=1500 tstamp=0x11 reachable_time=0x22 retrans_time=0x33\n",
      "Unsupported attribute type, ignoring 0x9\n",
      "Attribute: Label name wlan0\n",
  };
  EXPECT_EQ(android(), expected);
}

TEST_F(AddrDecodeTest, MalformedNestedAttributeEndsOnlyTheNestedWalk) {
  const uint32_t flags = 5;
  // The second nested attribute claims more than attribute 12 holds.
  const bytevec nested = cat({attr(1, raw(flags)), attr_with_len(200, 5, bytevec(16, 1))});
  // The nested attribute claims 200 bytes where 20 are left, so the inner walk stops after the
  // flags. The outer walk moves on by the length of attribute 12 itself, which is intact, and
  // still reaches the local address.
  auto a = decode_addr(addr_msg(ifa(AF_INET, 8), {attr(12, nested), attr(IFA_LOCAL, ipv4("1.2.3.4"))}));
  EXPECT_EQ(a->param_mask, KALVOR_ADDR_PARAM_INET6_FLAGS | KALVOR_ADDR_PARAM_LOCAL);
  EXPECT_EQ(a->inet6_flags, 5u);
  EXPECT_EQ(a->proto_mask, 0u);
  EXPECT_TRUE(all_zero(a->inet6_cache_info));
}

TEST_F(AddrDecodeTest, OperStateAndLinkModeAreLoggedOnly) {
  // Types 16 and 17 set no bit, so a caller cannot learn from the record that they were present.
  // An empty payload is logged as 0.
  auto a = decode_addr(addr_msg(ifa(AF_INET, 8), {attr(16, {6}), attr(17, {1}), attr(16, {})}));
  EXPECT_EQ(a->param_mask, 0u);
  const std::vector<std::string> expected = {
      "Metainfo:  Family=2 PrefixLen=8 Scope=0x0 Index=3 Flags=[0x0]\n",
      "Attribute: OperState: 6\n",
      "Attribute: LinkMode: 1\n",
      "Attribute: OperState: 0\n",
  };
  EXPECT_EQ(android(), expected);
}

TEST_F(AddrDecodeTest, UnhandledTypesGetTheErrorLineAndAreSkipped) {
  const struct {
    uint16_t type;
    const char *line;
  } cases[] = {
      {0, "Unsupported attribute type, ignoring 0x0\n"},         {8, "Unsupported attribute type, ignoring 0x8\n"},
      {9, "Unsupported attribute type, ignoring 0x9\n"},         {10, "Unsupported attribute type, ignoring 0xa\n"},
      {11, "Unsupported attribute type, ignoring 0xb\n"},        {13, "Unsupported attribute type, ignoring 0xd\n"},
      {15, "Unsupported attribute type, ignoring 0xf\n"},        {18, "Unsupported attribute type, ignoring 0x12\n"},
      {0x8001, "Unsupported attribute type, ignoring 0x8001\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    fake::reset();
    // The type is compared as it stands, high bits included: 0x8001 is unhandled, although its low
    // bits equal IFA_ADDRESS. The label behind it proves that the unhandled attribute was stepped
    // over by its padded length, 9 rounded up to 12.
    auto a = decode_addr(addr_msg(ifa(AF_INET, 8), {attr(c.type, {1, 2, 3, 4, 5}), attr(IFA_LABEL, str("eth1"))}));
    EXPECT_EQ(a->param_mask, KALVOR_ADDR_PARAM_LABEL);
    EXPECT_STREQ(a->label, "eth1");
    const auto records = fake::records();
    int errors = 0;
    for (const auto &r : records) {
      if (r.where == sink::android && r.text == c.line) {
        EXPECT_EQ(r.priority, ANDROID_LOG_ERROR);
        ++errors;
      }
    }
    EXPECT_EQ(errors, 1);
  }
}

TEST_F(AddrDecodeTest, LabelIsAlwaysTerminated) {
  const struct {
    bytevec payload;
    const char *label;
  } cases[] = {
      {str("eth0"), "eth0"},
      {str("abcdefghijklmno"), "abcdefghijklmno"},
      {str("abcdefghijklmnop"), "abcdefghijklmno"},
      {str("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmno"},
      {str("abc", false), "abc"},
      {{}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fake::reset();
    auto a = std::make_unique<kalvor_nl_addr_info>();
    // Filling with a printable letter makes a missing terminator visible: a stale X would follow
    // the copied characters. The label field has 16 bytes, so at most 15 characters are kept and
    // byte 15 has to be zero, even for an empty payload.
    std::memset(a.get(), 'X', sizeof *a);
    const bytevec m = addr_msg(ifa(AF_INET, 8), {attr(IFA_LABEL, c.payload)});
    testutil::guarded_buffer guarded(m);
    kalvor_nl_decode_rtm_addr(guarded.data(), int32_t(m.size()), a.get());
    EXPECT_EQ(a->param_mask, KALVOR_ADDR_PARAM_LABEL);
    // strnlen limits the read to the 16 bytes of the field, so a label without a terminator fails
    // the comparison instead of being read on into the next field.
    EXPECT_EQ(std::string(a->label, strnlen(a->label, 16)), c.label);
    EXPECT_EQ(a->label[15], '\0');
    EXPECT_EQ(android().back(), std::string("Attribute: Label name ") + c.label + "\n");
  }
}

TEST_F(AddrDecodeTest, HeaderOnlyMessageFillsOnlyTheHeaderAndClearsTheMask) {
  auto a = std::make_unique<kalvor_nl_addr_info>();
  std::memset(a.get(), 0, sizeof *a);
  // Values are set before the call to separate what the decoder clears from what it leaves alone.
  // A caller that reuses a record must go by param_mask, since old values can stand in fields
  // whose bit is not set.
  a->param_mask = 0xffff;
  std::strcpy(a->label, "keep");
  a->inet6_flags = 77;
  const bytevec m = addr_msg(ifa(AF_INET6, 48, 0, 0, 12), {});
  ASSERT_EQ(m.size(), 24u);
  testutil::guarded_buffer guarded(m);
  kalvor_nl_decode_rtm_addr(guarded.data(), 24, a.get());
  EXPECT_EQ(a->param_mask, 0u);
  EXPECT_EQ(a->hdr.ifa_prefixlen, 48);
  EXPECT_EQ(a->hdr.ifa_index, 12u);
  // The decoder clears the mask and nothing else.
  EXPECT_STREQ(a->label, "keep");
  EXPECT_EQ(a->inet6_flags, 77u);
}

TEST_F(AddrDecodeTest, LengthsBelowTwentyFourReadOnlyWhatIsThere) {
  const bytevec whole = addr_msg(ifa(AF_INET, 24, 0x80, 0xc8, 0x01020304), {attr(IFA_LABEL, str("x"))});
  // The family header lies at bytes 16 to 24 of the message. Lengths up to 16, negative ones
  // included, leave none of it; 17 to 23 leave a part; 25 and 27 add bytes that are too few for an
  // attribute header.
  const int32_t lens[] = {INT32_MIN, -24, -1, 0, 1, 15, 16, 17, 20, 23, 24, 25, 27};
  for (int32_t len : lens) {
    SCOPED_TRACE(len);
    fake::reset();
    const size_t present = len > 0 ? size_t(len) : 0;
    // The buffer ends right after the bytes the length admits.
    testutil::guarded_buffer guarded(whole.data(), present);
    auto a = std::make_unique<kalvor_nl_addr_info>();
    std::memset(a.get(), 0x55, sizeof *a);
    kalvor_nl_decode_rtm_addr(guarded.data(), len, a.get());
    bytevec want(8, 0);
    // Missing header bytes must read as zero, not as the 0x55 filler. With length 20, family,
    // prefix length, flags and scope are copied, 02 18 80 C8, and the index is 0.
    if (present > 16) std::memcpy(want.data(), whole.data() + 16, std::min<size_t>(present - 16, 8));
    EXPECT_EQ(raw(a->hdr), want);
    EXPECT_EQ(a->param_mask, 0u);
    EXPECT_EQ(fake::count(sink::android, "Metainfo:"), 1);
  }
}

TEST_F(AddrDecodeTest, PayloadsAreClampedToThePayloadAndTheField) {
  const struct ifa_cacheinfo ci { 1, 2, 3, 4 };
  const bytevec long_addr(200, 0xab);
  const bytevec whole_ci = raw(ci);
  // One attribute is shorter than its address, one is longer than its field, and one ends inside
  // the cache info. Six bytes of cache info give the first number whole and half of the second: 02
  // 00 with zeros behind it reads as 2.
  const bytevec m = addr_msg(ifa(AF_INET6, 64), {attr(IFA_ADDRESS, {0x20, 0x01}), attr(IFA_LOCAL, long_addr),
                                                 attr(IFA_CACHEINFO, bytevec(whole_ci.begin(), whole_ci.begin() + 6))});
  auto a = std::make_unique<kalvor_nl_addr_info>();
  std::memset(a.get(), 0x77, sizeof *a);
  testutil::guarded_buffer guarded(m);
  kalvor_nl_decode_rtm_addr(guarded.data(), int32_t(m.size()), a.get());
  EXPECT_EQ(a->param_mask, KALVOR_ADDR_PARAM_ADDRESS | KALVOR_ADDR_PARAM_LOCAL | KALVOR_ADDR_PARAM_CACHE_INFO);
  EXPECT_EQ(field(a->addr), conv(AF_INET6, {0x20, 0x01}));
  EXPECT_EQ(field(a->local_addr), conv(AF_INET6, long_addr));
  EXPECT_EQ(a->cache_info.prefered, 1u);
  EXPECT_EQ(a->cache_info.valid, 2u);  // the first two bytes of valid
  EXPECT_EQ(a->cache_info.cstamp, 0u);
  EXPECT_EQ(a->cache_info.tstamp, 0u);
  // The bytes after the local address field were not touched.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(&a->bcast_addr)[0], 0x77);
}

TEST_F(AddrDecodeTest, MalformedAttributeEndsTheWalk) {
  const struct {
    const char *name;
    bytevec attrs;
    uint32_t mask;
  } cases[] = {
      {"length below four",
       cat({attr(IFA_LABEL, str("a")), attr_with_len(3, IFA_LOCAL, {1, 1, 1, 1}), attr(IFA_ADDRESS, ipv4("1.1.1.1"))}),
       KALVOR_ADDR_PARAM_LABEL},
      {"length beyond the message", cat({attr(IFA_LABEL, str("a")), attr_with_len(64, IFA_LOCAL, {1, 1, 1, 1})}),
       KALVOR_ADDR_PARAM_LABEL},
      {"three bytes of attributes", {8, 0, 3}, 0},
      {"unpadded last attribute", cat({attr(IFA_LABEL, str("a")), attr_with_len(5, IFA_LOCAL, {9})}),
       KALVOR_ADDR_PARAM_LABEL | KALVOR_ADDR_PARAM_LOCAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The prepared bytes are passed as a single list element, so addr_msg copies them unchanged
    // and the message's own length still covers them. Attributes decoded before the faulty one
    // keep their bits; those after it are not reached.
    bytevec m = addr_msg(ifa(AF_INET, 8), {c.attrs});
    auto a = decode_addr(m);
    EXPECT_EQ(a->param_mask, c.mask);
  }
}

TEST(AddrDecodeDeathTest, NullArgumentsStopThroughTheAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kalvor_nl_addr_info info{};
  const bytevec m = addr_msg(ifa(AF_INET, 8), {});
  EXPECT_DEATH(kalvor_nl_decode_rtm_addr(nullptr, 24, &info), "kalvor_decode.cpp, [0-9]+: assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_decode_rtm_addr(m.data(), 24, nullptr), "assertion \\(a\\) failed!");
}

// ---- The dispatcher -------------------------------------------------------------

using DispatchTest = DecodeTest;

TEST_F(DispatchTest, PingEventMessage) {
  kalvor_nl_event_info ping{};
  ping.event = KALVOR_EVENT_PING;
  const bytevec dg = event_msg(ping);
  ASSERT_EQ(dg.size(), 24u);
  fake::reset();  // forget the encoder's line
  auto msg = decode(dg);
  EXPECT_EQ(msg->type, 1u);
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_EVENT);
  EXPECT_EQ(msg->event_info.event, 13u);
  EXPECT_EQ(msg->event_info.param_mask, 0u);
  EXPECT_EQ(android().at(0), "Processing KALVOR_NL_EVENT\n");
  seed("crafted_event_ping", dg);
}

TEST_F(DispatchTest, FullEventDatagramGivesBackTheRecord) {
  const kalvor_nl_event_info info = full_event();
  const bytevec dg = event_msg(info);
  // 16 bytes of header and 656 of attributes, 672 in all, with no padding needed between or after
  // them.
  ASSERT_EQ(dg.size(), 16u + KALVOR_NL_EVENT_MAX_LEN);
  auto msg = decode(dg);
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_EVENT);
  EXPECT_EQ(msg->event_info.param_mask, 0x03ffu | KALVOR_EVT_PARAM_ADDR_MASK | KALVOR_EVT_PARAM_ADDR_CACHE);
  kalvor_nl_event_info back = msg->event_info;
  back.param_mask = info.param_mask;
  // The two address info bits are reported by the decoder and were not in the input, so the mask
  // is restored before the records are compared. The comparison covers the names and numbers as
  // well as the address storage.
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
  // Nothing else of the record was touched.
  EXPECT_TRUE(all_zero(msg->link_info));
  EXPECT_TRUE(all_zero(msg->addr_info));
  EXPECT_TRUE(all_zero(msg->prefix_info));
  EXPECT_TRUE(all_zero(msg->xfrm_info));
  seed("crafted_event_full", dg);
}

TEST_F(DispatchTest, TooShortDatagramsGiveAZeroRecord) {
  bytevec header12 = nlmsg(RTM_NEWLINK, raw(ifi(1, 1, 1)));
  const uint32_t twelve = 12;
  std::memcpy(header12.data(), &twelve, 4);
  const bytevec link = nlmsg(RTM_NEWLINK, raw(ifi(1, 1, 1)));
  bytevec beyond = link;
  // The link message is 16 + 16 = 32 bytes long, so a claimed length of 33 is one byte more than
  // the datagram holds. A length of 12 fails at the other end, being less than the header itself.
  // Neither message is decoded, and decode still expects 0 as the return value.
  const uint32_t too_long = 33;
  std::memcpy(beyond.data(), &too_long, 4);
  const struct {
    const char *name;
    bytevec data;
  } cases[] = {
      {"empty", {}},
      {"fifteen bytes", bytevec(link.begin(), link.begin() + 15)},
      {"header length 12", header12},
      {"header length beyond the datagram", beyond},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    auto msg = decode(c.data);
    EXPECT_TRUE(all_zero(*msg));
    EXPECT_TRUE(android().empty());
  }
}

TEST_F(DispatchTest, DispatchTableByMessageType) {
  struct type_case {
    uint16_t type;
    uint32_t recorded_type;
    uint32_t mask;
    const char *line;
  };
  const type_case cases[] = {
      {1, 1, KALVOR_NL_PARAM_EVENT, "Processing KALVOR_NL_EVENT\n"},
      {16, 16, KALVOR_NL_PARAM_LINK, "Processing RTM_NEWLINK\n"},
      {17, 17, KALVOR_NL_PARAM_LINK, "Processing RTM_DELLINK\n"},
      {20, 20, KALVOR_NL_PARAM_ADDR, "Processing RTM_NEWADDR\n"},
      {21, 21, KALVOR_NL_PARAM_ADDR, "Processing RTM_DELADDR\n"},
      {28, 0, 0, "Received RTM_NEWNEIGH, ignoring\n"},
      {29, 0, 0, "Received RTM_DELNEIGH, ignoring\n"},
      {30, 30, KALVOR_NL_PARAM_XFRM, "Processing XFRM_MSG_NEWAE\n"},
      {52, 52, KALVOR_NL_PARAM_PREFIX, "Processing RTM_NEWPREFIX\n"},
      {0, 0, 0, "Unsupported NetLink message, ignoring type 0x0\n"},
      {2, 0, 0, "Unsupported NetLink message, ignoring type 0x2\n"},
      {3, 0, 0, "Unsupported NetLink message, ignoring type 0x3\n"},
      {15, 0, 0, "Unsupported NetLink message, ignoring type 0xf\n"},
      {18, 0, 0, "Unsupported NetLink message, ignoring type 0x12\n"},
      {19, 0, 0, "Unsupported NetLink message, ignoring type 0x13\n"},
      {22, 0, 0, "Unsupported NetLink message, ignoring type 0x16\n"},
      {27, 0, 0, "Unsupported NetLink message, ignoring type 0x1b\n"},
      {31, 0, 0, "Unsupported NetLink message, ignoring type 0x1f\n"},
      {51, 0, 0, "Unsupported NetLink message, ignoring type 0x33\n"},
      {53, 0, 0, "Unsupported NetLink message, ignoring type 0x35\n"},
      {0xffff, 0, 0, "Unsupported NetLink message, ignoring type 0xffff\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    fake::reset();
    // The 64 zero bytes are enough for the largest fixed part, the 48 bytes of the IPsec message.
    // Where attributes follow, their length field reads 0, which is below the header size, so that
    // walk ends at once.
    auto msg = decode(nlmsg(c.type, bytevec(64, 0)));
    EXPECT_EQ(msg->type, c.recorded_type);
    EXPECT_EQ(msg->param_mask, c.mask);
    ASSERT_FALSE(android().empty());
    EXPECT_EQ(android().at(0), c.line);
    // Ignored and unsupported messages are told apart by their line alone. Both leave the record
    // zero, its type included, so a caller sees mask 0 and type 0.
    if (c.mask == 0) {
      EXPECT_EQ(android().size(), 1u);
      EXPECT_TRUE(all_zero(*msg));
    }
  }
}

TEST_F(DispatchTest, AddressThenLinkFillsBothParts) {
  const bytevec dg = datagram({addr_msg(ifa(AF_INET, 16, 0, 0, 4), {attr(IFA_LOCAL, ipv4("172.16.0.1"))}),
                               nlmsg(RTM_NEWLINK, raw(ifi(4, 0x11043, 0x1)))});
  auto msg = decode(dg);
  EXPECT_EQ(msg->type, unsigned(RTM_NEWLINK));
  // Bits of successive messages are combined, while type holds the last handled message. With more
  // than one message in a datagram a caller has to look at the mask, not at the type, to find
  // which parts are filled.
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_ADDR | KALVOR_NL_PARAM_LINK);
  EXPECT_EQ(msg->addr_info.hdr.ifa_prefixlen, 16);
  EXPECT_EQ(field(msg->addr_info.local_addr), conv(AF_INET, ipv4("172.16.0.1")));
  EXPECT_EQ(msg->link_info.ifi_index, 4);
  EXPECT_EQ(msg->link_info.ifi_flags, 0x11043u);
}

TEST_F(DispatchTest, ReplayEventReplacesTheMask) {
  // The IPsec step assigns the mask where the other steps add to it. The order in the datagram
  // therefore decides the result: link then IPsec leaves the IPsec bit alone, IPsec then address
  // leaves both.
  auto after_link =
      decode(datagram({nlmsg(RTM_NEWLINK, raw(ifi(4, 1, 1))), xfrm_msg(aevent(0x100), {replay_attr(1, 2, 3)})}));
  EXPECT_EQ(after_link->type, unsigned(XFRM_MSG_NEWAE));
  EXPECT_EQ(after_link->param_mask, KALVOR_NL_PARAM_XFRM);
  EXPECT_EQ(after_link->link_info.ifi_index, 4);  // decoded, though its bit is gone

  // Later messages OR their bits in again.
  auto before_addr = decode(datagram({xfrm_msg(aevent(0x100), {}), addr_msg(ifa(AF_INET, 8), {})}));
  EXPECT_EQ(before_addr->type, unsigned(RTM_NEWADDR));
  EXPECT_EQ(before_addr->param_mask, KALVOR_NL_PARAM_XFRM | KALVOR_NL_PARAM_ADDR);
}

TEST_F(DispatchTest, IgnoredMessagesLeaveTheLastHandledType) {
  auto msg = decode(datagram(
      {nlmsg(RTM_NEWLINK, raw(ifi(4, 1, 1))), nlmsg(RTM_NEWNEIGH, bytevec(12, 0)), nlmsg(NLMSG_DONE, {0, 0, 0, 0})}));
  // Neither the neighbour message nor NLMSG_DONE overwrites the type. The latter, type 3, has no
  // handling of its own and is treated like other unsupported types.
  EXPECT_EQ(msg->type, unsigned(RTM_NEWLINK));
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_LINK);
}

TEST_F(DispatchTest, LinkStepCopiesTheHeaderAndLogsTheFlagNames) {
  // A change mask of 0x3ffff sets bits 0 to 17 and so brings out all 18 names in their order. The
  // flags 0x11043 are 0x1, 0x2, 0x40, 0x1000 and 0x10000: UP, BROADCAST, RUNNING, MULTICAST and
  // LOWER_UP.
  const bytevec dg = nlmsg(RTM_DELLINK, cat({raw(ifi(7, 0x11043, 0x3ffff, 0xfffe)), attr(IFLA_IFNAME, str("kv0")),
                                             attr(IFLA_MTU, {0xdc, 0x05, 0, 0})}));
  auto msg = decode(dg);
  EXPECT_EQ(msg->type, unsigned(RTM_DELLINK));
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_LINK);
  // Bytes 16 to 32 of the message are the link header. It is copied as it stands, with no byte
  // order changed and no field dropped.
  EXPECT_EQ(raw(msg->link_info), bytevec(dg.begin() + 16, dg.begin() + 32));
  const std::vector<std::string> expected = {
      "Processing RTM_DELLINK\n",
      "Metainfo:  Index=7 Family=0 Type=0xfffe Change=[0x3ffff]UP BROADCAST DEBUG LOOPBACK POINTOPOINT NOTRAILERS "
      "RUNNING NOARP PROMISC ALLMULTI MASTER SLAVE MULTICAST PORTSEL AUTOMEDIA DYNAMIC LOWER_UP DORMANT  "
      "Flags=[0x11043]UP BROADCAST RUNNING MULTICAST LOWER_UP \n",
  };
  // The link attributes are not decoded: no further line.
  EXPECT_EQ(android(), expected);
  seed("crafted_dellink", dg);

  // Bits above 17 have no name.
  fake::reset();
  // Bit 18 and those above it appear in the hexadecimal value but add no text, so the line stays
  // readable when a flag is not in the list.
  decode(nlmsg(RTM_NEWLINK, raw(ifi(1, 0xfffc0000u, 0x40000))));
  EXPECT_EQ(android().at(1), "Metainfo:  Index=1 Family=0 Type=0x1 Change=[0x40000] Flags=[0xfffc0000]\n");
}

TEST_F(DispatchTest, ReplayStateFromTheFirstSixteenByteReplayValue) {
  const struct xfrm_replay_state none { 0, 0, 0 };
  struct replay_case {
    const char *name;
    bytevec attrs;
    struct xfrm_replay_state want;
  };
  const replay_case cases[] = {
      {"after an attribute of another type",
       cat({attr(XFRMA_LTIME_VAL, bytevec(32, 1)), replay_attr(10, 20, 0xff)}),
       {10, 20, 0xff}},
      {"without a replay value", attr(XFRMA_LTIME_VAL, bytevec(32, 1)), none},
      {"a replay value of another length is stepped over",
       cat({attr(XFRMA_REPLAY_VAL, bytevec(16, 9)), replay_attr(4, 5, 6)}),
       {4, 5, 6}},
      {"the first of two", cat({replay_attr(1, 2, 3), replay_attr(7, 8, 9)}), {1, 2, 3}},
      {"a malformed attribute ends the walk", cat({attr_with_len(2, XFRMA_LTIME_VAL, {}), replay_attr(1, 2, 3)}), none},
      {"an attribute beyond the message ends the walk", attr_with_len(200, XFRMA_REPLAY_VAL, bytevec(12, 1)), none},
      {"no attributes", {}, none},
      {"three bytes of attributes", {16, 0, 10}, none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    const struct xfrm_aevent_id id = aevent(0xabcdef);
    bytevec body = cat({raw(id), c.attrs});
    // The result has to be the same record shape whether or not a replay value is found: type,
    // mask and identifier are set, and replay_state is zero when the walk ends early. The record
    // began as 0xAA, so those zeros come from the decoder.
    auto msg = decode(nlmsg(XFRM_MSG_NEWAE, body));
    EXPECT_EQ(msg->type, unsigned(XFRM_MSG_NEWAE));
    EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_XFRM);
    EXPECT_EQ(std::memcmp(&msg->xfrm_info.aevent_id, &id, sizeof id), 0);
    EXPECT_EQ(raw(msg->xfrm_info.replay_state), raw(c.want));
    // No line tells that a replay value was missing, of another length or cut off. The two lines
    // are the same in every case, and the zero state is the sole sign.
    EXPECT_EQ(android(), (std::vector<std::string>{"Processing XFRM_MSG_NEWAE\n", "kalvor_nl_decode_xfrm_msg ENTRY"}));
  }
  seed("crafted_xfrm_newae",
       xfrm_msg(aevent(0x1001), {attr(XFRMA_LTIME_VAL, bytevec(32, 0)), replay_attr(0x10, 0x20, 0xffff)}));
}

TEST_F(DispatchTest, PrefixMessageWithAddressAndCacheInfo) {
  const struct prefix_cacheinfo ci { 0x3c, 0x78 };
  const bytevec prefix = ipv6("2001:db8:aa:bb::");
  const bytevec dg = prefix_msg(pfxmsg(6), {attr(PREFIX_ADDRESS, prefix), attr(PREFIX_CACHEINFO, raw(ci))});
  auto msg = decode(dg);
  EXPECT_EQ(msg->type, unsigned(RTM_NEWPREFIX));
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_PREFIX);
  const kalvor_nl_prefix_info &p = msg->prefix_info;
  EXPECT_EQ(raw(p.pfx_hdr), raw(pfxmsg(6)));
  // The bare prefix fills the first 16 bytes of pfx_data; the rest stays zero.
  const bytevec data = raw(p.pfx_data);
  // pfx_data has room for 24 bytes and a bare IPv6 address fills 16, so the last 8 have to be
  // zero.
  EXPECT_EQ(bytevec(data.begin(), data.begin() + 16), prefix);
  EXPECT_EQ(bytevec(data.begin() + 16, data.end()), bytevec(8, 0));
  EXPECT_EQ(p.pfx_cache_info.preferred_time, 0x3cu);
  EXPECT_EQ(p.pfx_cache_info.valid_time, 0x78u);
  // The lines read pfx_data as the option layout: 20 01 0d b8 00 aa 00 bb, then bytes 8 to 23.
  const std::vector<std::string> expected = {
      "Processing RTM_NEWPREFIX\n",
      "Attribute: Prefix Info - type=32 length=1 prefix_len=13 valid=0 autoconf=0 onlink=1 prefered=170\n",
      "Attribute: PrefixIPv6 addr [0000:0000:0000:0000:0000:0000:0000:0000]",
      "Attribute: Prefix Cache Info - preferred=0x3c valid=0x78\n",
  };
  // Read as an option, the bare prefix gives type 0x20 = 32, length 0x01 = 1 and prefix_len 0x0d =
  // 13. The flags byte 0xb8 reads as onlink 1 and autoconf 0, and the next two bytes are valid
  // 0x00 and prefered 0xaa = 170. The address line starts at byte 8, which is why it shows zeros
  // and not the prefix.
  EXPECT_EQ(android(), expected);
  seed("crafted_newprefix", dg);
}

TEST_F(DispatchTest, PrefixAddressInTheOptionLayout) {
  kalvor_nl_prefix_data opt{};
  opt.type = 3;
  opt.length = 4;
  opt.prefix_len = 64;
  opt.flags = KALVOR_PFX_FLAG_AUTOCONF;
  opt.valid = 200;
  opt.prefered = 100;
  const bytevec prefix = ipv6("2001:db8:1::");
  std::memcpy(opt.prefix, prefix.data(), 16);
  // A payload longer than 24 bytes fills pfx_data and no more.
  const bytevec payload = cat({raw(opt), {0xee, 0xee, 0xee, 0xee}});
  auto msg = decode(prefix_msg(pfxmsg(2), {attr(PREFIX_ADDRESS, payload), attr(3, {1, 2, 3, 4})}));
  // The payload is the 24-byte option and four more bytes of 0xee. Those four must not reach
  // pfx_cache_info, which the next check finds still zero.
  EXPECT_EQ(raw(msg->prefix_info.pfx_data), raw(opt));
  EXPECT_TRUE(all_zero(msg->prefix_info.pfx_cache_info));
  const std::vector<std::string> expected = {
      "Processing RTM_NEWPREFIX\n",
      "Attribute: Prefix Info - type=3 length=4 prefix_len=64 valid=200 autoconf=1 onlink=0 prefered=100\n",
      "Attribute: PrefixIPv6 addr [2001:0db8:0001:0000:0000:0000:0000:0000]",
      "Unsupported attribute type, ignoring 0x3\n",
  };
  EXPECT_EQ(android(), expected);
}

TEST_F(DispatchTest, EachPrefixMessageStartsFromAZeroPart) {
  const struct prefix_cacheinfo ci { 1, 2 };
  // The second message has no cache info, so 1 and 2 from the first would remain if the part were
  // not cleared per message. The address decoder differs here: it clears its mask and keeps the
  // fields.
  auto msg = decode(datagram({prefix_msg(pfxmsg(2), {attr(PREFIX_CACHEINFO, raw(ci))}),
                              prefix_msg(pfxmsg(3), {attr(PREFIX_ADDRESS, ipv6("fe80::"))})}));
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_PREFIX);
  EXPECT_EQ(msg->prefix_info.pfx_hdr.prefix_ifindex, 3);
  EXPECT_TRUE(all_zero(msg->prefix_info.pfx_cache_info));
}

TEST_F(DispatchTest, MessagesAreAlignedToFourAndTheLastMayBeUnaligned) {
  // 30-byte address message (padded to 32), then a 33-byte link message that
  // ends exactly at the end of the datagram.
  const bytevec first = addr_msg(ifa(AF_INET, 8), {attr_with_len(6, IFA_LABEL, {'a', 0})});
  ASSERT_EQ(first.size(), 30u);
  const bytevec last = nlmsg(RTM_NEWLINK, cat({raw(ifi(9, 1, 0)), {0x05}}));
  // 16 bytes of header, 16 of link header and one stray byte. After the first message, padded from
  // 30 to 32, the datagram is 65 bytes long and the last message has no padding behind it, which
  // must not count as too short.
  ASSERT_EQ(last.size(), 33u);
  const bytevec dg = datagram({first, last});
  ASSERT_EQ(dg.size(), 65u);
  auto msg = decode(dg);
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_ADDR | KALVOR_NL_PARAM_LINK);
  EXPECT_STREQ(msg->addr_info.label, "a");
  EXPECT_EQ(msg->link_info.ifi_index, 9);

  // Anything after an unaligned message that is not padded is not a message.
  bytevec glued = cat({first, nlmsg(RTM_NEWLINK, raw(ifi(9, 1, 0)))});
  // The next header is looked for at 32, two bytes into the real one at 30. Read there, its length
  // field is 00 00 10 00, or 1048576, far beyond the 30 bytes that remain, and the walk ends with
  // the address part alone.
  auto cut = decode(glued);
  EXPECT_EQ(cut->param_mask, KALVOR_NL_PARAM_ADDR);
}

TEST_F(DispatchTest, StepsLogUnderTheirOwnNames) {
  // Sets the general log mask to zero before the capture opens the file with a mask of its own,
  // 0xf. The checks below read the file's text, because the function name stands in front of a
  // line only there.
  util_log_mask = 0;
  const testutil::log_file_capture log(0xf);
  ASSERT_TRUE(log.ok());

  const uint32_t inet6_flags = 1;
  const struct ifla_cacheinfo ci { 1, 2, 3, 4 };
  decode(
      datagram({nlmsg(RTM_NEWLINK, raw(ifi(1, 1, 1))),
                addr_msg(ifa(AF_INET, 8), {attr(IFA_ADDRESS, ipv4("10.0.0.1")), attr(IFA_ADDRESS, ipv4("10.0.0.2")),
                                           attr(99, {}), attr(IFA_LABEL, str("lab")),
                                           attr(12, cat({attr(1, raw(inet6_flags)), attr(5, raw(ci)), attr(7, {})}))}),
                prefix_msg(pfxmsg(1), {attr(PREFIX_ADDRESS, bytevec(16, 0)), attr(7, {})}),
                nlmsg(RTM_NEWNEIGH, bytevec(12, 0)), nlmsg(NLMSG_DONE, {0, 0, 0, 0}), xfrm_msg(aevent(1), {})}));

  const std::string text = log.text();
  const char *const lines[] = {
      "  kalvor_nl_decode_nlmsg: Processing RTM_NEWLINK\n",
      "  kalvor_nl_decode_rtm_link: Metainfo:  Index=1",
      "  kalvor_nl_decode_nlmsg: Processing RTM_NEWADDR\n",
      "  kalvor_nl_decode_rtm_addr: Metainfo:  Family=2",
      "  kalvor_nl_decode_rtm_addr: Attribute: PrefixIPv4 addr [10.0.0.1]\n",
      "  kalvor_nl_decode_rtm_addr: Received another address.\n",
      "  kalvor_nl_decode_rtm_addr: Attribute: PrefixIPV4 IPv4 addr [10.0.0.2]\n",
      "  kalvor_nl_decode_rtm_addr: Unsupported attribute type, ignoring 0x63\n",
      "  kalvor_nl_decode_rtm_addr: Attribute: Label name lab\n",
      "  kalvor_nl_decode_rtm_addr: Attribute: Address Cache Info - max_reasm_len=1",
      "  kalvor_nl_decode_rtm_addr: Unsupported attribute type, ignoring 0x7\n",
      "  kalvor_nl_decode_rtm_prefix: Processing RTM_NEWPREFIX\n",
      "  kalvor_nl_decode_rtm_prefix: Attribute: Prefix Info - type=0",
      "  kalvor_nl_decode_rtm_prefix: Attribute: PrefixIPv6 addr [",
      "  kalvor_nl_decode_rtm_prefix: Unsupported attribute type, ignoring 0x7\n",
      "  kalvor_nl_decode_nlmsg: Received RTM_NEWNEIGH, ignoring\n",
      "  kalvor_nl_decode_nlmsg: Unsupported NetLink message, ignoring type 0x3\n",
      "  kalvor_nl_decode_nlmsg: Processing XFRM_MSG_NEWAE\n",
      "  kalvor_nl_decode_xfrm_msg: kalvor_nl_decode_xfrm_msg ENTRY\n",
  };
  for (const char *line : lines) {
    // Each line is searched in the whole text, so the order of the list is not checked. The prefix
    // step announces its message itself, whereas the Processing lines for link, address and IPsec
    // come from the dispatcher.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // A line written inside a lambda would carry operator() as its function name. This catches a
  // logging call moved into one without passing the name of the enclosing decoder.
  EXPECT_EQ(text.find("operator()"), std::string::npos) << text;
}

TEST_F(DispatchTest, TracesEntryAndExitOfEachStep) {
  // The datagram has one message for each of the four steps, so a step's entry and exit must each
  // appear exactly once. The first and last lines belong to the dispatcher, which encloses the
  // steps; an early return that skipped the exit line would break one of these counts.
  function_debug = 1;
  decode(datagram({nlmsg(RTM_NEWLINK, raw(ifi(1, 1, 1))), addr_msg(ifa(AF_INET, 8), {}), prefix_msg(pfxmsg(1), {}),
                   xfrm_msg(aevent(1), {})}));
  function_debug = 0;
  for (const char *name : {"kalvor_nl_decode_nlmsg", "kalvor_nl_decode_rtm_link", "kalvor_nl_decode_rtm_addr",
                           "kalvor_nl_decode_rtm_prefix", "kalvor_nl_decode_xfrm_msg"}) {
    EXPECT_EQ(fake::count(sink::android, std::string("Entering function ") + name + "\n"), 1) << name;
    EXPECT_EQ(fake::count(sink::android, std::string("Exiting function ") + name + "\n"), 1) << name;
  }
  const auto texts = android();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Entering function kalvor_nl_decode_nlmsg\n");
  EXPECT_EQ(texts.back(), "Exiting function kalvor_nl_decode_nlmsg\n");
}

TEST(DispatchDeathTest, NullArgumentsStopThroughTheAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kalvor_nl_decoded_msg msg{};
  const uint8_t buf[16] = {};
  EXPECT_DEATH(kalvor_nl_decode_nlmsg(nullptr, 16, &msg), "kalvor_decode.cpp, [0-9]+: assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_decode_nlmsg(buf, 16, nullptr), "assertion \\(a\\) failed!");
}

// ---- Bounds -----------------------------------------------------------------------

using DecodeBoundsTest = DecodeTest;

TEST_F(DecodeBoundsTest, ShortMessagesCopyOnlyTheBytesPresent) {
  struct part_case {
    uint16_t type;
    size_t offset;  // of the part in kalvor_nl_decoded_msg
    size_t size;    // of the fixed header it copies
    uint32_t bit;
  };
  const part_case cases[] = {
      {RTM_NEWLINK, offsetof(kalvor_nl_decoded_msg, link_info), 16, KALVOR_NL_PARAM_LINK},
      {RTM_DELADDR, offsetof(kalvor_nl_decoded_msg, addr_info.hdr), 8, KALVOR_NL_PARAM_ADDR},
      {RTM_NEWPREFIX, offsetof(kalvor_nl_decoded_msg, prefix_info.pfx_hdr), 12, KALVOR_NL_PARAM_PREFIX},
      {XFRM_MSG_NEWAE, offsetof(kalvor_nl_decoded_msg, xfrm_info.aevent_id), 48, KALVOR_NL_PARAM_XFRM},
  };
  util_log_mask = 0;
  for (const auto &c : cases) {
    for (size_t present = 0; present <= c.size; ++present) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << present << " bytes");
      bytevec body(present);
      // The bytes start at 0x80, differ from each other and are not zero. A byte that was lost,
      // shifted or cleared therefore cannot match the expected value by accident.
      for (size_t i = 0; i < present; ++i) body[i] = uint8_t(0x80 + i);
      auto msg = decode(nlmsg(c.type, body));  // ends at the guard page
      // Type and mask are recorded even for an empty body, so a set bit does not promise that the
      // fixed header was complete. The missing bytes are zero instead.
      EXPECT_EQ(msg->type, c.type);
      EXPECT_EQ(msg->param_mask, c.bit);
      const auto *part = reinterpret_cast<const uint8_t *>(msg.get()) + c.offset;
      bytevec want(c.size, 0);
      if (present > 0) std::memcpy(want.data(), body.data(), present);
      EXPECT_EQ(bytevec(part, part + c.size), want);
    }
  }
}

// A datagram with a message of every kind, the kernel's own address message among them.
bytevec every_kind() {
  const uint32_t flags = 0x10;
  const struct ifla_cacheinfo ci { 1280, 1, 2, 3 };
  // The IPsec message comes first because its step replaces the mask; placed later it would wipe
  // the bits of the messages before it. Attribute 12 is included with nested attributes so that
  // the length tests reach the inner walk too.
  return datagram({
      xfrm_msg(aevent(0x77), {attr(XFRMA_LTIME_VAL, bytevec(32, 1)), replay_attr(5, 6, 7)}),
      kKernelNewAddr,
      addr_msg(ifa(AF_INET6, 64, IFA_F_NODAD),
               {attr(IFA_ADDRESS, ipv6("2001:db8::1")), attr(12, cat({attr(1, raw(flags)), attr(5, raw(ci))})),
                attr(IFA_ANYCAST, ipv6("2001:db8::2")), attr(IFA_MULTICAST, ipv6("ff02::1")), attr(16, {6})}),
      nlmsg(RTM_NEWLINK, cat({raw(ifi(3, 0x1043, 0)), attr(IFLA_IFNAME, str("kv0"))})),
      prefix_msg(pfxmsg(3), {attr(PREFIX_ADDRESS, ipv6("2001:db8::")), attr(PREFIX_CACHEINFO, bytevec(8, 2))}),
      event_msg(full_event()),
  });
}

// The bits a decode of these complete messages must give, worked out from their types.
uint32_t expected_mask(const std::vector<uint16_t> &types) {
  uint32_t mask = 0;
  for (uint16_t t : types) {
    switch (t) {
      case 1: mask |= KALVOR_NL_PARAM_EVENT; break;
      case 16:
      case 17: mask |= KALVOR_NL_PARAM_LINK; break;
      case 20:
      case 21: mask |= KALVOR_NL_PARAM_ADDR; break;
      // An assignment, unlike its neighbours, to follow the dispatcher: the IPsec bit replaces
      // what earlier messages set. The types must be given in datagram order for this to come out
      // right.
      case 30: mask = KALVOR_NL_PARAM_XFRM; break;
      case 52: mask |= KALVOR_NL_PARAM_PREFIX; break;
      default: break;
    }
  }
  return mask;
}

void expect_sane(const kalvor_nl_decoded_msg &msg) {
  // Rules that hold for any input, however damaged: five part bits, 0x2bf for the address
  // attributes, 0x80 for the nested cache info, and a label that ends inside its field. The label
  // check also covers a record in which no address message was decoded, since the label is then
  // zero.
  EXPECT_EQ(msg.param_mask & ~0x1fu, 0u);
  EXPECT_EQ(msg.addr_info.param_mask & ~0x2bfu, 0u);
  EXPECT_EQ(msg.addr_info.proto_mask & ~0x80u, 0u);
  EXPECT_EQ(msg.addr_info.label[15], '\0');
}

TEST_F(DecodeBoundsTest, TruncatedDatagramsDecodeTheirCompleteMessagesOnly) {
  const bytevec whole = every_kind();
  const std::vector<wire::record> spans = wire::nlmsgs_of(whole);
  ASSERT_EQ(spans.size(), 6u);
  util_log_mask = 0;
  for (size_t len = 0; len <= whole.size(); ++len) {
    SCOPED_TRACE(len);
    const bytevec cut(whole.begin(), whole.begin() + long(len));
    std::vector<uint16_t> complete;
    for (const auto &s : spans) {
      // A message counts as complete when its own length fits; the padding behind it may be
      // missing.
      if (s.offset + s.len <= len) complete.push_back(s.type);
    }
    auto msg = decode(cut);
    EXPECT_EQ(msg->param_mask, expected_mask(complete));
    expect_sane(*msg);

    // The same cut with the cut message's length made to fit: it is decoded
    // from the bytes it still has.
    for (const auto &s : spans) {
      // Picks the one message that the cut runs through, provided its 16-byte header is whole. The
      // first message is 116 bytes long: cut at 100 it is skipped, since it claims more than is
      // there. With its length rewritten to 100 it is decoded from what remains and sets its bit.
      if (s.offset + 16 <= len && s.offset + s.len > len) {
        bytevec fitted = cut;
        const uint32_t n = uint32_t(len - s.offset);
        std::memcpy(fitted.data() + s.offset, &n, 4);
        complete.push_back(s.type);
        auto refit = decode(fitted);
        EXPECT_EQ(refit->param_mask, expected_mask(complete));
        expect_sane(*refit);
      }
    }
  }
}

// Offsets of every length field of the datagram: message headers and the
// attributes inside them, nested ones included.
void attr_length_fields(const bytevec &dg, size_t from, size_t to, std::vector<size_t> &out, bool nest) {
  for (const auto &a : wire::attrs_of(dg.data(), from, to)) {
    out.push_back(a.offset);
    // The nested walk begins after the 4-byte header of attribute 12 and ends with that attribute.
    // Passing false stops the descent there, so a type 12 among the nested attributes is not
    // opened again. Offsets stay relative to the datagram, as the caller patches them in place.
    if (nest && a.type == 12) attr_length_fields(dg, a.offset + 4, a.offset + a.len, out, false);
  }
}

TEST_F(DecodeBoundsTest, LengthFieldsThatLieAreNeverFollowed) {
  const bytevec whole = every_kind();
  std::vector<size_t> msg_fields, attr_fields;
  for (const auto &s : wire::nlmsgs_of(whole)) {
    msg_fields.push_back(s.offset);
    // Where the attributes begin: the 16-byte message header plus the fixed part of the type. That
    // is nothing for an event, 16 bytes for a link, 8 for an address, 12 for a prefix and 48 for
    // IPsec. A new kind of message in every_kind() needs its own value here.
    const size_t attrs = s.type == 1 ? 16 : s.type == 16 ? 32 : s.type == 20 ? 24 : s.type == 52 ? 28 : 64;
    attr_length_fields(whole, s.offset + attrs, s.offset + s.len, attr_fields, s.type == 20);
  }
  // Makes sure that the offsets were really collected; with an empty list the second loop below
  // would pass without testing anything.
  ASSERT_GT(attr_fields.size(), 25u);
  util_log_mask = 0;
  for (size_t off : msg_fields) {
    // The values lie around the limits: the header size 16, the starts and ends of fixed parts,
    // and the signed limit. Near the top, rounding up to four can wrap in 32 bits: 0xffffffff + 3
    // is 2, which rounds down to 0. A walk that advanced by 0 would never end.
    for (uint32_t bad : {0u, 1u, 15u, 16u, 17u, 23u, 24u, 63u, 64u, 65u, 67u, 68u, 1000u, 0x7fffffffu, 0x80000000u,
                         0xfffffff0u, 0xffffffffu}) {
      bytevec copy = whole;
      std::memcpy(copy.data() + off, &bad, 4);
      auto msg = decode(copy);
      expect_sane(*msg);
    }
  }
  for (size_t off : attr_fields) {
    // Steps of 251 try 262 lengths for each field. The exact result is left open, because a
    // changed length can make payload bytes look like attributes. The guard page behind the
    // datagram and the rules in expect_sane are what decide.
    for (uint32_t bad = 0; bad <= 0xffff; bad += 251) {
      bytevec copy = whole;
      const uint16_t v = uint16_t(bad);
      std::memcpy(copy.data() + off, &v, 2);
      auto msg = decode(copy);
      expect_sane(*msg);
    }
  }
}

}  // namespace
