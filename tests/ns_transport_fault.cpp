// SPDX-License-Identifier: Apache-2.0
// Failures of the netlink transport that only memory and the kernel can
// cause, black-box through the interposers: the allocations of the send and
// receive buffers, sendmsg, recvmsg and the listener's select. Each failure
// gets its message and its result; the listener survives every failure of
// a receive and serves the datagram that is still queued.
//
// Datagrams are sent with a bare sendto from sockets bound to port 0, which
// neither allocates nor goes through an interposed call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "fault_inject.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

using bytes = std::vector<uint8_t>;

// ---- Sockets and datagrams --------------------------------------------------------------

// A netlink socket of the event protocol (or another) bound to a port the kernel picks.
int raw_socket(int protocol = NETLINK_GENERIC) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << std::strerror(errno);
  return fd;
}

uint32_t port_of(int fd) {
  sockaddr_nl addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  return addr.nl_pid;
}

struct socket_fd {
  int fd;
  explicit socket_fd(int f) : fd(f) {}
  ~socket_fd() { close(fd); }
};

// A daemon event message of the given event and link, as it travels.
bytes event_datagram(uint32_t event, uint32_t link) {
  kalvor_nl_event_info ev{};
  ev.event = event;
  ev.link = link;
  ev.param_mask = KALVOR_EVT_PARAM_LINK;
  bytes out = testutil::event_datagram(ev);
  EXPECT_FALSE(out.empty());
  return out;
}

// Unicast to a port, or multicast to the event group of fd's protocol with port 0.
void send_datagram(int fd, const bytes &dg, uint32_t port) {
  if (port == 0) {
    ASSERT_TRUE(testutil::multicast_to_event_group(fd, dg.data(), dg.size())) << std::strerror(errno);
    return;
  }
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  ASSERT_EQ(sendto(fd, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(dg.size()))
      << std::strerror(errno);
}

bool nothing_queued(int fd) {
  uint8_t buf[64];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// ---- Log lines ----------------------------------------------------------------------------

using fake::android_lines;
using fake::line;

std::vector<line> error_lines() {
  std::vector<line> out;
  for (const auto &l : android_lines()) {
    if (l.priority == ANDROID_LOG_ERROR) out.push_back(l);
  }
  return out;
}

// The system-error form as the Android log shows it.
std::string sys_text(const char *text, int err) {
  return std::string(text) + " (" + std::to_string(err) + ")" + std::strerror(err);
}

std::string overrun_line(int fd, uint32_t count) {
  return "Receive buffer overrun on fd " + std::to_string(fd) + ", " + std::to_string(count) +
         " overruns so far: datagrams were lost (0 dropped on this socket)\n";
}

// The count of the overrun lines so far in this process, from the last one
// logged; 0 when there is none.
uint32_t last_overrun_count() {
  uint32_t count = 0;
  for (const auto &text : fake::texts(sink::android)) {
    const auto at = text.find(", ");
    if (text.rfind("Receive buffer overrun on fd ", 0) == 0 && at != std::string::npos) {
      count = static_cast<uint32_t>(std::strtoul(text.c_str() + at + 2, nullptr, 10));
    }
  }
  return count;
}

// Android-log texts logged after the first `from` records. While a
// listener runs the records are not reset: that writes the log mask, which
// the listener thread reads.
std::vector<std::string> texts_since(size_t from) {
  std::vector<std::string> out;
  const auto all = fake::records();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].where == sink::android) out.push_back(all[i].text);
  }
  return out;
}

int count_since(size_t from, const std::string &part) {
  int n = 0;
  for (const auto &text : texts_since(from)) n += text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::string transcript_since(size_t from) {
  std::string out;
  for (const auto &text : texts_since(from)) out += text + "\n";
  return out;
}

bool wait_for(const std::function<bool()> &done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The log line of a failed allocation of n bytes. The header sizes differ
// between 32- and 64-bit ABIs (56 and 28 for msghdr, 16 and 8 for iovec).
static_assert(sizeof(struct msghdr) == (sizeof(void *) == 8 ? 56 : 28));
static_assert(sizeof(struct iovec) == 2 * sizeof(void *));
std::string alloc_failed(const char *what, size_t n) {
  return std::string("failed on ") + what + " kalvor_malloc: " + std::to_string(n) + "\n";
}

// The four allocations of a receive buffer.
struct alloc_case {
  const char *name;
  size_t size;
  std::string message;
};
const alloc_case kRecvAllocs[] = {
    {"message header", sizeof(struct msghdr), alloc_failed("msgh", sizeof(struct msghdr))},
    {"netlink address", sizeof(struct sockaddr_nl), "failed on nladdr kalvor_malloc: 12\n"},
    {"I/O vector", sizeof(struct iovec), alloc_failed("iov", sizeof(struct iovec))},
    {"data buffer", KALVOR_NL_MSG_MAX_LEN, "failed on buf kalvor_malloc: 2048\n"},
};

// Failures of recvmsg: an error number, or a result of 0.
struct recv_case {
  const char *name;
  int err;
  long result;
};
const recv_case kRecvFailures[] = {
    {"EBADF", EBADF, -1}, {"ENOBUFS", ENOBUFS, -1}, {"EAGAIN", EAGAIN, -1},
    {"EINTR", EINTR, -1}, {"ENOMEM", ENOMEM, -1},   {"result 0", 0, 0},
};

class TransportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    fault::reset();
  }
  void TearDown() override { fault::reset(); }
};

