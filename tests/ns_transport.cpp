// SPDX-License-Identifier: Apache-2.0
// The netlink transport on real sockets: opening and binding, message
// buffers, the datagram that a send puts on the wire, its addressing and
// sequence numbers, and receiving one datagram with its failure cases.
//
// A process binds one socket per protocol with its own pid, so every sender
// is a forked child. This process never sends, which keeps each child's
// nl_seqno at its load-time value of 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_netlink.h"
#include "test_util.h"

using fake::sink;

namespace {

// Clears bit 31 of a process id. A positive pid passes through unchanged, so 4242 stays 4242.
constexpr uint32_t kPortMask = 0x7fffffffu;

// The answer depends on where getpid() is called: tests that send to this process work out the
// port before they fork, because the same call in a child names the child.
uint32_t port_of(pid_t pid) { return static_cast<uint32_t>(pid) & kPortMask; }

// Runs body in a forked child and returns its exit status (or 128 + signal).
int in_child(const std::function<int()> &body) {
  // The child gets a copy of any buffered stdio text. Flushing first keeps that text from being
  // printed twice, for example when a child calls in_child again and flushes its own copy.
  std::fflush(nullptr);
  const pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test process, so the child
  // ends without running the parent's cleanup. Only the low 8 bits of the result reach the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  // The test for a failed fork comes first, because waitpid(-1) would wait for any child. The -1
  // cannot be confused with an exit status, which is 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by SIGSEGV (11) gives 139, so a crash also fails a comparison with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A failed check inside a child: reported on stderr, and the line as exit status.
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      return 1 + __LINE__ % 250;                                                    \
    }                                                                               \
  } while (0)

bool readable(int fd, int timeout_ms) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The bytes include the 16-byte netlink header, so the payload starts at index 16. The address is
// the one the kernel reports, which lets tests compare it with the port written in the header.
struct datagram {
  std::vector<uint8_t> bytes;
  struct sockaddr_nl from {};
};

// One datagram as the kernel delivers it, without the library.
bool recv_raw(int fd, datagram &out, int timeout_ms = 10000) {
  // Waiting here and then receiving with MSG_DONTWAIT bounds the call by the timeout: a datagram
  // that never comes fails the test instead of hanging it.
  if (!readable(fd, timeout_ms)) return false;
  // The room is far above the 2048 bytes of the largest message the library sends, so the size set
  // after the receive is the true wire size and not a cut one.
  out.bytes.assign(65536, 0);
  socklen_t from_len = sizeof out.from;
  const ssize_t n = recvfrom(fd, out.bytes.data(), out.bytes.size(), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&out.from), &from_len);
  if (n < 0) return false;
  out.bytes.resize(static_cast<size_t>(n));
  return true;
}

// Copies the header out of the byte vector instead of casting into it. A datagram shorter than 16
// bytes gives an all-zero header rather than a read past its end.
struct nlmsghdr header_of(const datagram &d) {
  struct nlmsghdr hdr {};
  if (d.bytes.size() >= sizeof hdr) std::memcpy(&hdr, d.bytes.data(), sizeof hdr);
  return hdr;
}

