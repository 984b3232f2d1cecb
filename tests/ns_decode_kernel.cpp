// SPDX-License-Identifier: Apache-2.0
// The datagram decoders against the running kernel: in a private network
// namespace the test creates links and addresses, listens to the kernel's
// link and address notifications and dumps its addresses, and decodes every
// datagram exactly as it was received.
//
// With KALVOR_DECODE_CORPUS_DIR set, every received datagram is also written
// to DIR/fuzz_decode_nlmsg/ and every address message to
// DIR/fuzz_decode_rtm_addr/ (seed corpora of the fuzz targets).
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_netlink.h"

using fake::sink;

namespace {

// Each kFlag value is a single bit of ifi_flags, and the bit's position is also its index in the
// table of flag_names(): kFlagLowerUp is 0x10000, bit 16, and entry 16 is LOWER_UP.
constexpr uint32_t kFlagUp = 0x1;
constexpr uint32_t kFlagBroadcast = 0x2;
constexpr uint32_t kFlagPointToPoint = 0x10;
constexpr uint32_t kFlagRunning = 0x40;
constexpr uint32_t kFlagNoArp = 0x80;
constexpr uint32_t kFlagMulticast = 0x1000;
constexpr uint32_t kFlagLowerUp = 0x10000;
constexpr uint16_t kArphrdEther = 1;
constexpr uint16_t kArphrdNone = 0xfffe;
// The kernel reports a lifetime without end as all ones. Addresses added without valid_lft or
// preferred_lft are compared with this value.
constexpr uint32_t kForever = 0xffffffffu;

// ---- Capture of seeds ---------------------------------------------------------

std::string corpus_dir() {
  const char *dir = std::getenv("KALVOR_DECODE_CORPUS_DIR");
  return dir != nullptr ? dir : "";
}

// Creates one directory level only, so the parent must exist already. The result of mkdir is
// ignored because it fails with EEXIST from the second seed on; if the file can't be opened, the
// seed is dropped and the test goes on.
void write_file(const std::string &dir, const std::string &name, const void *data, size_t len) {
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  if (FILE *out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, len, out);
    std::fclose(out);
  }
}

// The messages of a datagram, walked by the test itself.
struct raw_msg {
  uint16_t type;
  // Points into the datagram given to messages_of(), so it is valid only while that vector lives
  // unchanged.
  const uint8_t *data;
  // The length from the netlink header: it counts the 16 header bytes but not the padding after
  // the message.
  uint32_t len;
};

// Walks the headers without the library, so its result can check the decoder's. The walk ends
// quietly at the first message that does not fit and returns the ones before it.
std::vector<raw_msg> messages_of(const std::vector<uint8_t> &dg) {
  std::vector<raw_msg> out;
  for (size_t off = 0; off + 16 <= dg.size();) {
    uint32_t len;
    uint16_t type;
    std::memcpy(&len, dg.data() + off, 4);
    std::memcpy(&type, dg.data() + off + 4, 2);
    // A length below 16 can't hold its own header, and a length of 0 would keep the loop at the
    // same offset for good. The subtraction can't wrap, as the loop condition keeps off within the
    // datagram.
    if (len < 16 || len > dg.size() - off) break;
    out.push_back({type, dg.data() + off, len});
    // Messages start on 4-byte boundaries: a length of 21 moves the offset by 24. After the last
    // message this may step past the end, which the loop condition catches.
    off += (len + 3) & ~3u;
  }
  return out;
}

// Called by receive() for each datagram it returns, so acknowledgements and dump replies become
// seeds as well as notifications. It needs a running test, because the seed's name comes from
// current_test_info(), which is null outside one.
void capture(const std::vector<uint8_t> &dg) {
  const std::string dir = corpus_dir();
  if (dir.empty()) return;
  // Counts on across the tests of the process, so two datagrams of one test get different file
  // names.
  static int seq = 0;
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string stem = test + "_" + std::to_string(++seq);
  write_file(dir + "/fuzz_decode_nlmsg", stem, dg.data(), dg.size());
  int part = 0;
  for (const raw_msg &m : messages_of(dg)) {
    if (m.type == RTM_NEWADDR || m.type == RTM_DELADDR) {
      write_file(dir + "/fuzz_decode_rtm_addr", stem + "_" + std::to_string(part), m.data, m.len);
    }
    // Counts messages of other types too, so the suffix is the message's position in the datagram:
    // an address message after one link message is stored with _1.
    ++part;
  }
}

// ---- Talking to the kernel ------------------------------------------------------