// ---- Opening ------------------------------------------------------------------------------

// A bind the kernel refuses fails the open with its errno and leaves no
// socket for the caller to close; the listener's set-up that opens it too.
TEST_F(TransportFaults, ARefusedBindLeavesNothingOpen) {
  const struct {
    const char *name;
    int err;
    int count;  // binds refused in a row: a port in use is retried once on any port
    uint32_t groups;
  } cases[] = {
      {"EACCES", EACCES, 1, 0},
      {"EPERM with groups", EPERM, 1, KALVOR_NL_EVENT_GROUPS},
      {"EADDRINUSE on the retry too", EADDRINUSE, 2, KALVOR_NL_EVENT_GROUPS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = testutil::open_fd_count();
    kalvor_nl_sk_info sk{};
    fault::fail_call(fault::call::bind, c.err, 1, c.count);
    errno = 0;
    EXPECT_EQ(kalvor_nl_open_sock(&sk, NETLINK_GENERIC, c.groups), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(sk.fd, -1);
    EXPECT_EQ(testutil::open_fd_count(), fds);

    kalvor_socklthrd_info info{};
    kalvor_socklthrd_fd_entry table[1]{};
    fault::fail_call(fault::call::bind, c.err, 1, c.count);
    EXPECT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, NETLINK_GENERIC, c.groups, nullptr), -1);
    EXPECT_EQ(sk.fd, -1);
    EXPECT_EQ(testutil::open_fd_count(), fds);
    fault::reset();
  }
}

// ---- Receiving ----------------------------------------------------------------------------

TEST_F(TransportFaults, ReceiveBufferFailuresReadNothing) {
  socket_fd rx(raw_socket());
  socket_fd tx(raw_socket());
  const bytes dg = event_datagram(1, 7);
  for (const auto &c : kRecvAllocs) {
    SCOPED_TRACE(c.name);
    send_datagram(tx.fd, dg, port_of(rx.fd));
    fake::reset();
    fault::reset();
    kalvor_nl_msg_buf *msg = reinterpret_cast<kalvor_nl_msg_buf *>(&msg);
    uint32_t len = 99;
    fault::fail_malloc(c.size);
    EXPECT_EQ(kalvor_nl_recv_msg(rx.fd, &msg, &len), -1);
    EXPECT_EQ(fault::failed_mallocs(), 1);
    EXPECT_EQ(fault::calls(fault::call::recvmsg), 0);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(android_lines(), (std::vector<line>{{ANDROID_LOG_ERROR, c.message},
                                                  {ANDROID_LOG_ERROR, "failed on kalvor_nl_alloc_msg\n"}}));
    fault::reset();
    // The datagram is still there, whole.
    ASSERT_EQ(kalvor_nl_recv_msg(rx.fd, &msg, &len), 0);
    EXPECT_EQ(len, dg.size());
    EXPECT_EQ(std::memcmp(msg->msg_iov[0].iov_base, dg.data(), dg.size()), 0);
    kalvor_nl_release_msg(msg);
  }
}

TEST_F(TransportFaults, RecvmsgFailuresAreReportedAndNotRetried) {
  socket_fd rx(raw_socket());
  for (const auto &c : kRecvFailures) {
    SCOPED_TRACE(c.name);
    fake::reset();
    const uint32_t overruns_before = last_overrun_count();
    fake::reset();
    kalvor_nl_msg_buf *msg = reinterpret_cast<kalvor_nl_msg_buf *>(&msg);
    uint32_t len = 99;
    fault::fail_call(fault::call::recvmsg, c.err, 1, 1, c.result);
    EXPECT_EQ(kalvor_nl_recv_msg(rx.fd, &msg, &len), -1);
    EXPECT_EQ(fault::calls(fault::call::recvmsg), 1);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(len, 0u);
    std::vector<line> expected = {{ANDROID_LOG_ERROR, sys_text("Received nl_msg, recvmsg failed:", c.err)}};
    if (c.err == ENOBUFS) expected.push_back({ANDROID_LOG_ERROR, overrun_line(rx.fd, overruns_before + 1)});
    EXPECT_EQ(error_lines(), expected);
    fault::reset();
  }
}