// Byte i is seed + 7i modulo 256, so pattern(5, 1) is 1, 8, 15, 22, 29. Neighbouring bytes differ,
// which makes a shifted copy visible, and another seed tells one message from the next.
std::vector<uint8_t> pattern(size_t len, uint8_t seed) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// A raw netlink socket bound to the given port (0: the kernel picks one).
int raw_socket(uint32_t port, uint32_t groups = 0) {
  // Made without the library, so a test can choose its port or send bytes that the library would
  // refuse. The caller closes the descriptor; -1 means that socket or bind failed.
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return -1;
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port;
  addr.nl_groups = groups;
  if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string sys_text(const char *text, int err) {
  return std::string(text) + " (" + std::to_string(err) + ")" + std::strerror(err);
}

// An empty range counts as zero, so a message without padding passes the padding check.
bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// ---- Opening a socket --------------------------------------------------------

// On both protocols of the event group. Some kernels take the bind of the
// generic group and join nothing (no kernel family owns it): the call still
// succeeds, since the socket sends and takes unicasts, and says so.
TEST(NlOpenSock, BindsToTheProcessAndItsGroups) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const bool generic_granted = testutil::generic_event_group_granted();
  for (const int protocol : {NETLINK_GENERIC, NETLINK_USERSOCK}) {
    SCOPED_TRACE(protocol);
    const bool granted = protocol != NETLINK_GENERIC || generic_granted;
    const uint32_t joined = granted ? KALVOR_NL_EVENT_GROUPS : 0;
    const std::vector<std::string> refusal =
        granted ? std::vector<std::string>{} : std::vector<std::string>{testutil::event_group_refused_line(protocol)};
    fake::reset();
    kalvor_nl_sk_info sk;
    std::memset(&sk, 0xa5, sizeof sk);
    ASSERT_EQ(kalvor_nl_open_sock(&sk, static_cast<uint32_t>(protocol), KALVOR_NL_EVENT_GROUPS), 0);
    EXPECT_GE(sk.fd, 0);
    EXPECT_EQ(sk.local_addr.nl_family, AF_NETLINK);
    EXPECT_EQ(sk.local_addr.nl_pad, 0);
    EXPECT_EQ(sk.local_addr.nl_pid, port_of(getpid()));
    EXPECT_EQ(sk.local_addr.nl_groups, KALVOR_NL_EVENT_GROUPS) << "the mask asked for, whatever was joined";
    EXPECT_TRUE(all_zero(&sk.peer_addr, sizeof sk.peer_addr));
    EXPECT_NE(fcntl(sk.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fake::texts(sink::android), refusal);

    // The kernel agrees: a raw netlink socket of the protocol, bound to us and what it joined.
    struct sockaddr_nl bound {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(sk.fd, reinterpret_cast<struct sockaddr *>(&bound), &len), 0);
    EXPECT_EQ(bound.nl_pid, port_of(getpid()));
    EXPECT_EQ(bound.nl_groups, joined);
    int value = 0;
    socklen_t value_len = sizeof value;
    ASSERT_EQ(getsockopt(sk.fd, SOL_SOCKET, SO_PROTOCOL, &value, &value_len), 0);
    EXPECT_EQ(value, protocol);
    ASSERT_EQ(getsockopt(sk.fd, SOL_SOCKET, SO_TYPE, &value, &value_len), 0);
    EXPECT_EQ(value, SOCK_RAW);

    // A second socket of the same protocol finds our port taken: it binds to a
    // port the kernel picks, says so with both numbers, and records that port.
    fake::reset();
    kalvor_nl_sk_info second;
    std::memset(&second, 0, sizeof second);
    EXPECT_EQ(kalvor_nl_open_sock(&second, static_cast<uint32_t>(protocol), KALVOR_NL_EVENT_GROUPS), 0);
    EXPECT_GE(second.fd, 0);
    EXPECT_NE(second.fd, sk.fd);
    struct sockaddr_nl second_bound {};
    len = sizeof second_bound;
    ASSERT_EQ(getsockname(second.fd, reinterpret_cast<struct sockaddr *>(&second_bound), &len), 0);
    EXPECT_NE(second_bound.nl_pid, port_of(getpid()));
    EXPECT_EQ(second.local_addr.nl_pid, second_bound.nl_pid);
    EXPECT_EQ(second_bound.nl_groups, joined);
    std::vector<std::string> expected{"nl_open_sock: port " + std::to_string(port_of(getpid())) +
                                      " is in use, bound port " + std::to_string(second_bound.nl_pid) + " instead\n"};
    expected.insert(expected.end(), refusal.begin(), refusal.end());
    EXPECT_EQ(fake::texts(sink::android), expected);
    for (const auto &r : fake::records()) {
      if (r.where == sink::android) {
        EXPECT_EQ(r.priority, ANDROID_LOG_ERROR) << r.text;
      }
    }
    close(second.fd);

    // Another protocol is a separate port space.
    kalvor_nl_sk_info route;
    ASSERT_EQ(kalvor_nl_open_sock(&route, NETLINK_ROUTE, 0), 0);
    close(route.fd);
    close(sk.fd);
  }
}

TEST(NlOpenSock, SocketFailureLeavesTheAddresses) {
  fake::reset();
  kalvor_nl_sk_info sk;
  // A known filler and a copy of it show whether the failing call writes to either address. Only
  // the descriptor may change, to -1.
  std::memset(&sk, 0x5a, sizeof sk);
  kalvor_nl_sk_info before = sk;
  // Counted before the call, so a descriptor left open on the failure path would show as a
  // difference at the end.
  const int fds = testutil::open_fd_count();
  EXPECT_EQ(kalvor_nl_open_sock(&sk, 4096, 0), -1);  // no such netlink protocol
  EXPECT_EQ(sk.fd, -1);
  EXPECT_EQ(std::memcmp(&sk.local_addr, &before.local_addr, sizeof sk.local_addr), 0);
  EXPECT_EQ(std::memcmp(&sk.peer_addr, &before.peer_addr, sizeof sk.peer_addr), 0);
  EXPECT_EQ(fake::count(sink::android, sys_text("nl_open_sock: socket failed:", EPROTONOSUPPORT)), 1)
      << fake::android_transcript();
  EXPECT_EQ(testutil::open_fd_count(), fds);
}

TEST(NlOpenSockDeath, NullRecordIsAnAssertion) {
  // The threadsafe style runs the test binary afresh for the dying statement instead of continuing
  // straight after a fork. The pattern fixes the file and the condition but leaves the line number
  // open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(kalvor_nl_open_sock(nullptr, NETLINK_GENERIC, 0),
               "src/kalvor_netlink\\.cpp, [0-9]+: assertion \\(a\\) failed!");
}