int run_ip(std::initializer_list<const char *> args) {
  // The argument array is built before the fork, which leaves the child little to do before
  // execvp. The casts only satisfy its signature; execvp does not write to the strings.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("ip"));
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (std::getenv("KALVOR_TEST_ECHO") == nullptr) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    execvp("ip", argv.data());
    // Reached only when execvp failed. The status 127 is not 0, so SetUp() takes a missing ip
    // command as a reason to skip; _exit keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its status
  // unknown.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, as a failed fork does, so a caller need only compare with
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct fd_closer {
  // The pointer owns two things, the descriptor and the heap int that holds it. A value of -1
  // means no descriptor, and then only the int is freed.
  void operator()(const int *fd) const {
    if (*fd >= 0) close(*fd);
    delete fd;
  }
};
using unique_fd = std::unique_ptr<int, fd_closer>;

// A NETLINK_ROUTE socket with the kernel's choice of port id.
unique_fd open_route_socket(uint32_t groups) {
  unique_fd fd(new int(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)));
  // Failure is reported as -1 inside a pointer that is not null, so callers must test *fd and not
  // the pointer.
  if (*fd < 0) return fd;
  // Asks for 1 MiB so that bursts of notifications can queue while a test runs ip. The result is
  // not checked, since the kernel may grant less and the socket still works.
  int size = 1 << 20;
  setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  // With groups 0 the socket gets only replies to its own requests; with a group mask it also gets
  // the kernel's multicast notifications.
  local.nl_groups = groups;
  if (bind(*fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
    // Closed by hand and then marked -1, so that the deleter does not close the same number a
    // second time.
    close(*fd);
    *fd = -1;
  }
  return fd;
}

// One datagram as received, or nothing when none came within timeout_ms.
std::optional<std::vector<uint8_t>> receive(int fd, int timeout_ms) {
  struct pollfd pfd {
    fd, POLLIN, 0
  };
  // A timeout and a failed poll look the same to the caller: no datagram.
  if (poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
  std::vector<uint8_t> dg(1 << 16);
  // With MSG_TRUNC recv returns the datagram's real length even when the buffer is shorter. A
  // larger value than the buffer therefore reveals a cut datagram, which is dropped because its
  // tail is lost.
  const ssize_t n = recv(fd, dg.data(), dg.size(), MSG_TRUNC);
  if (n < 0 || static_cast<size_t>(n) > dg.size()) return std::nullopt;
  dg.resize(static_cast<size_t>(n));
  capture(dg);
  return dg;
}

// Keeps the datagram beside the record decoded from it, so a test can compare the two. Empty bytes
// mean that wait_for() gave up; msg is allocated even then.
struct decoded {
  std::vector<uint8_t> bytes;
  std::unique_ptr<kalvor_nl_decoded_msg> msg = std::make_unique<kalvor_nl_decoded_msg>();
};

// A decoder error is recorded as a test failure but does not stop the test; the record is returned
// as the decoder left it.
decoded decode(std::vector<uint8_t> dg) {
  decoded out;
  out.bytes = std::move(dg);
  EXPECT_EQ(kalvor_nl_decode_nlmsg(out.bytes.data(), static_cast<uint32_t>(out.bytes.size()), out.msg.get()), 0);
  return out;
}

// Builds a request: a netlink header, a fixed part and attributes.
struct request {
  // Starts with the netlink header, is padded to a multiple of 4 after every append, and carries
  // its current total size in the first four bytes.
  std::vector<uint8_t> data;

  // The header must be appended first, because append() writes the length into the first four
  // bytes of data. The length field is left at zero here and filled in by that call.
  request(uint16_t type, uint16_t flags, const void *fixed, size_t fixed_len) {
    struct nlmsghdr hdr {};
    hdr.nlmsg_type = type;
    hdr.nlmsg_flags = flags;
    hdr.nlmsg_seq = 1;
    append(&hdr, sizeof hdr);
    append(fixed, fixed_len);
  }
  void append(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    data.insert(data.end(), b, b + n);
    // Pads with zeros so that the next part starts on a 4-byte boundary. The total written below
    // includes this padding.
    data.resize((data.size() + 3) & ~size_t{3});
    const auto len = static_cast<uint32_t>(data.size());
    std::memcpy(data.data(), &len, 4);
  }
  void attr(uint16_t type, const void *payload, size_t n) {
    // The attribute's length covers its 4-byte header and the payload but no padding. A payload of
    // 1 byte gives a length of 5, and append() then pads the attribute to 8 bytes.
    const uint16_t hdr[2] = {static_cast<uint16_t>(4 + n), type};
    std::vector<uint8_t> a(4 + n);
    std::memcpy(a.data(), hdr, 4);
    if (n > 0) std::memcpy(a.data() + 4, payload, n);
    append(a.data(), a.size());
  }
};

// Sends a request from a fresh socket; returns the kernel's error number (0 on success).
int kernel_request(const request &req) {
  // The request must carry NLM_F_ACK: without it the kernel sends nothing on success, and the wait
  // would end in ETIMEDOUT.
  unique_fd fd = open_route_socket(0);
  if (*fd < 0) return errno;
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(*fd, req.data.data(), req.data.size(), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) <
      0) {
    return errno;
  }
  auto reply = receive(*fd, 2000);
  // An acknowledgement has the 16-byte header, a 4-byte error and the 16-byte header of the
  // request, 36 bytes in all. A shorter reply is reported like a missing one.
  if (!reply || reply->size() < 36) return ETIMEDOUT;
  int32_t error;
  std::memcpy(&error, reply->data() + 16, 4);
  // The kernel sends the error as a negative errno value and 0 for success, so -22 becomes 22,
  // EINVAL.
  return -error;
}

// Every datagram of a dump, up to the one that carries NLMSG_DONE.
std::vector<std::vector<uint8_t>> dump(uint16_t type) {
  // Returned empty when the socket or the send fails, and with what has arrived so far when the
  // kernel falls silent for two seconds.
  std::vector<std::vector<uint8_t>> out;
  unique_fd fd = open_route_socket(0);
  if (*fd < 0) return out;
  struct rtgenmsg gen {};
  // AF_UNSPEC asks for every address family, so one address dump holds both IPv4 and IPv6 entries.
  gen.rtgen_family = AF_UNSPEC;
  request req(type, NLM_F_REQUEST | NLM_F_DUMP, &gen, sizeof gen);
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(*fd, req.data.data(), req.data.size(), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) <
      0) {
    return out;
  }
  for (;;) {
    auto dg = receive(*fd, 2000);
    if (!dg) break;
    out.push_back(*dg);
    bool done = false;
    // An error message ends the dump as well; waiting for NLMSG_DONE after it would only run into
    // the timeout.
    for (const raw_msg &m : messages_of(*dg)) done = done || m.type == NLMSG_DONE || m.type == NLMSG_ERROR;
    if (done) break;
  }
  return out;
}

