// SPDX-License-Identifier: Apache-2.0
// The event channel's health as a caller reads it: the record's size field,
// the path and what the kernel did with the generic group, datagrams that
// were not the daemon's or could not be decoded, and losses to overruns,
// counted and reported to a lost-events callback in place of the events
// that never came, on the netlink paths and on the daemon's event socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "child_wait.h"
#include "daemon_sender.h"
#include "fake_platform.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kernel_probe.h"
#include "privileges.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kFlood = 200;
// Generous: the ARM builds run these in an emulated guest.
constexpr std::chrono::milliseconds kWait = 60s;

const testutil::event_group_probe &kernel() {
  static const testutil::event_group_probe probe = testutil::probe_generic_event_group();
  return probe;
}

kalvor_client_health health_now() {
  kalvor_client_health h{};
  h.size = sizeof h;
  EXPECT_EQ(kalvor_client_get_health(&h), 0);
  EXPECT_EQ(h.size, sizeof h);
  return h;
}

int64_t monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using testutil::daemon_sender;
using testutil::named_event;

// What a registration saw, events and lost-events notices ("LOST n") in one
// sequence; a callback for the event named hold_at waits until released.
class journal {
 public:
  static void on_event(uint32_t, const kalvor_nl_event_info *info, void *data) {
    auto *self = static_cast<journal *>(data);
    const std::string name = testutil::event_name(*info);
    std::unique_lock lock(self->mutex_);
    self->seen_.push_back(name);
    self->changed_.notify_all();
    if (name == self->hold_at) {
      self->holding_ = true;
      self->changed_.notify_all();
      // A limit, so that a test that fails cannot hang the listener.
      self->changed_.wait_for(lock, kWait, [self] { return !self->holding_; });
    }
  }
  static void on_lost(uint64_t lost, void *data) {
    auto *self = static_cast<journal *>(data);
    const std::lock_guard lock(self->mutex_);
    self->seen_.push_back("LOST " + std::to_string(lost));
    self->lost_ += lost;
    self->changed_.notify_all();
  }
  std::vector<std::string> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  uint64_t lost() const {
    const std::lock_guard lock(mutex_);
    return lost_;
  }
  bool wait(const std::function<bool(const std::vector<std::string> &)> &cond) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return cond(seen_); });
  }
  bool wait_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return holding_; });
  }
  void let_go() {
    const std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  std::string hold_at;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  uint64_t lost_ = 0;
  bool holding_ = false;
};

bool saw(const std::vector<std::string> &seen, const std::string &name) {
  return std::find(seen.begin(), seen.end(), name) != seen.end();
}

// A registration forced onto mode (KALVOR_EVENT_PATH), with the lost-events
// callback when asked; released and joined when it goes.
class client {
 public:
  client(const char *mode, bool lost_cb) {
    setenv("KALVOR_EVENT_PATH", mode, 1);
    rc = kalvor_client_register(journal::on_event, &log, &hdl_);
    unsetenv("KALVOR_EVENT_PATH");
    if (rc == 0 && lost_cb) rc = kalvor_client_set_lost_cb(hdl_, journal::on_lost);
  }
  ~client() { stop(); }
  client(const client &) = delete;
  client &operator=(const client &) = delete;
  void stop() {
    if (rc != 0 || stopped_) return;
    stopped_ = true;
    log.let_go();
    EXPECT_EQ(kalvor_client_release(hdl_), 0);
    EXPECT_EQ(kalvor_client_thread_wait(), 0);
  }

  journal log;
  int rc = -1;

 private:
  uint32_t hdl_ = 0;
  bool stopped_ = false;
};

class ClientHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    ASSERT_TRUE(kernel().error.empty()) << kernel().error;
    fake::reset();
    ::unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
};

// ---- The record's size -----------------------------------------------------------

struct size_case {
  const char *name;
  uint32_t size;    // what the caller sets
  int rc;           // what the call returns
  uint32_t filled;  // what it writes back, and how many bytes it writes
};

class RecordSize : public ClientHealth, public ::testing::WithParamInterface<size_case> {};