// Every overrun is counted, also when they come one after another.
TEST_F(TransportFaults, OverrunsAreCountedOneByOne) {
  socket_fd rx(raw_socket());
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  fault::fail_call(fault::call::recvmsg, ENOBUFS, 1, 1);
  EXPECT_EQ(kalvor_nl_recv_msg(rx.fd, &msg, &len), -1);
  const uint32_t first = last_overrun_count();
  ASSERT_GE(first, 1u);
  fake::reset();
  fault::fail_call(fault::call::recvmsg, ENOBUFS, 1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kalvor_nl_recv_msg(rx.fd, &msg, &len), -1);
  const std::vector<std::string> texts = fake::texts(sink::android);
  std::vector<std::string> overruns;
  for (const auto &text : texts) {
    if (text.rfind("Receive buffer overrun", 0) == 0) overruns.push_back(text);
  }
  EXPECT_EQ(overruns, (std::vector<std::string>{overrun_line(rx.fd, first + 1), overrun_line(rx.fd, first + 2),
                                                overrun_line(rx.fd, first + 3)}));
}

// ---- Sending ------------------------------------------------------------------------------

TEST_F(TransportFaults, SendBufferFailuresSendNothing) {
  socket_fd rx(raw_socket());
  socket_fd tx(raw_socket());
  const uint8_t payload[20] = {1, 2, 3};
  const size_t total = 16 + sizeof payload;
  const alloc_case cases[] = {
      {"message header", sizeof(struct msghdr), alloc_failed("msgh", sizeof(struct msghdr))},
      {"netlink address", sizeof(struct sockaddr_nl), "failed on nladdr kalvor_malloc: 12\n"},
      {"I/O vector", sizeof(struct iovec), alloc_failed("iov", sizeof(struct iovec))},
      {"data buffer", total, "failed on buf kalvor_malloc: 36\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    const uint32_t seqno = nl_seqno;
    fault::fail_malloc(c.size);
    EXPECT_EQ(kalvor_nl_send_msg(tx.fd, port_of(rx.fd), payload, sizeof payload), -1);
    EXPECT_EQ(fault::failed_mallocs(), 1);
    EXPECT_EQ(fault::calls(fault::call::sendmsg), 0);
    EXPECT_EQ(nl_seqno, seqno) << "nothing sent, nothing counted";
    EXPECT_EQ(android_lines(), (std::vector<line>{{ANDROID_LOG_ERROR, c.message},
                                                  {ANDROID_LOG_ERROR, "failed on kalvor_nl_alloc_msg\n"}}));
    EXPECT_TRUE(nothing_queued(rx.fd));
    fault::reset();
  }
  // With memory again the message goes out.
  EXPECT_EQ(kalvor_nl_send_msg(tx.fd, port_of(rx.fd), payload, sizeof payload), 0);
  uint8_t buf[64];
  EXPECT_EQ(recv(rx.fd, buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(total));
}

TEST_F(TransportFaults, SendmsgFailuresAreReportedAndNotRetried) {
  socket_fd rx(raw_socket());
  socket_fd tx(raw_socket());
  const recv_case cases[] = {
      {"EBADF", EBADF, -1}, {"ENOBUFS", ENOBUFS, -1},           {"EAGAIN", EAGAIN, -1}, {"EINTR", EINTR, -1},
      {"EPERM", EPERM, -1}, {"ECONNREFUSED", ECONNREFUSED, -1}, {"result 0", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fault::fail_call(fault::call::sendmsg, c.err, 1, 1, c.result);
    EXPECT_EQ(kalvor_nl_send_msg(tx.fd, port_of(rx.fd), "event", 5), -1);
    EXPECT_EQ(fault::calls(fault::call::sendmsg), 1);
    EXPECT_EQ(error_lines(),
              (std::vector<line>{{ANDROID_LOG_ERROR, sys_text("Writing nl_msg, sendmsg failed:", c.err)}}));
    EXPECT_FALSE(fake::contains(sink::android, "Generated nl msg"));
    EXPECT_TRUE(nothing_queued(rx.fd));
    fault::reset();
  }
}

// ---- The listener under the client --------------------------------------------------------

std::atomic<int> delivered{0};
std::atomic<uint32_t> last_link{0};
void counting_cb(uint32_t, const kalvor_nl_event_info *info, void *) {
  last_link.store(info->link);
  delivered.fetch_add(1);
}

class ListenerFaults : public TransportFaults {
 protected:
  void SetUp() override {
    TransportFaults::SetUp();
    if (IsSkipped()) return;
    delivered = 0;
    ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &hdl_), 0);
    // On the protocol of the client's path, after the client: a socket bound
    // to port 0 gets the process id as its port when that is free, and the
    // client's socket needs it.
    const int protocol = testutil::client_event_protocol();
    ASSERT_GE(protocol, 0) << "the client listens on no netlink group";
    tx_ = raw_socket(protocol);
  }
  void TearDown() override {
    fault::reset();
    if (IsSkipped()) return;
    EXPECT_EQ(kalvor_client_release(hdl_), 0);
    EXPECT_EQ(kalvor_client_thread_wait(), 0);
    close(tx_);
  }

  // Multicasts event number n (its link), arming the faults just before,
  // and waits until the callback has had it.
  void deliver(
      int n, const std::function<void()> &arm = [] {}) {
    const bytes dg = event_datagram(1, static_cast<uint32_t>(n));
    arm();
    send_datagram(tx_, dg, 0);
    ASSERT_TRUE(wait_for([n] { return delivered.load() == n; })) << transcript_since(0);
    EXPECT_EQ(last_link.load(), static_cast<uint32_t>(n));
  }

  uint32_t hdl_ = 0;
  int tx_ = -1;
};

// The failed receive leaves the datagram queued: the listener logs the
// failure and serves the datagram in its next pass.
TEST_F(ListenerFaults, EveryReceiveFailureIsSurvived) {
  struct survive_case {
    const char *name;
    std::function<void()> arm;
  };
  std::vector<survive_case> cases;
  for (const auto &c : kRecvFailures) {
    cases.push_back({c.name, [c] { fault::fail_call(fault::call::recvmsg, c.err, 1, 1, c.result); }});
  }
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = fake::records().size();
    deliver(++n, c.arm);
    // The listener logs the failed read after the callback has returned.
    EXPECT_TRUE(wait_for([mark] { return count_since(mark, "Error on read callback[0] fd=") >= 1; }))
        << transcript_since(mark);
    EXPECT_EQ(count_since(mark, "kalvor_nl_recv_msg failed!\n"), 1) << transcript_since(mark);
    EXPECT_EQ(count_since(mark, "Error on read callback[0] fd="), 1);
    fault::reset();
  }
  // And the next datagram needs no second try.
  const size_t mark = fake::records().size();
  deliver(++n);
  EXPECT_EQ(count_since(mark, "failed"), 0) << transcript_since(mark);
}