// ---- Expectations ---------------------------------------------------------------

// An address field in the address convention: family, raw bytes, zeros.
std::vector<uint8_t> conv_address(int family, const char *text) {
  std::vector<uint8_t> out(sizeof(struct sockaddr_storage), 0);
  const uint16_t fam = static_cast<uint16_t>(family);
  std::memcpy(out.data(), &fam, 2);
  EXPECT_EQ(inet_pton(family, text, out.data() + 2), 1) << text;
  return out;
}

std::vector<uint8_t> bytes_of(const struct sockaddr_storage &ss) {
  const auto *p = reinterpret_cast<const uint8_t *>(&ss);
  return {p, p + sizeof ss};
}

// The link flag names of the decoder's log line, built independently.
std::string flag_names(uint32_t flags) {
  // The order is the meaning: entry n names bit n. The flags 0x1043 have bits 0, 1, 6 and 12 set
  // and give "UP BROADCAST RUNNING MULTICAST " with the closing space.
  static const char *const names[] = {"UP",        "BROADCAST", "DEBUG",     "LOOPBACK", "POINTOPOINT", "NOTRAILERS",
                                      "RUNNING",   "NOARP",     "PROMISC",   "ALLMULTI", "MASTER",      "SLAVE",
                                      "MULTICAST", "PORTSEL",   "AUTOMEDIA", "DYNAMIC",  "LOWER_UP",    "DORMANT"};
  std::string out;
  for (unsigned bit = 0; bit < 18; ++bit) {
    if ((flags & (1u << bit)) != 0) out += std::string(names[bit]) + " ";
  }
  return out;
}

// Offsets of an address message's attributes by type, walked by the test.
std::vector<std::pair<uint16_t, size_t>> attr_offsets(const raw_msg &m) {
  std::vector<std::pair<uint16_t, size_t>> out;
  // Attributes start at 24, after the 16-byte netlink header and the 8-byte ifaddrmsg.
  for (size_t off = 24; off + 4 <= m.len;) {
    uint16_t len, type;
    std::memcpy(&len, m.data + off, 2);
    std::memcpy(&type, m.data + off + 2, 2);
    // As in messages_of(), a length too small for its own header would stall the walk, and one
    // beyond the message would lead out of it.
    if (len < 4 || len > m.len - off) break;
    out.emplace_back(type, off);
    off += (len + 3u) & ~3u;
  }
  return out;
}

size_t offset_of_type(const raw_msg &m, uint16_t type) {
  for (auto [t, off] : attr_offsets(m)) {
    if (t == type) return off;
  }
  // Zero can stand for absent because no attribute starts before offset 24. If a type occurs
  // twice, the first offset is returned.
  return 0;
}