// ---- Message buffers --------------------------------------------------------

TEST(NlAllocMsg, FreshBufferLayout) {
  fake::reset();
  // The sizes run from nothing to the 2048-byte limit. Size 0 must still give a complete message
  // with a base pointer that is not null.
  for (uint32_t size : {0u, 1u, 16u, 1000u, 2048u}) {
    SCOPED_TRACE(size);
    kalvor_nl_msg_buf *msg = kalvor_nl_alloc_msg(size);
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(msg->msg_name, nullptr);
    // Twelve is the size of sockaddr_nl: two 16-bit fields and two 32-bit ones.
    EXPECT_EQ(msg->msg_namelen, 12u);
    const auto *addr = static_cast<const struct sockaddr_nl *>(msg->msg_name);
    EXPECT_EQ(addr->nl_family, AF_NETLINK);
    EXPECT_EQ(addr->nl_pad, 0);
    EXPECT_EQ(addr->nl_pid, 0u);
    EXPECT_EQ(addr->nl_groups, 0u);
    ASSERT_NE(msg->msg_iov, nullptr);
    EXPECT_EQ(msg->msg_iovlen, 1u);
    EXPECT_NE(msg->msg_iov[0].iov_base, nullptr);
    EXPECT_EQ(msg->msg_iov[0].iov_len, size);
    EXPECT_EQ(msg->msg_control, nullptr);
    EXPECT_EQ(msg->msg_controllen, 0u);
    EXPECT_EQ(msg->msg_flags, 0);
    if (size > 0) std::memset(msg->msg_iov[0].iov_base, 0xee, size);  // the whole buffer is ours (asan)
    kalvor_nl_release_msg(msg);
  }
  EXPECT_TRUE(fake::records().empty());
}

TEST(NlAllocMsg, RefusesMoreThan2048BytesSilently) {
  fake::reset();
  // 2049 is the first size over the limit, and 0xffffffff would expose a size calculation that
  // wraps round to a small number.
  for (uint32_t size : {2049u, 4096u, 0xffffffffu}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(kalvor_nl_alloc_msg(size), nullptr);
  }
  EXPECT_TRUE(fake::records().empty()) << fake::android_transcript();
}

TEST(NlReleaseMsg, NullAndPartlyEmptyBuffers) {
  kalvor_nl_release_msg(nullptr);

  // Base already taken away: the rest is released without touching it.
  kalvor_nl_msg_buf *msg = kalvor_nl_alloc_msg(64);
  ASSERT_NE(msg, nullptr);
  // Freeing the parts one by one relies on each being its own malloc block. The pointer is cleared
  // afterwards so that the release does not free it again.
  std::free(msg->msg_iov[0].iov_base);
  msg->msg_iov[0].iov_base = nullptr;
  kalvor_nl_release_msg(msg);

  // No vector and no address at all.
  msg = kalvor_nl_alloc_msg(8);
  ASSERT_NE(msg, nullptr);
  // The base goes first because it is reached through the vector, which the next line frees.
  std::free(msg->msg_iov[0].iov_base);
  std::free(msg->msg_iov);
  std::free(msg->msg_name);
  msg->msg_iov = nullptr;
  msg->msg_name = nullptr;
  kalvor_nl_release_msg(msg);
  // Leaks or double frees show up under asan.
}

