// SPDX-License-Identifier: Apache-2.0
// Address formatting and address range to prefix.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_util.h"

namespace {

using fake::sink;

// Fill byte for output buffers. It is the letter Z, which no expected address text contains, so a
// byte written by a converter stands out.
constexpr char kPattern = '\x5a';
const std::string kRange = "kalvor_util_convert_vek_ip_addr_range_to_str_range";

// Records of both byte orders.
kalvor_ip_addr_info v4_net(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  kalvor_ip_addr_info info{};
  info.addr_type = 4;
  info.addr_len = 4;
  info.addr[0] = a;
  info.addr[1] = b;
  info.addr[2] = c;
  info.addr[3] = d;
  return info;
}

kalvor_ip_addr_info v4_host(uint32_t value, uint32_t len = 4) {
  kalvor_ip_addr_info info{};
  info.addr_type = 4;
  info.addr_len = len;
  std::memcpy(info.addr, &value, sizeof value);
  return info;
}

// Puts a in the top byte, so ip(10, 0, 0, 1) is 0x0a000001. With unsigned parameters, 255 << 24
// does not overflow.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// IPv6 records hold network byte order for both converters, so one helper serves them.
kalvor_ip_addr_info v6(const char *text) {
  kalvor_ip_addr_info info{};
  info.addr_type = 6;
  info.addr_len = 16;
  EXPECT_EQ(inet_pton(AF_INET6, text, info.addr), 1) << text;
  return info;
}

// A good IPv4 record apart from its type, so a refusal points to the type.
kalvor_ip_addr_info typed(int32_t type) {
  kalvor_ip_addr_info info = v4_host(ip(1, 2, 3, 4));
  info.addr_type = type;
  return info;
}

// A heap buffer of exactly the length the callee is told, so the sanitizer
// catches any write past it; pre-filled to show what was written.
struct out_buffer {
  // A zero length still gets a (never to be written) byte behind a valid pointer.
  explicit out_buffer(uint32_t length) : bytes(length == 0 ? 1 : length, kPattern), len(length) {}
  char *data() { return bytes.data(); }
  uint32_t size() const { return len; }
  bool untouched() const {
    for (char c : bytes) {
      if (c != kPattern) return false;
    }
    return true;
  }
  // The text, and nothing written past its terminating zero.
  std::string text() const {
    const auto end = std::find(bytes.begin(), bytes.end(), '\0');
    EXPECT_NE(end, bytes.end()) << "no terminating zero";
    // The scan starts after the terminator. With none found it starts at the end, since end + 1
    // would step past the vector.
    for (auto it = end == bytes.end() ? end : end + 1; it != bytes.end(); ++it) EXPECT_EQ(*it, kPattern);
    return {bytes.begin(), end};
  }
  std::vector<char> bytes;
  // Kept apart from bytes.size(), which is 1 when the stated length is 0.
  uint32_t len;
};

// Matches the whole text, so an expected message must include the trailing newline where the code
// logs one.
int count_at(const std::string &text, int priority) {
  int n = 0;
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.priority == priority && r.text == text) ++n;
  }
  return n;
}

const std::string kLoopbackFull = "0000:0000:0000:0000:0000:0000:0000:0001";

// One call of a converter and what it must give: the text on success, or the
// error line on failure.
struct convert_case {
  const char *name;
  kalvor_ip_addr_info addr;
  // 0 stands for no prefix: the text then has no slash.
  uint32_t prefix_len;
  uint32_t buf_len;
  int result;
  std::string expected;  // the text, or the error message
};

// A failure must leave the fill pattern intact and log the expected error exactly once, so a
// partial write before the refusal is caught too.
void check(const convert_case &c, int result, const out_buffer &buf) {
  EXPECT_EQ(result, c.result);
  if (c.result == 0) {
    EXPECT_EQ(buf.text(), c.expected);
    EXPECT_EQ(fake::count(sink::android, ""), 0) << fake::android_transcript();
  } else {
    EXPECT_TRUE(buf.untouched());
    EXPECT_EQ(count_at(c.expected, ANDROID_LOG_ERROR), 1) << fake::android_transcript();
  }
}