// Gives each test a fresh veth pair, kv0 and kv1, and a socket that hears link and address
// changes. Tests change the links through run_ip() or a raw request, then pick the matching
// notification with the wait functions. These read events_ in order and discard what does not
// match, so waits must follow the order in which the kernel sends.
class KernelDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    if (run_ip({"-V"}) != 0) GTEST_SKIP() << "the ip command (iproute2) is not installed";
    // Subscribed before the links are created, so that their creation is queued here;
    // LinkUpAndDown waits for that very message.
    events_ = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    ASSERT_GE(*events_, 0) << std::strerror(errno);
    ASSERT_EQ(run_ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}), 0);
    index_ = static_cast<int>(if_nametoindex("kv0"));
    ASSERT_GT(index_, 0);
  }

  void TearDown() override {
    // Deleting one end of a veth pair removes the other, so kv1 needs no command. The index is
    // still 0 when SetUp() stopped before the pair was found.
    if (index_ > 0) run_ip({"link", "del", "kv0"});
  }

  // Decodes notifications until one satisfies want; fails after three seconds.
  decoded wait_for(const char *what, const std::function<bool(const kalvor_nl_decoded_msg &)> &want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
      auto dg = receive(*events_, 100);
      if (!dg) continue;
      // Notifications that do not match are decoded too, so their log lines reach the fake sink as
      // well. A test that wants only later lines calls fake::reset() first.
      decoded d = decode(std::move(*dg));
      if (want(*d.msg)) return d;
    }
    ADD_FAILURE() << "no notification: " << what;
    return decoded{};
  }

  // Matches the address attribute and not the local one. For a point-to-point address that is the
  // peer's, so the caller must pass the peer's text.
  decoded wait_for_addr(uint16_t type, int family, const char *text) {
    const std::vector<uint8_t> want = conv_address(family, text);
    return wait_for(text, [&](const kalvor_nl_decoded_msg &m) {
      return m.type == type && (m.param_mask & KALVOR_NL_PARAM_ADDR) != 0 &&
             m.addr_info.hdr.ifa_index == static_cast<uint32_t>(index_) &&
             (m.addr_info.param_mask & KALVOR_ADDR_PARAM_ADDRESS) != 0 && bytes_of(m.addr_info.addr) == want;
    });
  }

  // The index is a parameter because tests also watch links other than kv0. The message type is
  // not checked: a deletion carries a link header too and can match.
  decoded wait_for_link(int index, const std::function<bool(const struct ifinfomsg &)> &want) {
    return wait_for("link", [&](const kalvor_nl_decoded_msg &m) {
      return (m.param_mask & KALVOR_NL_PARAM_LINK) != 0 && m.link_info.ifi_index == index && want(m.link_info);
    });
  }

  // Starts as a valid pointer to -1, so the deleter has nothing to close when SetUp() skips before
  // opening the socket.
  unique_fd events_{new int(-1)};
  int index_ = 0;
};