// ---- Sending ------------------------------------------------------------------

// A receiving socket of this process on the event group; senders are children.
class NlTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    // A forked child inherits this counter, so a zero here is what lets the tests expect a child's
    // first message to carry number 1.
    ASSERT_EQ(nl_seqno, 0u) << "this process must never send";
    ASSERT_EQ(kalvor_nl_open_sock(&rx_, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS), 0);
  }
  void TearDown() override {
    // A skipped test never opened rx_, whose descriptor is still the initial 0; going on would
    // close standard input.
    if (IsSkipped()) return;
    if (rx_.fd >= 0) close(rx_.fd);
    EXPECT_EQ(nl_seqno, 0u) << "this process must never send";
  }
  // Tests keep this in a variable before forking and capture it, because a child calling it would
  // get its own port instead of the receiver's.
  uint32_t my_port() const { return port_of(getpid()); }

  kalvor_nl_sk_info rx_{};
};

// The wire size is the 16-byte header plus the length rounded up to a multiple of 4: five bytes
// give 16 + 8 = 24, and 2032 give 2048.
struct size_case {
  const char *name;
  bool null_payload;
  uint16_t len;
  uint32_t wire;  // bytes on the wire, header and padding included
};

constexpr size_case kSizeCases[] = {
    {"five bytes", false, 5, 24},          {"empty payload", false, 0, 16},
    {"null payload", true, 0, 16},         {"null payload with a length", true, 6, 24},
    {"one byte of padding", false, 7, 24}, {"no padding", false, 8, 24},
    {"largest", false, 2032, 2048},
};

TEST_F(NlTransport, DatagramSizesHeaderAndPadding) {
  const uint32_t dst = my_port();
  ASSERT_EQ(in_child([&] {
              // Drops the log records copied from the parent, so the counts below cover this
              // child's messages only.
              fake::reset();
              kalvor_nl_sk_info tx;
              CHILD_CHECK(kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) == 0);
              uint8_t seed = 1;
              for (const auto &c : kSizeCases) {
                const std::vector<uint8_t> payload = pattern(c.len, seed++);
                CHILD_CHECK(kalvor_nl_send_msg(tx.fd, dst, c.null_payload ? nullptr : payload.data(), c.len) == 0);
              }
              // One medium-level line per message, with the bytes handed to the kernel.
              CHILD_CHECK(fake::count(sink::android, "Generated nl msg, sendmsg returned 2048\n") == 1);
              CHILD_CHECK(fake::count(sink::android, "Generated nl msg, sendmsg returned 16\n") == 2);
              for (const auto &r : fake::records()) {
                if (r.where == sink::android && r.text.rfind("Generated nl msg", 0) == 0) CHILD_CHECK(r.priority == 4);
              }
              return 0;
            }),
            0);

  // Starts from the child's seed and steps it once for each case, null payloads included, so both
  // sides build the same bytes.
  uint8_t seed = 1;
  uint32_t seq = 1;
  for (const auto &c : kSizeCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload = pattern(c.len, seed++);
    datagram d;
    // The sender has already exited; its datagrams wait in the queue of rx_, which does not depend
    // on the sender's socket.
    ASSERT_TRUE(recv_raw(rx_.fd, d));
    ASSERT_EQ(d.bytes.size(), c.wire);
    const struct nlmsghdr hdr = header_of(d);
    EXPECT_EQ(hdr.nlmsg_len, c.wire);
    EXPECT_EQ(hdr.nlmsg_type, KALVOR_NL_EVENT);
    EXPECT_EQ(hdr.nlmsg_flags, 0);
    EXPECT_EQ(hdr.nlmsg_seq, seq++);
    EXPECT_EQ(hdr.nlmsg_pid, d.from.nl_pid) << "the header names the sender's port";
    const uint8_t *body = d.bytes.data() + 16;
    // A null payload copies nothing even when it has a length. For length 6 the whole 8-byte body
    // after the header must therefore be zero.
    const size_t copied = c.null_payload ? 0 : c.len;
    if (copied > 0) {
      EXPECT_EQ(std::memcmp(body, payload.data(), copied), 0);
    }
    // Padding, and the bytes of a null payload, never carry old heap contents.
    EXPECT_TRUE(all_zero(body + copied, c.wire - 16 - copied)) << testutil::hex(d.bytes.data(), d.bytes.size());
  }
  // Nothing is left over, so each send made exactly one datagram.
  EXPECT_FALSE(readable(rx_.fd, 0));
}