// The caller's record lies in a larger buffer of marker bytes: the library
// writes exactly the bytes it says it filled, and nothing past the caller's size.
TEST_P(RecordSize, FillsOnlyWhatTheCallersSizeHolds) {
  const size_case &c = GetParam();
  constexpr uint8_t kMarker = 0xA5;
  std::vector<uint8_t> buf(sizeof(kalvor_client_health) + 64, kMarker);
  std::memcpy(buf.data(), &c.size, sizeof c.size);
  errno = 0;
  ASSERT_EQ(kalvor_client_get_health(reinterpret_cast<kalvor_client_health *>(buf.data())), c.rc);
  uint32_t written_back = 0;
  std::memcpy(&written_back, buf.data(), sizeof written_back);
  if (c.rc != 0) {
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(written_back, c.size);
    EXPECT_TRUE(std::all_of(buf.begin() + sizeof(uint32_t), buf.end(), [](uint8_t b) { return b == kMarker; }));
    return;
  }
  EXPECT_EQ(written_back, c.filled);
  // A field the library filled is never left as the marker: listener_running is 0 or 1.
  if (c.filled >= offsetof(kalvor_client_health, listener_running) + sizeof(uint32_t)) {
    uint32_t running = 0;
    std::memcpy(&running, buf.data() + offsetof(kalvor_client_health, listener_running), sizeof running);
    EXPECT_LE(running, 1u);
  }
  EXPECT_TRUE(std::all_of(buf.begin() + c.filled, buf.end(), [](uint8_t b) { return b == kMarker; }))
      << "bytes past the " << c.filled << " filled were written";
}