TEST_F(KernelDecodeTest, Ipv4AddressWithLabelBroadcastAndLifetimes) {
  ASSERT_EQ(run_ip({"addr", "add", "192.0.2.10/24", "broadcast", "192.0.2.255", "label", "kv0:lab", "dev", "kv0",
                    "metric", "100", "valid_lft", "1000", "preferred_lft", "500"}),
            0);
  decoded d = wait_for_addr(RTM_NEWADDR, AF_INET, "192.0.2.10");
  ASSERT_FALSE(d.bytes.empty());
  const kalvor_nl_decoded_msg &m = *d.msg;
  EXPECT_EQ(m.type, unsigned(RTM_NEWADDR));
  EXPECT_EQ(m.param_mask, KALVOR_NL_PARAM_ADDR);
  const kalvor_nl_addr_info &a = m.addr_info;
  EXPECT_EQ(a.hdr.ifa_family, AF_INET);
  EXPECT_EQ(a.hdr.ifa_prefixlen, 24);
  EXPECT_EQ(a.hdr.ifa_scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(a.hdr.ifa_index, unsigned(index_));
  EXPECT_EQ(a.hdr.ifa_flags & IFA_F_PERMANENT, 0) << "an address with lifetimes is not permanent";
  EXPECT_EQ(a.param_mask, KALVOR_ADDR_PARAM_ADDRESS | KALVOR_ADDR_PARAM_LOCAL | KALVOR_ADDR_PARAM_LABEL |
                              KALVOR_ADDR_PARAM_BROADCAST | KALVOR_ADDR_PARAM_CACHE_INFO);
  EXPECT_EQ(bytes_of(a.addr), conv_address(AF_INET, "192.0.2.10"));
  EXPECT_EQ(bytes_of(a.local_addr), conv_address(AF_INET, "192.0.2.10"));
  EXPECT_EQ(bytes_of(a.bcast_addr), conv_address(AF_INET, "192.0.2.255"));
  EXPECT_STREQ(a.label, "kv0:lab");
  // The kernel reports the seconds that remain, so the value may have dropped since the command.
  // The test allows 10 seconds: 490 to 500 here and 990 to 1000 below.
  EXPECT_LE(a.cache_info.prefered, 500u);
  EXPECT_GE(a.cache_info.prefered, 490u);
  EXPECT_LE(a.cache_info.valid, 1000u);
  EXPECT_GE(a.cache_info.valid, 990u);
  EXPECT_NE(a.cache_info.cstamp, 0u);
  EXPECT_NE(a.cache_info.tstamp, 0u);

  // The kernel's address flags (8) and priority (9) come before the cache
  // info: each gets the error line, and the cache info is still decoded.
  const raw_msg raw = messages_of(d.bytes).at(0);
  // Checked first because offset 0 means absent and would pass the order checks below without
  // proving anything.
  ASSERT_NE(offset_of_type(raw, IFA_FLAGS), 0u);
  ASSERT_NE(offset_of_type(raw, IFA_RT_PRIORITY), 0u);
  EXPECT_LT(offset_of_type(raw, IFA_FLAGS), offset_of_type(raw, IFA_CACHEINFO));
  EXPECT_LT(offset_of_type(raw, IFA_RT_PRIORITY), offset_of_type(raw, IFA_CACHEINFO));
  EXPECT_TRUE(fake::contains(sink::android, "Unsupported attribute type, ignoring 0x8\n"));
  EXPECT_TRUE(fake::contains(sink::android, "Unsupported attribute type, ignoring 0x9\n"));

  EXPECT_TRUE(fake::contains(sink::android, "Processing RTM_NEWADDR\n"));
  EXPECT_TRUE(fake::contains(
      sink::android, "Metainfo:  Family=2 PrefixLen=24 Scope=0x0 Index=" + std::to_string(index_) + " Flags=[0x0]\n"));
  EXPECT_TRUE(fake::contains(sink::android, "Attribute: PrefixIPv4 addr [192.0.2.10]"));
  EXPECT_TRUE(fake::contains(sink::android, "Attribute: LocalIPv4 addr [192.0.2.10]"));
  EXPECT_TRUE(fake::contains(sink::android, "Attribute: BroadcastIPv4 addr [192.0.2.255]"));
  EXPECT_TRUE(fake::contains(sink::android, "Attribute: Label name kv0:lab\n"));
  EXPECT_EQ(fake::count(sink::android, "Received another address."), 0);
}

TEST_F(KernelDecodeTest, Ipv4PeerAddressKeepsAddressAndLocalApart) {
  ASSERT_EQ(run_ip({"addr", "add", "10.9.0.1", "peer", "10.9.0.2/32", "dev", "kv0"}), 0);
  decoded d = wait_for_addr(RTM_NEWADDR, AF_INET, "10.9.0.2");
  ASSERT_FALSE(d.bytes.empty());
  const kalvor_nl_addr_info &a = d.msg->addr_info;
  EXPECT_EQ(a.hdr.ifa_prefixlen, 32);
  EXPECT_NE(a.hdr.ifa_flags & IFA_F_PERMANENT, 0);
  EXPECT_EQ(bytes_of(a.local_addr), conv_address(AF_INET, "10.9.0.1"));
  EXPECT_EQ(a.param_mask & KALVOR_ADDR_PARAM_BROADCAST, 0u);
  // Without a label argument the kernel names the address after the device.
  EXPECT_STREQ(a.label, "kv0");
  EXPECT_EQ(a.cache_info.prefered, kForever);
  EXPECT_EQ(a.cache_info.valid, kForever);
  EXPECT_TRUE(fake::contains(sink::android, "Flags=[0x80]PERMANENT \n"));
}

TEST_F(KernelDecodeTest, Ipv6AddressAddedAndDeleted) {
  // With nodad the kernel skips duplicate address detection and sets IFA_F_NODAD, which the checks
  // below look for.
  ASSERT_EQ(run_ip({"-6", "addr", "add", "2001:db8::10/64", "dev", "kv0", "nodad", "valid_lft", "3000", "preferred_lft",
                    "2000"}),
            0);
  decoded added = wait_for_addr(RTM_NEWADDR, AF_INET6, "2001:db8::10");
  ASSERT_FALSE(added.bytes.empty());
  const kalvor_nl_addr_info &a = added.msg->addr_info;
  EXPECT_EQ(a.hdr.ifa_family, AF_INET6);
  EXPECT_EQ(a.hdr.ifa_prefixlen, 64);
  EXPECT_EQ(a.hdr.ifa_index, unsigned(index_));
  EXPECT_NE(a.hdr.ifa_flags & IFA_F_NODAD, 0);
  // An exact match: this IPv6 message carries no local address, label or broadcast, so those bits
  // must stay clear.
  EXPECT_EQ(a.param_mask, KALVOR_ADDR_PARAM_ADDRESS | KALVOR_ADDR_PARAM_CACHE_INFO);
  EXPECT_EQ(a.label[0], '\0');
  EXPECT_LE(a.cache_info.prefered, 2000u);
  EXPECT_GE(a.cache_info.prefered, 1990u);
  EXPECT_LE(a.cache_info.valid, 3000u);
  EXPECT_GE(a.cache_info.valid, 2990u);
  EXPECT_NE(a.cache_info.cstamp, 0u);
  EXPECT_TRUE(fake::contains(sink::android, "Attribute: PrefixIPv6 addr [2001:0db8:0000:0000:0000:0000:0000:0010]"));
  EXPECT_TRUE(fake::contains(sink::android, "NODAD "));
  // IPv6 messages carry the address flags after the cache info.
  EXPECT_TRUE(fake::contains(sink::android, "Unsupported attribute type, ignoring 0x8\n"));

  // Drops the log of the addition, so the RTM_DELADDR line checked below comes from a message
  // decoded after this point.
  fake::reset();
  ASSERT_EQ(run_ip({"-6", "addr", "del", "2001:db8::10/64", "dev", "kv0"}), 0);
  decoded deleted = wait_for_addr(RTM_DELADDR, AF_INET6, "2001:db8::10");
  ASSERT_FALSE(deleted.bytes.empty());
  EXPECT_EQ(deleted.msg->type, unsigned(RTM_DELADDR));
  EXPECT_EQ(deleted.msg->param_mask, KALVOR_NL_PARAM_ADDR);
  EXPECT_EQ(deleted.msg->addr_info.hdr.ifa_prefixlen, 64);
  EXPECT_TRUE(fake::contains(sink::android, "Processing RTM_DELADDR\n"));
}

TEST_F(KernelDecodeTest, DeletedIpv4AddressIsReportedWithItsLabel) {
  ASSERT_EQ(run_ip({"addr", "add", "192.0.2.20/25", "broadcast", "+", "label", "kv0:del", "dev", "kv0"}), 0);
  ASSERT_FALSE(wait_for_addr(RTM_NEWADDR, AF_INET, "192.0.2.20").bytes.empty());
  ASSERT_EQ(run_ip({"addr", "del", "192.0.2.20/25", "dev", "kv0"}), 0);
  decoded d = wait_for_addr(RTM_DELADDR, AF_INET, "192.0.2.20");
  ASSERT_FALSE(d.bytes.empty());
  const kalvor_nl_addr_info &a = d.msg->addr_info;
  EXPECT_EQ(d.msg->type, unsigned(RTM_DELADDR));
  EXPECT_EQ(a.hdr.ifa_prefixlen, 25);
  EXPECT_STREQ(a.label, "kv0:del");
  EXPECT_EQ(bytes_of(a.bcast_addr), conv_address(AF_INET, "192.0.2.127"));
}

// The protocol attribute (11), which iproute2 of this age cannot set, by a raw request.
TEST_F(KernelDecodeTest, AddressProtocolAttributeIsSkippedAndLaterOnesDecoded) {
  struct ifaddrmsg ifa {};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 24;
  ifa.ifa_index = static_cast<uint32_t>(index_);
  // NLM_F_ACK makes the kernel answer on success too, as kernel_request() needs. NLM_F_CREATE with
  // NLM_F_EXCL adds a new address and refuses one that exists.
  request req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
  uint8_t addr[4];
  inet_pton(AF_INET, "198.51.100.7", addr);
  // Local and address are equal for an ordinary address; they would differ only with a peer.
  req.attr(IFA_LOCAL, addr, 4);
  req.attr(IFA_ADDRESS, addr, 4);
  // Seven characters and the closing zero byte make the 8.
  req.attr(IFA_LABEL, "kv0:raw", 8);
  const uint8_t proto = 99;
  req.attr(IFA_PROTO, &proto, 1);
  const int err = kernel_request(req);
  if (err == EINVAL || err == EOPNOTSUPP) GTEST_SKIP() << "this kernel does not take address protocols";
  ASSERT_EQ(err, 0) << std::strerror(err);

  decoded d = wait_for_addr(RTM_NEWADDR, AF_INET, "198.51.100.7");
  ASSERT_FALSE(d.bytes.empty());
  const raw_msg raw = messages_of(d.bytes).at(0);
  ASSERT_NE(offset_of_type(raw, IFA_PROTO), 0u);
  // The protocol must come before the cache info, or decoding the cache info would not show that
  // the decoder went on past an unknown attribute.
  EXPECT_LT(offset_of_type(raw, IFA_PROTO), offset_of_type(raw, IFA_CACHEINFO));
  EXPECT_TRUE(fake::contains(sink::android, "Unsupported attribute type, ignoring 0xb\n"));
  const kalvor_nl_addr_info &a = d.msg->addr_info;
  EXPECT_NE(a.param_mask & KALVOR_ADDR_PARAM_CACHE_INFO, 0u);
  EXPECT_EQ(a.cache_info.valid, kForever);
  EXPECT_STREQ(a.label, "kv0:raw");
  EXPECT_EQ(bytes_of(a.local_addr), conv_address(AF_INET, "198.51.100.7"));
}

TEST_F(KernelDecodeTest, LinkUpAndDown) {
  // Takes the message queued while SetUp() created the pair, so any first message for kv0 will do.
  decoded created = wait_for_link(index_, [](const struct ifinfomsg &) { return true; });
  ASSERT_FALSE(created.bytes.empty());
  EXPECT_EQ(created.msg->type, unsigned(RTM_NEWLINK));
  EXPECT_EQ(created.msg->link_info.ifi_type, kArphrdEther);

  ASSERT_EQ(run_ip({"link", "set", "kv0", "up"}), 0);
  ASSERT_EQ(run_ip({"link", "set", "kv1", "up"}), 0);
  // The carrier follows the peer; the kernel reports it in a later message.
  fake::reset();
  // Messages that show kv0 up but still without carrier are passed over until LOWER_UP is set.
  decoded up = wait_for_link(index_, [](const struct ifinfomsg &l) { return (l.ifi_flags & kFlagLowerUp) != 0; });
  ASSERT_FALSE(up.bytes.empty());
  const struct ifinfomsg &l = up.msg->link_info;
  EXPECT_EQ(up.msg->type, unsigned(RTM_NEWLINK));
  EXPECT_EQ(up.msg->param_mask, KALVOR_NL_PARAM_LINK);
  EXPECT_EQ(l.ifi_family, AF_UNSPEC);
  EXPECT_EQ(l.ifi_type, kArphrdEther);
  const uint32_t want = kFlagUp | kFlagBroadcast | kFlagRunning | kFlagMulticast | kFlagLowerUp;
  // Only the expected bits are compared, so a further flag set by the kernel does not fail the
  // test.
  EXPECT_EQ(l.ifi_flags & want, want);
  // The header is the first 16 bytes after the netlink header, unchanged.
  EXPECT_EQ(std::memcmp(&l, up.bytes.data() + 16, 16), 0);
  char line[256];
  // Both masks are taken from the decoded header because their exact bits depend on which message
  // brought the carrier. The comparison with the raw bytes above has already shown that the header
  // is right.
  std::snprintf(line, sizeof line, "Metainfo:  Index=%d Family=0 Type=0x1 Change=[0x%x]%s Flags=[0x%x]%s\n", index_,
                l.ifi_change, flag_names(l.ifi_change).c_str(), l.ifi_flags, flag_names(l.ifi_flags).c_str());
  EXPECT_TRUE(fake::contains(sink::android, line)) << fake::android_transcript();
  EXPECT_TRUE(fake::contains(sink::android, "Processing RTM_NEWLINK\n"));

  ASSERT_EQ(run_ip({"link", "set", "kv0", "down"}), 0);
  decoded down = wait_for_link(index_, [](const struct ifinfomsg &f) { return (f.ifi_flags & kFlagUp) == 0; });
  ASSERT_FALSE(down.bytes.empty());
  EXPECT_EQ(down.msg->link_info.ifi_flags & (kFlagUp | kFlagRunning | kFlagLowerUp), 0u);
  // ifi_change marks the bits that changed, so UP must be set here although it is now clear in the
  // flags.
  EXPECT_NE(down.msg->link_info.ifi_change & kFlagUp, 0u);
}

TEST_F(KernelDecodeTest, TunAndBridgeLinksAndTheirDeletion) {
  ASSERT_EQ(run_ip({"tuntap", "add", "dev", "ktun0", "mode", "tun"}), 0);
  const int tun = static_cast<int>(if_nametoindex("ktun0"));
  ASSERT_GT(tun, 0);
  decoded created = wait_for_link(tun, [](const struct ifinfomsg &) { return true; });
  ASSERT_FALSE(created.bytes.empty());
  EXPECT_EQ(created.msg->link_info.ifi_type, kArphrdNone);
  const uint32_t want = kFlagPointToPoint | kFlagNoArp | kFlagMulticast;
  EXPECT_EQ(created.msg->link_info.ifi_flags & want, want);
  // The names follow one another directly because bits 4, 7 and 12 are set and none between them.
  EXPECT_TRUE(fake::contains(sink::android, "POINTOPOINT NOARP MULTICAST "));

  ASSERT_EQ(run_ip({"link", "add", "kbr0", "type", "bridge"}), 0);
  const int br = static_cast<int>(if_nametoindex("kbr0"));
  ASSERT_GT(br, 0);
  decoded bridge = wait_for_link(br, [](const struct ifinfomsg &) { return true; });
  ASSERT_FALSE(bridge.bytes.empty());
  EXPECT_EQ(bridge.msg->link_info.ifi_type, kArphrdEther);

  fake::reset();
  // TearDown() removes only the veth pair, so this test deletes its own links.
  ASSERT_EQ(run_ip({"link", "del", "ktun0"}), 0);
  ASSERT_EQ(run_ip({"link", "del", "kbr0"}), 0);
  decoded gone = wait_for("RTM_DELLINK", [&](const kalvor_nl_decoded_msg &m) {
    // Uses the index saved earlier, since the name no longer resolves once the link is gone.
    return m.type == RTM_DELLINK && m.link_info.ifi_index == tun;
  });
  ASSERT_FALSE(gone.bytes.empty());
  EXPECT_EQ(gone.msg->param_mask, KALVOR_NL_PARAM_LINK);
  EXPECT_TRUE(fake::contains(sink::android, "Processing RTM_DELLINK\n"));
}

TEST_F(KernelDecodeTest, AddressDumpDecodesToWhatWasAdded) {
  ASSERT_EQ(run_ip({"addr", "add", "192.0.2.10/24", "broadcast", "192.0.2.255", "label", "kv0:lab", "dev", "kv0"}), 0);
  ASSERT_EQ(run_ip({"-6", "addr", "add", "2001:db8::10/64", "dev", "kv0", "nodad"}), 0);
  ASSERT_EQ(run_ip({"-6", "addr", "add", "2001:db8::11/64", "dev", "kv0", "nodad"}), 0);

  const std::vector<std::vector<uint8_t>> datagrams = dump(RTM_GETADDR);
  ASSERT_FALSE(datagrams.empty());
  std::vector<kalvor_nl_addr_info> addresses;
  bool multi = false;
  for (const auto &dg : datagrams) {
    // Cleared for each datagram, so the check for the NLMSG_DONE line can't be met by an earlier
    // one.
    fake::reset();
    decoded d = decode(dg);
    const std::vector<raw_msg> msgs = messages_of(dg);
    multi = multi || msgs.size() > 1;
    // The record describes the datagram's last address message.
    const raw_msg *last = nullptr;
    for (const raw_msg &m : msgs) {
      if (m.type == RTM_NEWADDR) {
        // The record of a whole datagram keeps only its last address, so each message is also
        // decoded alone to collect them all.
        auto one = std::make_unique<kalvor_nl_addr_info>();
        kalvor_nl_decode_rtm_addr(m.data, int32_t(m.len), one.get());
        addresses.push_back(*one);
        last = &m;
      }
      if (m.type == NLMSG_DONE) {
        EXPECT_TRUE(fake::contains(sink::android, "Unsupported NetLink message, ignoring type 0x3\n"));
      }
    }
    // A datagram without an address message, such as one that holds only NLMSG_DONE, must leave
    // the record's mask empty.
    if (last == nullptr) {
      EXPECT_EQ(d.msg->param_mask, 0u);
      continue;
    }
    EXPECT_EQ(d.msg->type, unsigned(RTM_NEWADDR));
    EXPECT_EQ(d.msg->param_mask, KALVOR_NL_PARAM_ADDR);
    // The newest entry was decoded from the message that last points to, so both ways of decoding
    // must agree on it.
    const kalvor_nl_addr_info &back = addresses.back();
    EXPECT_EQ(std::memcmp(&d.msg->addr_info.hdr, &back.hdr, sizeof back.hdr), 0);
    EXPECT_EQ(d.msg->addr_info.param_mask, back.param_mask);
    EXPECT_EQ(bytes_of(d.msg->addr_info.addr), bytes_of(back.addr));
  }
  EXPECT_TRUE(multi) << "the dump should pack several messages into a datagram";

  auto find = [&](int family, const char *text) -> const kalvor_nl_addr_info * {
    const std::vector<uint8_t> want = conv_address(family, text);
    for (const auto &a : addresses) {
      // The pointer refers into addresses, which must not grow while a result of find is in use.
      if ((a.param_mask & KALVOR_ADDR_PARAM_ADDRESS) != 0 && bytes_of(a.addr) == want) return &a;
    }
    return nullptr;
  };
  const kalvor_nl_addr_info *v4 = find(AF_INET, "192.0.2.10");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->hdr.ifa_index, unsigned(index_));
  EXPECT_EQ(v4->hdr.ifa_prefixlen, 24);
  EXPECT_STREQ(v4->label, "kv0:lab");
  EXPECT_EQ(bytes_of(v4->bcast_addr), conv_address(AF_INET, "192.0.2.255"));
  EXPECT_EQ(v4->cache_info.valid, kForever);
  for (const char *text : {"2001:db8::10", "2001:db8::11"}) {
    const kalvor_nl_addr_info *v6 = find(AF_INET6, text);
    ASSERT_NE(v6, nullptr) << text;
    EXPECT_EQ(v6->hdr.ifa_index, unsigned(index_));
    EXPECT_EQ(v6->hdr.ifa_prefixlen, 64);
    EXPECT_NE(v6->hdr.ifa_flags & IFA_F_NODAD, 0);
    EXPECT_NE(v6->param_mask & KALVOR_ADDR_PARAM_CACHE_INFO, 0u);
  }
  const kalvor_nl_addr_info *lo = find(AF_INET, "127.0.0.1");
  ASSERT_NE(lo, nullptr) << "run_isolated.sh brings lo up";
  EXPECT_EQ(lo->hdr.ifa_prefixlen, 8);
  EXPECT_EQ(lo->hdr.ifa_scope, RT_SCOPE_HOST);
  EXPECT_STREQ(lo->label, "lo");
}