TEST_F(NlTransport, SequenceNumbersStartAtOneAndAreSharedBySockets) {
  const uint32_t dst = my_port();
  ASSERT_EQ(in_child([&] {
              CHILD_CHECK(nl_seqno == 0);
              kalvor_nl_sk_info bound;
              // Opened before the raw socket, because the kernel's automatic choice would
              // otherwise take the process id as its port. The first message's source port can
              // then stand for the process id below.
              CHILD_CHECK(kalvor_nl_open_sock(&bound, NETLINK_GENERIC, 0) == 0);
              const int any_port = raw_socket(0);
              CHILD_CHECK(any_port >= 0);
              CHILD_CHECK(kalvor_nl_send_msg(bound.fd, dst, "a", 1) == 0);
              CHILD_CHECK(kalvor_nl_send_msg(any_port, dst, "b", 1) == 0);
              CHILD_CHECK(nl_seqno == 2);
              // The counter wraps modulo 2^32.
              nl_seqno = 0xffffffffu;
              CHILD_CHECK(kalvor_nl_send_msg(bound.fd, dst, "c", 1) == 0);
              CHILD_CHECK(kalvor_nl_send_msg(bound.fd, dst, "d", 1) == 0);
              return 0;
            }),
            0);
  const uint32_t expected[] = {1, 2, 0, 1};
  const char payload[] = {'a', 'b', 'c', 'd'};
  uint32_t first_sender = 0;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    datagram d;
    ASSERT_TRUE(recv_raw(rx_.fd, d));
    // One payload byte makes 17, padded to 20.
    ASSERT_EQ(d.bytes.size(), 20u);
    EXPECT_EQ(header_of(d).nlmsg_seq, expected[i]);
    EXPECT_EQ(static_cast<char>(d.bytes[16]), payload[i]);
    // Later messages are compared with this value and not with their own source port, since "b"
    // leaves from a socket with another port.
    if (i == 0) first_sender = d.from.nl_pid;
    // The header carries the process id whichever socket sent it.
    EXPECT_EQ(header_of(d).nlmsg_pid, first_sender);
  }
  // Without this, headers and source ports that were all zero would agree with each other and
  // pass.
  EXPECT_NE(first_sender, 0u);
}

// The header's port id is the sending process's pid even in a child forked
// after its parent has sent (the library keeps the port id between sends).
// This process never sends: a child sends, then forks one that sends; each
// puts its own port id in the payload.
TEST_F(NlTransport, AForkedChildSendsItsOwnPid) {
  const uint32_t dst = my_port();
  ASSERT_EQ(in_child([&] {
              // The grandchild inherits this same socket, so the kernel reports one source port
              // for both messages. Only the header and the payload can tell the two processes
              // apart.
              const int tx = raw_socket(0);
              CHILD_CHECK(tx >= 0);
              const uint32_t own = port_of(getpid());
              CHILD_CHECK(kalvor_nl_send_msg(tx, dst, &own, sizeof own) == 0);
              // Forks only after the send above, when the library may already hold the child's
              // port id. Returning the inner status passes a failed check in the grandchild up to
              // the test.
              return in_child([&] {
                const uint32_t grandchild = port_of(getpid());
                CHILD_CHECK(kalvor_nl_send_msg(tx, dst, &grandchild, sizeof grandchild) == 0);
                return 0;
              });
            }),
            0);
  uint32_t ports[2] = {};
  for (uint32_t &port : ports) {
    datagram d;
    ASSERT_TRUE(recv_raw(rx_.fd, d));
    ASSERT_EQ(d.bytes.size(), 20u);
    std::memcpy(&port, d.bytes.data() + 16, sizeof port);
    EXPECT_EQ(header_of(d).nlmsg_pid, port);
  }
  // Shows that two different processes sent, so the header checks did not match one id twice.
  EXPECT_NE(ports[0], ports[1]);
}