constexpr uint32_t kFull = sizeof(kalvor_client_health);
// The record as a first, smaller version of it would have been: up to the forged count.
constexpr uint32_t kOlder = offsetof(kalvor_client_health, undecodable);

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecordSize,
    ::testing::Values(size_case{"zero", 0, -1, 0}, size_case{"three", 3, -1, 0}, size_case{"size_field_only", 4, 0, 4},
                      size_case{"older_record", kOlder, 0, kOlder}, size_case{"odd", kOlder + 3, 0, kOlder + 3},
                      size_case{"this_record", kFull, 0, kFull}, size_case{"newer_record", kFull + 32, 0, kFull}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(ClientHealth, ANullRecordIsRefused) {
  errno = 0;
  EXPECT_EQ(kalvor_client_get_health(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- The path, the generic group, the last event -----------------------------------

class PathShown : public ClientHealth, public ::testing::WithParamInterface<const char *> {};

TEST_P(PathShown, TheRecordNamesThePathTheGroupAndTheLastEvent) {
  const std::string mode = GetParam();
  const int want = mode == "usersock" || !kernel().granted
                       ? (mode == "generic" ? KALVOR_EVENT_PATH_NONE : KALVOR_EVENT_PATH_USERSOCK)
                       : KALVOR_EVENT_PATH_GENERIC;
  const uint32_t group = mode == "usersock" ? KALVOR_GENERIC_GROUP_UNTRIED
                         : kernel().granted ? KALVOR_GENERIC_GROUP_GRANTED
                                            : KALVOR_GENERIC_GROUP_REFUSED;
  client c(mode.c_str(), false);
  const kalvor_client_health started = health_now();
  EXPECT_EQ(started.generic_group, group);
  if (want == KALVOR_EVENT_PATH_NONE) {
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(started.event_path, KALVOR_EVENT_PATH_NONE);
    EXPECT_EQ(started.listener_running, 0u);
    return;
  }
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(started.event_path, want);
  EXPECT_EQ(started.listener_running, 1u);

  const int64_t before = monotonic_ns();
  const daemon_sender daemon;
  ASSERT_TRUE(daemon.send("ONE"));
  ASSERT_TRUE(c.log.wait([](const auto &seen) { return saw(seen, "ONE"); }));
  const kalvor_client_health after = health_now();
  EXPECT_EQ(after.events_delivered, started.events_delivered + 1);
  // The time is the monotonic clock's to a scheduler tick (at most 10 ms).
  EXPECT_GE(after.last_event_ns, before - 10000000);
  EXPECT_LE(after.last_event_ns, monotonic_ns());
  c.stop();
  const kalvor_client_health stopped = health_now();
  EXPECT_EQ(stopped.event_path, KALVOR_EVENT_PATH_NONE);
  EXPECT_EQ(stopped.listener_running, 0u);
  EXPECT_EQ(stopped.events_delivered, after.events_delivered);
}

INSTANTIATE_TEST_SUITE_P(Mode, PathShown, ::testing::Values("auto", "generic", "usersock"),
                         [](const auto &param_info) { return std::string(param_info.param); });

// ---- Forged and undecodable datagrams ---------------------------------------------------

// A child that becomes uid 65534 with CAP_NET_ADMIN and, once told (a byte on
// go), multicasts one well-formed event to the group of protocol; its exit
// status is 0 when the kernel took it.
pid_t start_forger(int protocol, int go) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!testutil::become_user(kNobody, testutil::cap_bit(CAP_NET_ADMIN)).empty()) _exit(1);
  char byte = 0;
  if (read(go, &byte, 1) != 1) _exit(2);
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  const std::vector<uint8_t> datagram = testutil::event_datagram(named_event("FORGED"));
  _exit(fd >= 0 && testutil::multicast_to_event_group(fd, datagram.data(), datagram.size()) ? 0 : 3);
}

TEST_F(ClientHealth, ForgedTruncatedAndMalformedDatagramsAreCountedApart) {
  int go[2] = {-1, -1};
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  // Forked before the listener's thread runs.
  const int protocol = testutil::event_group_protocol();
  const pid_t forger = start_forger(protocol, go[0]);
  ASSERT_GT(forger, 0);
  close(go[0]);
  client c("auto", false);
  ASSERT_EQ(c.rc, 0);
  ASSERT_EQ(testutil::client_event_protocol(), protocol);
  const kalvor_client_health before = health_now();

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const int status = hostsafety::wait_child(forger, kWait);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forger could not send: " << status;
  // From root, whom the client believes: longer than any datagram it reads,
  // and one whose netlink header claims more than the datagram holds.
  const int fd = testutil::open_event_sender(protocol);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> too_long = testutil::event_datagram(named_event("LONG"));
  too_long.resize(KALVOR_NL_MSG_MAX_LEN + 512, 0);
  ASSERT_TRUE(testutil::multicast_to_event_group(fd, too_long.data(), too_long.size()));
  std::vector<uint8_t> malformed = testutil::event_datagram(named_event("BAD"));
  const uint32_t claimed = static_cast<uint32_t>(malformed.size()) + 64;
  std::memcpy(malformed.data(), &claimed, sizeof claimed);
  ASSERT_TRUE(testutil::multicast_to_event_group(fd, malformed.data(), malformed.size()));
  close(fd);
  // Datagrams are served in order: once this one is in, the others are counted.
  const daemon_sender daemon;
  ASSERT_TRUE(daemon.send("GENUINE"));
  ASSERT_TRUE(c.log.wait([](const auto &seen) { return saw(seen, "GENUINE"); }));
  const kalvor_client_health after = health_now();
  c.stop();

  EXPECT_EQ(c.log.seen(), std::vector<std::string>{"GENUINE"});
  EXPECT_EQ(after.forged - before.forged, 1u);
  EXPECT_EQ(after.undecodable - before.undecodable, 2u);
  EXPECT_EQ(after.events_delivered - before.events_delivered, 1u);
  EXPECT_EQ(after.events_lost, before.events_lost);
}

// ---- Overruns -----------------------------------------------------------------------

std::set<int> netlink_fds_now() { return testutil::netlink_fds(); }

uint32_t kernel_drops(int fd) { return testutil::socket_meminfo(fd, SK_MEMINFO_DROPS); }

// The socket a registration just opened (the one netlink socket that was not
// there before), with its receive buffer as small as the kernel allows; -1
// when it cannot be told or shrunk.
int shrunk_listener_socket(const std::set<int> &earlier) {
  std::vector<int> added;
  for (const int fd : netlink_fds_now()) {
    if (earlier.count(fd) == 0) added.push_back(fd);
  }
  const int tiny = 1;
  if (added.size() != 1 || setsockopt(added.front(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) != 0) return -1;
  return added.front();
}

// FIRST, held in its callback, then kFlood events E0, E1, ... behind it;
// the listener stays held.
bool hold_first_and_flood(client &c, const daemon_sender &daemon) {
  c.log.hold_at = "FIRST";
  if (!daemon.send("FIRST") || !c.log.wait_holding()) return false;
  for (int i = 0; i < kFlood; ++i) {
    if (!daemon.send("E" + std::to_string(i))) return false;
  }
  return true;
}

class NetlinkOverrun : public ClientHealth, public ::testing::WithParamInterface<const char *> {};

// The listener is held in a callback while the daemon floods a receive buffer
// made as small as the kernel allows: the kernel drops the newest. The client
// then gets the events that were queued, in order, one lost-events call with
// the number the kernel dropped, and the next event after it; the record
// counts the same.
TEST_P(NetlinkOverrun, TheLossIsCountedAndReportedAfterTheQueuedEvents) {
  const std::string mode = GetParam();
  const std::set<int> earlier = netlink_fds_now();
  client c(mode.c_str(), true);
  ASSERT_EQ(c.rc, 0);
  const int listener_fd = shrunk_listener_socket(earlier);
  ASSERT_GE(listener_fd, 0) << "cannot tell the listener's socket";
  const uint32_t drops_before = kernel_drops(listener_fd);
  const kalvor_client_health before = health_now();
  const daemon_sender daemon;
  ASSERT_TRUE(hold_first_and_flood(c, daemon));
  // Read while a callback holds the listener: the record needs no lock.
  const kalvor_client_health held = health_now();
  EXPECT_EQ(held.events_delivered, before.events_delivered + 1);
  const uint32_t dropped = kernel_drops(listener_fd) - drops_before;
  ASSERT_GT(dropped, 0u) << "the flood did not overrun the receive buffer";
  c.log.let_go();
  ASSERT_TRUE(c.log.wait([](const auto &seen) {
    return std::any_of(seen.begin(), seen.end(), [](const std::string &s) { return s.rfind("LOST ", 0) == 0; });
  }));
  ASSERT_TRUE(daemon.send("MARK"));
  ASSERT_TRUE(c.log.wait([](const auto &seen) { return saw(seen, "MARK"); }));
  const kalvor_client_health after = health_now();
  c.stop();

  // FIRST, the oldest of the flood that fit, the notice in place of the rest, MARK.
  const auto seen = c.log.seen();
  const uint64_t lost = c.log.lost();
  EXPECT_GE(lost, dropped);
  ASSERT_LE(lost, static_cast<uint64_t>(kFlood));
  std::vector<std::string> expected{"FIRST"};
  for (uint64_t i = 0; i < kFlood - lost; ++i) expected.push_back("E" + std::to_string(i));
  expected.push_back("LOST " + std::to_string(lost));
  expected.emplace_back("MARK");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(after.events_lost - before.events_lost, lost);
  EXPECT_GE(after.overruns - before.overruns, 1u);
  EXPECT_EQ(after.lost_counted, 1u);
  EXPECT_EQ(after.events_delivered - before.events_delivered, 2 + kFlood - lost);
}

// auto: the generic group where the kernel grants it, else NETLINK_USERSOCK.
INSTANTIATE_TEST_SUITE_P(Mode, NetlinkOverrun, ::testing::Values("auto", "usersock"),
                         [](const auto &param_info) { return std::string(param_info.param); });

// A registration without the lost-events callback sees only the events; the
// record counts the loss all the same.
TEST_F(ClientHealth, WithoutTheLostCallbackOnlyEventsArrive) {
  const std::set<int> earlier = netlink_fds_now();
  client c("usersock", false);
  ASSERT_EQ(c.rc, 0);
  const int listener_fd = shrunk_listener_socket(earlier);
  ASSERT_GE(listener_fd, 0) << "cannot tell the listener's socket";
  const kalvor_client_health before = health_now();
  const daemon_sender daemon;
  ASSERT_TRUE(hold_first_and_flood(c, daemon));
  c.log.let_go();
  // Until the listener has read all that was queued the kernel keeps the
  // socket marked congested and drops every datagram for it: MARK waits.
  ASSERT_TRUE(testutil::eventually(
      [&before, listener_fd] {
        kalvor_client_health h{};
        h.size = sizeof h;
        return kalvor_client_get_health(&h) == 0 && h.overruns > before.overruns &&
               testutil::socket_meminfo(listener_fd, SK_MEMINFO_RMEM_ALLOC) == 0;
      },
      kWait));
  ASSERT_TRUE(daemon.send("MARK"));
  ASSERT_TRUE(c.log.wait([](const auto &seen) { return saw(seen, "MARK"); }));
  const kalvor_client_health after = health_now();
  c.stop();
  const auto seen = c.log.seen();
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string &s) { return s.rfind("LOST", 0) == 0; }));
  const uint64_t lost = after.events_lost - before.events_lost;
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(seen.size(), 2 + kFlood - lost);
}