TEST_F(KernelDecodeTest, LinkDumpDecodesEveryLinkHeader) {
  const std::vector<std::vector<uint8_t>> datagrams = dump(RTM_GETLINK);
  ASSERT_FALSE(datagrams.empty());
  std::vector<int> seen;
  for (const auto &dg : datagrams) {
    decoded d = decode(dg);
    const std::vector<raw_msg> msgs = messages_of(dg);
    const raw_msg *last = nullptr;
    for (const raw_msg &m : msgs) {
      if (m.type == RTM_NEWLINK) {
        last = &m;
        int index;
        // The index lies at 20: the 16-byte netlink header, then 4 bytes of ifinfomsg before
        // ifi_index. It is copied out because the message is only a byte array here.
        std::memcpy(&index, m.data + 20, 4);
        seen.push_back(index);
      }
    }
    if (last == nullptr) continue;
    EXPECT_EQ(d.msg->param_mask, KALVOR_NL_PARAM_LINK);
    // Like the address record, the link record holds the datagram's last link; its 16 header bytes
    // must equal the raw ones.
    EXPECT_EQ(std::memcmp(&d.msg->link_info, last->data + 16, 16), 0);
  }
  // Only these three are required, so other links in the namespace do no harm.
  for (const char *name : {"lo", "kv0", "kv1"}) {
    const int index = static_cast<int>(if_nametoindex(name));
    EXPECT_NE(std::find(seen.begin(), seen.end(), index), seen.end()) << name;
  }
}

}  // namespace