TEST_F(NlTransport, ConcurrentSendersNeverShareASequenceNumber) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  const uint32_t dst = my_port();
  std::fflush(nullptr);
  // in_child would not do here: it waits for the exit before anything is read, and a sender
  // blocked on a full queue would never exit.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kalvor_nl_sk_info tx;
    if (kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) != 0) _exit(2);
    util_log_mask = 0;
    std::vector<std::thread> threads;
    // The threads share one socket and one counter of failures. The child reports through its exit
    // status, because gtest failures recorded in it would not reach the parent.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          if (kalvor_nl_send_msg(tx.fd, dst, "x", 1) != 0) ++failures;
        }
      });
    }
    for (auto &t : threads) t.join();
    _exit(failures == 0 ? 0 : 3);
  }
  // Unicast sends block while our queue is full, so nothing is lost.
  std::set<uint32_t> seen;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    datagram d;
    // A gap of ten seconds ends the loop; the size check below then reports the shortage, without
    // a new wait for each missing message.
    if (!recv_raw(rx_.fd, d)) break;
    EXPECT_TRUE(seen.insert(header_of(d).nlmsg_seq).second) << "duplicate " << header_of(d).nlmsg_seq;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  // 800 distinct numbers with 1 as the smallest and 800 as the largest leave no room for a gap, so
  // each number from 1 to 800 was used once.
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), static_cast<uint32_t>(kThreads * kPerThread));
}

// The multicast goes to the generic group and, for kernels that refuse that
// group, to the NETLINK_USERSOCK one; a unicast goes to its port alone.
// The library's own NETLINK_USERSOCK socket, which carries the copy of each
// multicast, keeps off the port a client of this process binds there: the
// process id.
TEST_F(NlTransport, TheUsersockCopyLeavesThisProcessPortFree) {
  ASSERT_EQ(in_child([&] {
              kalvor_nl_sk_info tx;
              CHILD_CHECK(kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) == 0);
              close(tx.fd);  // the generic socket holds the process id on its own protocol only
              CHILD_CHECK(kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) == 0);
              CHILD_CHECK(kalvor_nl_send_msg(tx.fd, 0, "multi", 5) == 0);
              kalvor_nl_sk_info rx;
              CHILD_CHECK(kalvor_nl_open_sock(&rx, NETLINK_USERSOCK, KALVOR_NL_EVENT_GROUPS) == 0);
              CHILD_CHECK(rx.local_addr.nl_pid == (static_cast<uint32_t>(getpid()) & 0x7fffffffu));
              sockaddr_nl bound{};
              socklen_t len = sizeof bound;
              CHILD_CHECK(getsockname(rx.fd, reinterpret_cast<sockaddr *>(&bound), &len) == 0);
              CHILD_CHECK(bound.nl_pid == rx.local_addr.nl_pid);
              return 0;
            }),
            0);
}

TEST_F(NlTransport, PortZeroMulticastsOtherPortsUnicast) {
  const int port123 = raw_socket(123);
  ASSERT_GE(port123, 0);
  kalvor_nl_sk_info usersock{};
  ASSERT_EQ(kalvor_nl_open_sock(&usersock, NETLINK_USERSOCK, KALVOR_NL_EVENT_GROUPS), 0);
  ASSERT_EQ(in_child([&] {
              kalvor_nl_sk_info tx;
              CHILD_CHECK(kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) == 0);
              CHILD_CHECK(kalvor_nl_send_msg(tx.fd, 0, "multi", 5) == 0);
              CHILD_CHECK(kalvor_nl_send_msg(tx.fd, 123, "uni", 3) == 0);
              return 0;
            }),
            0);
  // Each event-group socket gets the multicast only, marked with the group
  // mask; where the kernel refused the generic group, nothing reaches it.
  const struct {
    const char *name;
    int fd;
    bool member;
  } groups[] = {{"NETLINK_GENERIC", rx_.fd, testutil::generic_event_group_granted()},
                {"NETLINK_USERSOCK", usersock.fd, true}};
  datagram d;
  for (const auto &g : groups) {
    SCOPED_TRACE(g.name);
    if (g.member) {
      ASSERT_TRUE(recv_raw(g.fd, d));
      EXPECT_EQ(d.from.nl_groups, KALVOR_NL_EVENT_GROUPS);
      EXPECT_NE(d.from.nl_pid, 0u);
      ASSERT_EQ(d.bytes.size(), 24u);
      EXPECT_EQ(std::memcmp(d.bytes.data() + 16, "multi", 5), 0);
    }
    EXPECT_FALSE(readable(g.fd, 50));
  }
  close(usersock.fd);
  // Port 123 gets the unicast only, with no group.
  ASSERT_TRUE(recv_raw(port123, d));
  EXPECT_EQ(d.from.nl_groups, 0u);
  ASSERT_EQ(d.bytes.size(), 20u);
  EXPECT_EQ(std::memcmp(d.bytes.data() + 16, "uni", 3), 0);
  EXPECT_FALSE(readable(port123, 0));
  close(port123);
}