// ---- The daemon's event socket ----------------------------------------------------------

// A server of this process's uid on the event socket's path (the client
// believes it), which writes what the test gives it.
class fake_event_server {
 public:
  fake_event_server() {
    // The folder is made by the test's namespace (run_isolated.sh).
    ::unlink(KALVOR_EVENT_SOCKET_PATH);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_EVENT_SOCKET_PATH);
    ok_ = listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
          listen(listen_fd_, 4) == 0;
  }
  ~fake_event_server() {
    if (conn_ >= 0) close(conn_);
    if (listen_fd_ >= 0) close(listen_fd_);
    ::unlink(KALVOR_EVENT_SOCKET_PATH);
  }
  fake_event_server(const fake_event_server &) = delete;
  fake_event_server &operator=(const fake_event_server &) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool accept_client() {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(kWait.count())) != 1) return false;
    conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  [[nodiscard]] bool write_bytes(const std::vector<uint8_t> &bytes) const {
    return conn_ >= 0 && write(conn_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  [[nodiscard]] bool event(const std::string &name) const {
    return write_bytes(testutil::event_datagram(named_event(name)));
  }
  [[nodiscard]] bool overrun(uint32_t lost) const {
    std::vector<uint8_t> msg(NLMSG_HDRLEN + sizeof lost);
    struct nlmsghdr hdr {};
    hdr.nlmsg_len = static_cast<uint32_t>(msg.size());
    hdr.nlmsg_type = NLMSG_OVERRUN;
    std::memcpy(msg.data(), &hdr, sizeof hdr);
    std::memcpy(msg.data() + NLMSG_HDRLEN, &lost, sizeof lost);
    return write_bytes(msg);
  }

 private:
  int listen_fd_ = -1;
  int conn_ = -1;
  bool ok_ = false;
};

// The server's count is the number lost, and the notice sits where the gap
// is in the stream; a message too long for any event is counted as
// undecodable (and the listener connects again).
TEST_F(ClientHealth, TheEventSocketsOverrunIsReportedWhereTheGapIs) {
  fake_event_server server;
  ASSERT_TRUE(server.ok()) << std::strerror(errno);
  const kalvor_client_health before = health_now();
  client c("socket", true);
  ASSERT_EQ(c.rc, 0);
  ASSERT_TRUE(server.accept_client());
  ASSERT_TRUE(server.event("BEFORE"));
  ASSERT_TRUE(server.overrun(7));
  ASSERT_TRUE(server.event("AFTER"));
  ASSERT_TRUE(c.log.wait([](const auto &seen) { return saw(seen, "AFTER"); }));
  EXPECT_EQ(c.log.seen(), (std::vector<std::string>{"BEFORE", "LOST 7", "AFTER"}));
  struct nlmsghdr huge {};
  huge.nlmsg_len = KALVOR_NL_MSG_MAX_LEN + 1;
  huge.nlmsg_type = KALVOR_NL_EVENT;
  std::vector<uint8_t> bytes(sizeof huge);
  std::memcpy(bytes.data(), &huge, sizeof huge);
  ASSERT_TRUE(server.write_bytes(bytes));
  ASSERT_TRUE(testutil::eventually(
      [&before] {
        kalvor_client_health h{};
        h.size = sizeof h;
        return kalvor_client_get_health(&h) == 0 && h.undecodable == before.undecodable + 1;
      },
      kWait));
  const kalvor_client_health after = health_now();
  EXPECT_EQ(after.event_path, KALVOR_EVENT_PATH_SOCKET);
  EXPECT_EQ(after.events_lost - before.events_lost, 7u);
  EXPECT_EQ(after.overruns - before.overruns, 1u);
  EXPECT_EQ(after.events_delivered - before.events_delivered, 2u);
  c.stop();
}

}  // namespace