TEST(AddrText, NetworkOrderConverter) {
  const std::vector<convert_case> cases = {
      {"v4 with prefix", v4_net(10, 0, 0, 1), 24, 19, 0, "10.0.0.1/24"},
      {"v4 without prefix", v4_net(10, 0, 0, 1), 0, 19, 0, "10.0.0.1"},
      {"v4 longest", v4_net(255, 255, 255, 255), 32, 19, 0, "255.255.255.255/32"},
      {"v4 buffer 18", v4_net(10, 0, 0, 1), 0, 18, -1, "insufficient storage [18] for V4 address"},
      {"v4 buffer 0", v4_net(10, 0, 0, 1), 0, 0, -1, "insufficient storage [0] for V4 address"},
      {"v4 not held to the v6 size", v4_net(192, 168, 1, 20), 0, 20, 0, "192.168.1.20"},
      {"v6 loopback", v6("::1"), 0, 44, 0, kLoopbackFull},
      {"v6 prefix 128", v6("ffff::ffff"), 128, 44, 0, "ffff:0000:0000:0000:0000:0000:0000:ffff/128"},
      {"v6 lowercase, leading zeros", v6("2001:db8:a:bc:def:1234:ABCD:f00"), 64, 44, 0,
       "2001:0db8:000a:00bc:0def:1234:abcd:0f00/64"},
      {"v6 buffer 43", v6("::1"), 0, 43, -1, "insufficient storage [43] for V6 address"},
      {"v6 buffer 20", v6("::1"), 0, 20, -1, "insufficient storage [20] for V6 address"},
      {"type 5", typed(5), 0, 64, -1, "kalvor_util_convert_ip_addr_to_str: unknown address type=5"},
      {"type 0, small buffer", typed(0), 0, 1, -1, "kalvor_util_convert_ip_addr_to_str: unknown address type=0"},
      // A prefix length of more than three digits would not fit: refused, not cut.
      {"v4 prefix 10 digits", v4_net(255, 255, 255, 255), 1000000000, 19, -1,
       "insufficient storage [19] for V4 address"},
      {"v4 prefix 10 digits, room", v4_net(255, 255, 255, 255), 1000000000, 64, 0, "255.255.255.255/1000000000"},
      {"v6 prefix 10 digits", v6("::1"), 1000000000, 44, -1, "insufficient storage [44] for V6 address"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because the checks count log lines.
    fake::reset();
    out_buffer buf(c.buf_len);
    check(c, kalvor_util_convert_ip_addr_to_str(&c.addr, c.prefix_len, buf.data(), buf.size()), buf);
  }
}

TEST(AddrText, ModemOrderConverter) {
  const std::vector<convert_case> cases = {
      {"v4", v4_host(ip(10, 0, 0, 1)), 0, 19, 0, "10.0.0.1"},
      {"v4 high bytes", v4_host(ip(255, 254, 128, 7)), 0, 19, 0, "255.254.128.7"},
      {"v4 buffer 18", v4_host(ip(10, 0, 0, 1)), 0, 18, -1, "insufficient storage [18] for V4 address"},
      {"v6 loopback", v6("::1"), 0, 44, 0, kLoopbackFull},
      {"v6 buffer 43", v6("::1"), 0, 43, -1, "insufficient storage [43] for V6 address"},
      {"type 7", typed(7), 0, 64, -1, "kalvor_util_convert_vek_ip_addr_to_str: unknown address type=7"},
      {"type -1", typed(-1), 0, 64, -1, "kalvor_util_convert_vek_ip_addr_to_str: unknown address type=-1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    out_buffer buf(c.buf_len);
    check(c, kalvor_util_convert_vek_ip_addr_to_str(&c.addr, buf.data(), buf.size()), buf);
  }
}

TEST(AddrText, ConvertersRefuseNullPointers) {
  fake::reset();
  const auto addr = v4_net(1, 2, 3, 4);
  out_buffer buf(64);
  EXPECT_EQ(kalvor_util_convert_ip_addr_to_str(nullptr, 0, buf.data(), buf.size()), -1);
  EXPECT_EQ(kalvor_util_convert_ip_addr_to_str(&addr, 0, nullptr, 64), -1);
  EXPECT_EQ(kalvor_util_convert_vek_ip_addr_to_str(nullptr, buf.data(), buf.size()), -1);
  EXPECT_EQ(kalvor_util_convert_vek_ip_addr_to_str(&addr, nullptr, 64), -1);
  EXPECT_EQ(count_at("invalid input", ANDROID_LOG_ERROR), 4);
  EXPECT_TRUE(buf.untouched());
}

// ---- Range to prefix ---------------------------------------------------------

struct range_case {
  const char *name;
  // Empty is passed as a null pointer. With one end missing, the other address is converted alone.
  std::optional<kalvor_ip_addr_info> start;
  std::optional<kalvor_ip_addr_info> end;
  uint32_t buf_len;
  int result;
  std::string expected;  // the text, or the last error message
};

const std::string kSame = kRange + "(): Start and end addresses are same, returning start address!\n";

// Changes only the length. Past its first four bytes a v4_host record is zero, so a length of 16
// compares those zeros as well.
kalvor_ip_addr_info with_len(kalvor_ip_addr_info info, uint32_t len) {
  info.addr_len = len;
  return info;
}

TEST(AddrRange, Cases) {
  const std::vector<range_case> cases = {
      {"v4 /24", v4_host(ip(192, 168, 1, 0)), v4_host(ip(192, 168, 1, 255)), 19, 0, "192.168.1.0/24"},
      {"v4 /31", v4_host(ip(10, 0, 0, 0)), v4_host(ip(10, 0, 0, 1)), 19, 0, "10.0.0.0/31"},
      {"v4 /0", v4_host(0), v4_host(ip(255, 255, 255, 255)), 19, 0, "0.0.0.0/0"},
      {"v4 start not masked", v4_host(ip(10, 0, 0, 5)), v4_host(ip(10, 0, 0, 10)), 19, 0, "10.0.0.5/28"},
      {"v4 equal", v4_host(ip(10, 1, 2, 3)), v4_host(ip(10, 1, 2, 3)), 19, 0, "10.1.2.3"},
      {"v4 lengths 0 count as equal", v4_host(ip(10, 1, 2, 3), 0), v4_host(ip(99, 1, 2, 3), 0), 19, 0, "10.1.2.3"},
      {"v4 same address, lengths differ", v4_host(ip(10, 1, 2, 3), 4), v4_host(ip(10, 1, 2, 3), 3), 19, 0,
       "10.1.2.3/32"},
      {"v4 length 16 compares all bytes", with_len(v4_host(ip(10, 1, 2, 3)), 16),
       with_len(v4_host(ip(10, 1, 2, 3)), 16), 19, 0, "10.1.2.3"},
      {"v4 buffer 18", v4_host(1), v4_host(2), 18, -1, kRange + "(): insufficient storage [18] for V4 address"},
      {"v6 /112", v6("2001:db8::"), v6("2001:db8::ffff"), 44, 0, "2001:db8::/112"},
      {"v6 /113", v6("2001:db8::8000"), v6("2001:db8::ffff"), 44, 0, "2001:db8::8000/113"},
      {"v6 longest text", v6("1111:2222:3333:4444:5555:6666:7777:8888"), v6("1111:2222:3333:4444:5555:6666:7777:8889"),
       44, 0, "1111:2222:3333:4444:5555:6666:7777:8888/127"},
      {"v6 equal: full form", v6("2001:db8::1"), v6("2001:db8::1"), 44, 0, "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"v6 buffer 43", v6("2001:db8::"), v6("2001:db8::ffff"), 43, -1,
       kRange + "(): insufficient storage [43] for V6 address"},
      {"only start", v4_host(ip(10, 0, 0, 1)), std::nullopt, 19, 0, "10.0.0.1"},
      {"only end, v6 full form", std::nullopt, v6("::1"), 44, 0, kLoopbackFull},
      {"only end, v6 storage", std::nullopt, v6("::1"), 43, -1,
       kRange + "(): insufficient storage [43] for V6 address"},
      {"only end, unknown type", std::nullopt, typed(9), 64, -1, kRange + "(): Error converting address to string!\n"},
      {"no records", std::nullopt, std::nullopt, 64, -1, kRange + "(): Invalid params!\n"},
      {"start unknown type", typed(3), v4_host(1), 64, -1, kRange + "(): Failed to convert start address to string!\n"},
      {"end unknown type", v4_host(1), typed(3), 64, -1, kRange + "(): Failed to convert end address to string!\n"},
      {"v6 start, v4 end", v6("::1"), v4_host(1), 64, -1,
       kRange + "(): Failed to convert end V6 address string to in6_addr type!"},
      // The length would take the comparison past the address field.
      {"start length 17", with_len(v4_host(1), 17), v4_host(1), 64, -1,
       kRange + "(): address length [17] exceeds max [16]"},
      {"end length 2^32-1", v4_host(1), with_len(v4_host(1), 0xffffffffu), 64, -1,
       kRange + "(): address length [4294967295] exceeds max [16]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    out_buffer buf(c.buf_len);
    const int result = kalvor_util_convert_vek_ip_addr_range_to_str_range(
        c.start ? &*c.start : nullptr, c.end ? &*c.end : nullptr, buf.data(), buf.size());
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(buf.text(), c.expected);
      EXPECT_EQ(fake::count(sink::android, "insufficient"), 0);
    } else {
      EXPECT_TRUE(buf.untouched());
      EXPECT_EQ(count_at(c.expected, ANDROID_LOG_ERROR), 1) << fake::android_transcript();
    }
  }
}

TEST(AddrRange, LowLevelTraceOfBothTextsAndOfEqualAddresses) {
  fake::reset();
  out_buffer buf(64);
  const auto a = v4_host(ip(10, 0, 0, 7));
  ASSERT_EQ(kalvor_util_convert_vek_ip_addr_range_to_str_range(&a, &a, buf.data(), buf.size()), 0);
  EXPECT_EQ(count_at(kRange + "(): Start address: 10.0.0.7", ANDROID_LOG_DEBUG), 1) << fake::android_transcript();
  EXPECT_EQ(count_at(kRange + "(): End address: 10.0.0.7", ANDROID_LOG_DEBUG), 1);
  EXPECT_EQ(count_at(kSame, ANDROID_LOG_DEBUG), 1);

  // A storage failure comes before any conversion.
  fake::reset();
  // One byte below the IPv6 minimum of 44.
  out_buffer small(43);
  const auto s = v6("2001:db8::");
  const auto e = v6("2001:db8::ff");
  EXPECT_EQ(kalvor_util_convert_vek_ip_addr_range_to_str_range(&s, &e, small.data(), small.size()), -1);
  EXPECT_EQ(fake::count(sink::android, "Start address"), 0);
}

TEST(AddrRange, NullBufferIsRefused) {
  fake::reset();
  const auto a = v4_host(1);
  EXPECT_EQ(kalvor_util_convert_vek_ip_addr_range_to_str_range(&a, &a, nullptr, 64), -1);
  // A null buffer gets the same message as a call without any address, even though the stated
  // length is 64.
  EXPECT_EQ(count_at(kRange + "(): Invalid params!\n", ANDROID_LOG_ERROR), 1);
}

// The IPv6 path against a reference built on inet_pton and inet_ntop: the
// prefix is the number of leading bits start and end share, and the printed
// address keeps the start's bits up to and including the first differing one.
std::string reference_v6(const std::array<uint8_t, 16> &s, const std::array<uint8_t, 16> &e) {
  // Counts from the most significant bit of byte 0. Position 113 is byte 14, bit 6, because 113 /
  // 8 is 14 and 113 % 8 is 1.
  int shared = 0;
  while (shared < 128) {
    const int byte = shared / 8;
    const int bit = 7 - shared % 8;
    if (((s[byte] >> bit) & 1) != ((e[byte] >> bit) & 1)) break;
    ++shared;
  }
  char full[64];
  char shortened[INET6_ADDRSTRLEN];
  // Equal addresses have a form of their own: eight groups with leading zeros and no prefix.
  // inet_ntop would shorten them, so the text is built by hand.
  if (shared == 128) {
    std::snprintf(full, sizeof full, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", s[0],
                  s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
    return full;
  }
  std::array<uint8_t, 16> kept{};
  // The loop includes position shared, which is at most 127 here, so the index stays within the 16
  // bytes. For 2001:db8::8000 and 2001:db8::ffff, shared is 113 and the start's bit there is 0,
  // which gives 2001:db8::8000/113. Where that bit is 1 it stays in the printed address, although
  // it lies just past the prefix.
  for (int i = 0; i <= shared; ++i) kept[i / 8] |= static_cast<uint8_t>(s[i / 8] & (0x80 >> (i % 8)));
  EXPECT_NE(inet_ntop(AF_INET6, kept.data(), shortened, sizeof shortened), nullptr);
  return std::string(shortened) + "/" + std::to_string(shared);
}

TEST(AddrRange, V6AgreesWithTheInetReference) {
  // The fixed seed repeats the same addresses on each run with the same standard library, so the
  // round number in a failure can be found again.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte_dist(0, 255);
  // Both limits are included: 0 gives a /0 result, and 128 leaves the end equal to the start,
  // which covers the full form without a prefix.
  std::uniform_int_distribution<int> shared_dist(0, 128);
  for (int round = 0; round < 400; ++round) {
    std::array<uint8_t, 16> s{};
    for (auto &b : s) b = static_cast<uint8_t>(byte_dist(rng));
    // Has to come before the end is copied from the start, or the two would no longer share the
    // chosen bits.
    if (round % 5 == 0) std::fill(s.begin() + 4, s.end(), 0);  // long zero runs shorten
    // An end that shares a chosen number of leading bits with the start.
    std::array<uint8_t, 16> e = s;
    const int shared = shared_dist(rng);
    for (int i = shared; i < 128; ++i) {
      // The bit at shared is flipped without exception, which makes the shared count exact. Each
      // later bit is flipped about half the time (128 of 256 values), so the rest of the end
      // address varies and must not affect the result.
      if (i == shared || byte_dist(rng) < 128) e[i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    kalvor_ip_addr_info start{6, 16, {}};
    kalvor_ip_addr_info end{6, 16, {}};
    std::memcpy(start.addr, s.data(), 16);
    std::memcpy(end.addr, e.data(), 16);
    const std::string expected = reference_v6(s, e);
    fake::reset();
    // 44 is the smallest length accepted for IPv6, so each round also checks that its result fits
    // there.
    out_buffer buf(44);
    ASSERT_EQ(kalvor_util_convert_vek_ip_addr_range_to_str_range(&start, &end, buf.data(), buf.size()), 0)
        << fake::android_transcript();
    EXPECT_EQ(buf.text(), expected) << "round " << round;
  }
}

}  // namespace