TEST_F(NlTransport, PayloadAbove2032BytesIsRefusedBeforeCounting) {
  const std::vector<uint8_t> big(65535, 0x11);
  // 16 + 2033 is 2049, one byte over the buffer limit, and 65535 is the largest length the
  // parameter can hold. One buffer of 65535 bytes backs both.
  for (uint16_t len : {uint16_t{2033}, uint16_t{65535}}) {
    SCOPED_TRACE(len);
    fake::reset();
    // The one place where this process itself calls the send function. The refusal comes before
    // the counter is raised, which the check for zero after the loop confirms.
    EXPECT_EQ(kalvor_nl_send_msg(rx_.fd, my_port(), big.data(), len), -1);
    EXPECT_EQ(fake::count(sink::android, "failed on kalvor_nl_alloc_msg\n"), 1) << fake::android_transcript();
  }
  EXPECT_EQ(nl_seqno, 0u);
  EXPECT_FALSE(readable(rx_.fd, 50)) << "nothing may be sent";
}

TEST_F(NlTransport, SendmsgFailureIsReported) {
  // This call gets as far as sendmsg, so it runs in a child, where whatever it does to the counter
  // cannot disturb later tests.
  ASSERT_EQ(in_child([] {
              fake::reset();
              CHILD_CHECK(kalvor_nl_send_msg(-1, 0, "x", 1) == -1);
              CHILD_CHECK(fake::count(sink::android, sys_text("Writing nl_msg, sendmsg failed:", EBADF)) == 1);
              CHILD_CHECK(!fake::contains(sink::android, "Generated nl msg"));
              return 0;
            }),
            0);
}

// ---- Receiving -----------------------------------------------------------------

TEST_F(NlTransport, ReceivesOneWholeDatagramOf2048Bytes) {
  const uint32_t dst = my_port();
  pid_t sender = 0;
  const std::vector<uint8_t> payload = pattern(2032, 3);
  std::fflush(nullptr);
  sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    kalvor_nl_sk_info tx;
    if (kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) != 0) _exit(2);
    _exit(kalvor_nl_send_msg(tx.fd, dst, payload.data(), 2032) == 0 && kalvor_nl_send_msg(tx.fd, dst, "z", 1) == 0 ? 0
                                                                                                                   : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(sender, &status, 0), sender);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(readable(rx_.fd, 10000));
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kalvor_nl_recv_msg(rx_.fd, &msg, &len), 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(len, 2048u);
  const auto *bytes = static_cast<const uint8_t *>(msg->msg_iov[0].iov_base);
  struct nlmsghdr hdr;
  std::memcpy(&hdr, bytes, sizeof hdr);
  EXPECT_EQ(hdr.nlmsg_len, 2048u);
  EXPECT_EQ(hdr.nlmsg_seq, 1u);
  EXPECT_EQ(std::memcmp(bytes + 16, payload.data(), payload.size()), 0);
  const auto *from = static_cast<const struct sockaddr_nl *>(msg->msg_name);
  EXPECT_EQ(from->nl_family, AF_NETLINK);
  EXPECT_EQ(from->nl_pid, port_of(sender));
  EXPECT_EQ(msg->msg_namelen, 12u);
  EXPECT_EQ(fake::count(sink::android, "Received nl msg, recvmsg returned 2048\n"), 1);
  kalvor_nl_release_msg(msg);

  // One call reads one datagram: the next one is still there.
  ASSERT_TRUE(readable(rx_.fd, 1000));
  ASSERT_EQ(kalvor_nl_recv_msg(rx_.fd, &msg, &len), 0);
  EXPECT_EQ(len, 20u);
  kalvor_nl_release_msg(msg);
}