TEST_F(ListenerFaults, InterruptedWaitsGoOn) {
  // The listener waits already; the next three waits, after this event,
  // are interrupted.
  deliver(1, [] { fault::fail_call(fault::call::poll, EINTR, 1, 3); });
  ASSERT_TRUE(wait_for([] { return fault::calls(fault::call::poll) >= 4; }));
  deliver(2);
  // An interrupted wait is no error: the first one is reported, the next
  // ones, within the same second, only in the next report's count.
  EXPECT_EQ(count_since(0, "select returned with errno=[4,Interrupted system call]"), 1) << transcript_since(0);
  EXPECT_EQ(count_since(0, "interrupted waits since the last report"), 0) << transcript_since(0);
}

// The replay state is the only allocation on the way from the socket to the
// callbacks. Its failure costs the datagram nothing but the replay state.
TEST_F(ListenerFaults, ReplayStateFailureOnTheWayToTheCallbacks) {
  bytes dg(16 + 48 + 16);
  nlmsghdr hdr{};
  hdr.nlmsg_len = static_cast<uint32_t>(dg.size());
  hdr.nlmsg_type = XFRM_MSG_NEWAE;
  std::memcpy(dg.data(), &hdr, sizeof hdr);
  const uint16_t attr_hdr[2] = {16, XFRMA_REPLAY_VAL};
  std::memcpy(dg.data() + 64, attr_hdr, sizeof attr_hdr);
  const bytes event = event_datagram(1, 1);
  dg.insert(dg.end(), event.begin(), event.end());

  fault::fail_malloc(sizeof(struct xfrm_replay_state), 1);
  send_datagram(tx_, dg, 0);
  ASSERT_TRUE(wait_for([] { return delivered.load() == 1; })) << transcript_since(0);
  EXPECT_EQ(fault::failed_mallocs(), 1);
  EXPECT_EQ(count_since(0, "Failed to allocate memory for xfrm replay struct"), 1) << transcript_since(0);
  EXPECT_EQ(count_since(0, "failed"), 0) << transcript_since(0);
}

}  // namespace