TEST_F(NlTransport, LongerDatagramIsTruncatedAndDropped) {
  const uint32_t dst = my_port();
  ASSERT_EQ(in_child([&] {
              const int fd = raw_socket(0);
              CHILD_CHECK(fd >= 0);
              struct sockaddr_nl to {};
              to.nl_family = AF_NETLINK;
              to.nl_pid = dst;
              // 2049 is the shortest datagram that does not fit the receive buffer. The 24-byte
              // one at the end shows that the socket still works after two truncations.
              for (size_t size : {size_t{2049}, size_t{3000}, size_t{24}}) {
                std::vector<uint8_t> bytes = pattern(size, 9);
                const uint32_t hdr_len = static_cast<uint32_t>(size);
                // The first four bytes of a netlink header are its length, set here to the real
                // size; the rest of the header is pattern bytes.
                std::memcpy(bytes.data(), &hdr_len, sizeof hdr_len);
                CHILD_CHECK(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr *>(&to),
                                   sizeof to) == static_cast<ssize_t>(size));
              }
              return 0;
            }),
            0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(readable(rx_.fd, 10000));
    auto *msg = reinterpret_cast<kalvor_nl_msg_buf *>(0x1);  // whatever the caller held before
    // Starting from 77 shows that the failing call itself resets the length. With a null message
    // there is nothing for the caller to release.
    uint32_t len = 77;
    EXPECT_EQ(kalvor_nl_recv_msg(rx_.fd, &msg, &len), -1);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(len, 0u);
  }
  EXPECT_EQ(fake::count(sink::android, "Rcvd msg truncated!\n"), 2) << fake::android_transcript();
  // The rest of each long datagram is gone; the short one after them arrives whole.
  ASSERT_TRUE(readable(rx_.fd, 1000));
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kalvor_nl_recv_msg(rx_.fd, &msg, &len), 0);
  EXPECT_EQ(len, 24u);
  kalvor_nl_release_msg(msg);
  EXPECT_FALSE(readable(rx_.fd, 0));
}

// Failures that a netlink socket does not produce, on other descriptors.
TEST(NlRecvMsg, FailuresResetTheOutputs) {
  int unix_pair[2];
  // The sockets of this pair have no name, so a datagram from one carries no sender address and
  // the name length cannot be that of a sockaddr_nl.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, unix_pair), 0);
  int closed_pipe[2];
  ASSERT_EQ(pipe(closed_pipe), 0);
  // The last case needs these numbers to stay closed, so nothing may open a descriptor before it
  // runs, or the number could be in use again.
  close(closed_pipe[0]);
  close(closed_pipe[1]);

  struct failure_case {
    const char *name;
    // Returns void because ASSERT_EQ can only be used in functions that do.
    std::function<void()> prepare;
    int fd;
    // For the empty datagram this is only the fixed start of the line: recvmsg returns 0 there
    // without setting errno, so the number and text that follow are not predictable.
    std::string message;
  };
  const failure_case cases[] = {
      {"sender address is not a netlink address", [&] { ASSERT_EQ(send(unix_pair[1], "hello", 5, 0), 5); },
       unix_pair[0], "rcvd msg with namelen != sizeof sockaddr_nl\n"},
      {"empty datagram", [&] { ASSERT_EQ(send(unix_pair[1], "", 0, 0), 0); }, unix_pair[0],
       "Received nl_msg, recvmsg failed:"},
      {"bad descriptor", [] {}, -1, sys_text("Received nl_msg, recvmsg failed:", EBADF)},
      {"closed descriptor", [] {}, closed_pipe[0], sys_text("Received nl_msg, recvmsg failed:", EBADF)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    // Runs just before the receive, so each datagram is queued for its own case and the two cases
    // that share a descriptor do not mix.
    c.prepare();
    auto *msg = reinterpret_cast<kalvor_nl_msg_buf *>(0x1);
    uint32_t len = 1234;
    EXPECT_EQ(kalvor_nl_recv_msg(c.fd, &msg, &len), -1);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(fake::count(sink::android, c.message), 1) << fake::android_transcript();
    EXPECT_FALSE(fake::contains(sink::android, "Received nl msg, recvmsg returned"));
  }
  close(unix_pair[0]);
  close(unix_pair[1]);
}

TEST(NlRecvMsgDeath, NullOutPointersAreAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  // Each call leaves out one pointer and passes the other, so each assertion is reached by itself.
  // The descriptor of -1 gives the call nothing to read.
  EXPECT_DEATH(kalvor_nl_recv_msg(-1, nullptr, &len), "src/kalvor_netlink\\.cpp, [0-9]+: assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_recv_msg(-1, &msg, nullptr), "src/kalvor_netlink\\.cpp, [0-9]+: assertion \\(a\\) failed!");
}

}  // namespace
