// SPDX-License-Identifier: Apache-2.0
// Failures the client and the command channel meet only when memory or a
// system call fails: each gets its message and result, the listener goes on,
// and nothing is left behind. Plus the fatal stop of a listener that cannot
// be set up.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "fault_inject.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_unix.h"
#include "ping_server.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

using testutil::ping_server;

constexpr const char *kPing = "kalvor_client_send_ping_msg";
constexpr const char *kUserCmd = "kalvor_client_send_user_cmd";
constexpr const char *kCall = "kalvor_unix_ipc_send_msg";

std::string msg(const char *func, const char *text) { return std::string(func) + "(): " + text; }

class CommandFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fault::reset();
  }
  void TearDown() override { fault::reset(); }
  ping_server server_;
};

const kalvor_cmd_data kData = {1, 2, 3, 4, 5};

TEST_F(CommandFaults, AllocationFailuresOfBothCalls) {
  struct alloc_case {
    const char *name;
    size_t size;
    const char *message;
  } cases[] = {
      {"request record", sizeof(kalvor_nl_event_info), "Failed to allocate buffer"},
      {"reply buffer", 16384, "Failed to allocate buffer"},
      {"encoded ping", 8, "Failed to encode message"},
      {"encoded user command", 40, "Failed to encode message"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bool ping_case = c.size != 40;
    const bool cmd_case = c.size != 8;
    if (ping_case) {
      fake::reset();
      fault::fail_malloc(c.size);
      EXPECT_EQ(kalvor_client_send_ping_msg(1000), -1);
      EXPECT_EQ(fault::failed_mallocs(), 1);
      EXPECT_EQ(fake::texts(sink::android).back(), msg(kPing, c.message));
      EXPECT_FALSE(fake::contains(sink::android, "Successfully connected")) << "nothing was sent";
      fault::reset();
    }
    if (cmd_case) {
      fake::reset();
      fault::fail_malloc(c.size);
      kalvor_nl_event_info reply{};
      EXPECT_EQ(kalvor_client_send_user_cmd(7, &kData, &reply, 1000), -1);
      EXPECT_EQ(fault::failed_mallocs(), 1);
      EXPECT_EQ(fake::texts(sink::android).back(), msg(kUserCmd, c.message));
      fault::reset();
    }
  }
  // And the calls work again.
  EXPECT_EQ(kalvor_client_send_ping_msg(1000), 0);
}

TEST_F(CommandFaults, FailedSendIsNotSentAfterTheDump) {
  const int fds_before = testutil::open_fd_count();
  fault::fail_call(fault::call::send, EPIPE);
  EXPECT_EQ(kalvor_client_send_ping_msg(1000), -1);
  const auto texts = fake::texts(sink::android);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[texts.size() - 3], "[Tx] 0000: 0008 0000 0000 0010 000D 0000 0000 0000");
  EXPECT_EQ(texts[texts.size() - 2], msg(kCall, "Failed to send message to UNIX socket - Broken pipe"));
  EXPECT_EQ(texts.back(), msg(kPing, "kalvor_unix_send_msg failed"));
  // The server's end of the connection is a descriptor of this process too,
  // open until the server has seen the client close.
  ASSERT_TRUE(server_.closed(1));
  EXPECT_EQ(testutil::open_fd_count(), fds_before);
}

TEST_F(CommandFaults, FailedPollEndsTheExchangeWithoutAReply) {
  for (const char *func : {kPing, kUserCmd}) {
    SCOPED_TRACE(func);
    fake::reset();
    fault::fail_call(fault::call::poll, ENOMEM);
    kalvor_nl_event_info reply{};
    const int rc =
        func == kPing ? kalvor_client_send_ping_msg(1000) : kalvor_client_send_user_cmd(7, &kData, &reply, 1000);
    EXPECT_EQ(rc, -1);
    const auto texts = fake::texts(sink::android);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], msg(kCall, "Error occurred while polling UNIX socket - Cannot allocate memory"));
    EXPECT_EQ(texts.back(), msg(func, "Client closed socket"));
    EXPECT_FALSE(fake::contains(sink::android, "Polling UNIX socket again"));
    fault::reset();
  }
}

TEST_F(CommandFaults, FailedReadLeavesAllBitsSet) {
  const uint8_t ping[8] = {0x08, 0x00, 0x00, 0x10, 0x0D, 0x00, 0x00, 0x00};
  char buf[2048];
  char *rsp = buf;
  uint32_t len = 0;
  fault::fail_call(fault::call::recvfrom, EIO);
  EXPECT_EQ(kalvor_unix_ipc_send_msg(ping, sizeof ping, &rsp, &len, 1000), 0);
  EXPECT_EQ(len, 0xFFFFFFFFu);
  EXPECT_EQ(fake::texts(sink::android).back(), msg(kCall, "Error in recv in UNIX socket - Input/output error"));
}

// ---- The receive routine ---------------------------------------------------------------

std::atomic<int> callbacks{0};
void counting_cb(uint32_t, const kalvor_nl_event_info *, void *) { ++callbacks; }

bool wait_for(const std::function<bool()> &done) { return testutil::eventually(done, 5s); }

void send_event(int fd, uint32_t event) {
  kalvor_nl_event_info ev{};
  ev.event = event;
  char *block = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kalvor_nl_encode_kalvor_event(&ev, &block, &len), 0);
  EXPECT_EQ(kalvor_nl_send_msg(fd, 0, block, static_cast<uint16_t>(len)), 0);
  std::free(block);
}

// A socket of the test's own, closed however the test ends: a sender left
// open would hold its port for the next test.
struct owned_fd {
  int fd;
  explicit owned_fd(int f) : fd(f) {}
  ~owned_fd() {
    if (fd >= 0) close(fd);
  }
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;
};

// A sender of raw datagrams on the protocol of the path the registered
// client listens on; -1 with a test failure when it listens on none.
int open_raw_sender() {
  const int protocol = testutil::client_event_protocol();
  EXPECT_GE(protocol, 0) << "the client listens on no netlink group";
  if (protocol < 0) return -1;
  const int fd = testutil::open_event_sender(protocol);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

// The receive routine allocates nothing per datagram: with every allocation
// failing, events still arrive. A failed read is logged, and the datagram
// behind it follows.
TEST(ReceiveFaults, NoAllocationPerDatagramAndAFailedReadIsLogged) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  fault::reset();
  const owned_fd daemon(testutil::open_event_sender());
  ASSERT_GE(daemon.fd, 0) << std::strerror(errno);
  callbacks = 0;
  // The datagrams are made first, and nothing logs meanwhile (the recording
  // sinks allocate), so only the listener could want memory.
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t event = 1; event <= 3; ++event) {
    kalvor_nl_event_info ev{};
    ev.event = event;
    datagrams.push_back(testutil::event_datagram(ev));
    ASSERT_FALSE(datagrams.back().empty());
  }
  // Logging is switched off before the listener thread exists.
  const uint32_t mask = util_log_mask;
  util_log_mask = 0;
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &hdl), 0);
  // The raw datagrams go to the group of the client's path.
  const bool usersock = testutil::client_event_protocol() == NETLINK_USERSOCK;
  const owned_fd own(usersock ? open_raw_sender() : -1);
  const int sender = usersock ? own.fd : daemon.fd;
  fault::fail_malloc(0, 1, 1 << 30);
  for (const auto &dg : datagrams) (void)testutil::multicast_to_event_group(sender, dg.data(), dg.size());
  const bool all_came = wait_for([] { return callbacks.load() == 3; });
  const int failed = fault::failed_mallocs();
  fault::reset();
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
  util_log_mask = mask;
  EXPECT_EQ(failed, 0) << "the listener allocated";
  ASSERT_TRUE(all_came) << callbacks.load() << " of 3";

  ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &hdl), 0);
  fault::fail_call(fault::call::recvmsg, ENOBUFS);
  send_event(daemon.fd, 2);
  ASSERT_TRUE(wait_for([] { return callbacks.load() == 4; }));
  EXPECT_TRUE(fake::contains(sink::android, "kalvor_nl_recv_msg failed!\n"));
  // The event queued behind the overrun is delivered in the same wake, before
  // the callback returns its error and the listener logs it.
  EXPECT_TRUE(wait_for([] { return fake::contains(sink::android, "Error on read callback[0] fd="); }));
  EXPECT_TRUE(fake::contains(sink::android, "Received nl_msg, recvmsg failed: (105)No buffer space available"));

  fault::reset();
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

// What a user sees of the receive path, whatever the read policy: events that
// come one at a time and a flood that queues up behind a slow callback all
// arrive, in the order sent, none lost; a flood larger than the receive
// buffer holds still arrives in order, and what the kernel dropped is
// counted, as an overrun and as lost events, in the health record and to the
// lost-events callback, so that delivered and lost add up to what was sent.
std::atomic<uint32_t> next_event{1};
std::atomic<int> out_of_order{0};
std::atomic<uint64_t> skipped{0};
std::atomic<uint64_t> lost_told{0};
std::atomic<bool> hold_first{false};
std::atomic<bool> held{false};
// Each event carries its number in the MTU field.
void ordered_cb(uint32_t, const kalvor_nl_event_info *info, void *) {
  if (info->mtu < next_event.load()) ++out_of_order;
  if (info->mtu > next_event.load()) skipped += info->mtu - next_event.load();
  next_event = info->mtu + 1;
  if (hold_first.exchange(false)) {
    held = true;
    // The test lets go once the flood is queued behind this event.
    while (held.load()) std::this_thread::sleep_for(1ms);
  }
  ++callbacks;
}
void ordered_lost_cb(uint64_t lost, void *) { lost_told += lost; }

kalvor_client_health health_now() {
  kalvor_client_health h{};
  h.size = sizeof h;
  EXPECT_EQ(kalvor_client_get_health(&h), 0);
  return h;
}

TEST(ReceivePath, EventsArriveInOrderWithoutLossAndOverrunsAreCounted) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  fault::reset();
  constexpr uint32_t kSingles = 32;
  constexpr uint32_t kFlood = 320;
  // Far more than the listener's receive buffer holds (8 MiB, doubled by the
  // kernel, about 21,000 of these small datagrams).
  constexpr uint32_t kOverflow = 60000;
  int sender = -1;
  auto send = [&](uint32_t event) {
    kalvor_nl_event_info ev{};
    ev.event = 1;
    ev.param_mask = KALVOR_EVT_PARAM_MTU;
    ev.mtu = event;
    const std::vector<uint8_t> dg = testutil::event_datagram(ev);
    return !dg.empty() && testutil::multicast_to_event_group(sender, dg.data(), dg.size());
  };
  // Queues events from..to behind a callback that holds the first of them.
  auto flood = [&](uint32_t from, uint32_t to) {
    hold_first = true;
    ASSERT_TRUE(send(from));
    ASSERT_TRUE(wait_for([] { return held.load(); }));
    for (uint32_t event = from + 1; event <= to; ++event) ASSERT_TRUE(send(event));
    held = false;
  };
  callbacks = 0;
  next_event = 1;
  out_of_order = 0;
  skipped = 0;
  lost_told = 0;
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(ordered_cb, nullptr, &hdl), 0);
  ASSERT_EQ(kalvor_client_set_lost_cb(hdl, ordered_lost_cb), 0);
  const owned_fd raw(open_raw_sender());
  ASSERT_GE(raw.fd, 0);
  sender = raw.fd;
  const kalvor_client_health before = health_now();

  for (uint32_t event = 1; event <= kSingles; ++event) {
    ASSERT_TRUE(send(event));
    ASSERT_TRUE(wait_for([event] { return callbacks.load() == static_cast<int>(event); })) << event;
  }
  flood(kSingles + 1, kSingles + kFlood);
  ASSERT_TRUE(wait_for([] { return callbacks.load() == static_cast<int>(kSingles + kFlood); })) << callbacks.load();
  for (uint32_t event = kSingles + kFlood + 1; event <= 2 * kSingles + kFlood; ++event) {
    ASSERT_TRUE(send(event));
    ASSERT_TRUE(wait_for([event] { return callbacks.load() == static_cast<int>(event); })) << event;
  }
  const kalvor_client_health fine = health_now();
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(skipped.load(), 0u);
  EXPECT_EQ(fine.events_delivered - before.events_delivered, 2 * kSingles + kFlood);
  EXPECT_EQ(fine.events_lost, before.events_lost);
  EXPECT_EQ(fine.overruns, before.overruns);
  EXPECT_EQ(lost_told.load(), 0u);

  // The overflow: the last event is sent once the rest has been delivered or
  // counted lost, so every loss lies between delivered events.
  const uint32_t first = 2 * kSingles + kFlood + 1;
  const uint32_t last = first + kOverflow;
  flood(first, last - 1);
  // A slow build delivers some 20,000 events here: a generous bound.
  ASSERT_TRUE(testutil::eventually([] { return lost_told.load() > 0; }, 60s));
  ASSERT_TRUE(send(last));
  ASSERT_TRUE(testutil::eventually([] { return next_event.load() == last + 1; }, 60s)) << next_event.load();
  const kalvor_client_health after = health_now();
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_GE(after.overruns - fine.overruns, 1u);
  EXPECT_GT(skipped.load(), 0u);
  EXPECT_EQ(after.events_delivered - fine.events_delivered + skipped.load(), kOverflow + 1);
  EXPECT_EQ(lost_told.load(), after.events_lost - fine.events_lost);
  // The kernel told how many it dropped: every one of them is counted.
  if (after.lost_counted != 0) {
    EXPECT_EQ(after.events_lost - fine.events_lost, skipped.load());
  }

  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

// ---- Joining the listener thread ---------------------------------------------------------

// The relock after a successful join fails: nobody could ever say that the
// thread was joined, and every later registration and wait would wait for
// that join for ever. Both calls that join end the process instead, as a
// failed join does, with the join's text.
void null_cb(uint32_t, const kalvor_nl_event_info *, void *) {}

TEST(ClientJoin, ARelockThatFailsAfterTheJoinMakesTheFatalStop) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct joiner {
    const char *text;
    int (*join)();
  };
  const joiner joiners[] = {
      {"kalvor_client_thread_wait: pthread_join failed", [] { return kalvor_client_thread_wait(); }},
      {"kalvor_client_start_listener: pthread_join failed",
       [] {
         uint32_t hdl = 0;
         return kalvor_client_register(null_cb, nullptr, &hdl);
       }},
  };
  for (const joiner &j : joiners) {
    EXPECT_EXIT(
        {
          fault::reset();
          uint32_t hdl = 0;
          if (kalvor_client_register(null_cb, nullptr, &hdl) != 0 || kalvor_client_release(hdl) != 0) std::_Exit(3);
          fault::fail_mutex_after_join();
          (void)j.join();
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(255), j.text)
        << j.text;
  }
}

// ---- Listener setup ---------------------------------------------------------------------

// Another process of the namespace holds the port id of our pid, on both
// netlink paths, before we register: the client binds to a port the kernel
// picks, says so, and gets the daemon's events all the same.
TEST(ListenerSetup, APortTakenByAnotherProcessDoesNotKeepTheClientOff) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  fault::reset();
  callbacks = 0;
  const uint32_t our_port = static_cast<uint32_t>(getpid()) & 0x7fffffffu;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // Gone with us, even when a setup failure ends this process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = 'y';
    for (const int protocol : {NETLINK_GENERIC, NETLINK_USERSOCK}) {
      const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      local.nl_pid = our_port;
      // Taken already counts: the library's own NETLINK_USERSOCK socket for
      // the multicasts of earlier tests may hold it.
      if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 && errno != EADDRINUSE) ok = 'n';
    }
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y') << "the squatter could not take port " << our_port;

  const std::set<int> before = testutil::netlink_fds();
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &hdl), 0);
  int client_fd = -1;
  for (int fd : testutil::netlink_fds()) {
    if (before.count(fd) == 0) client_fd = fd;
  }
  ASSERT_GE(client_fd, 0);
  int protocol = -1;
  socklen_t protocol_len = sizeof protocol;
  ASSERT_EQ(getsockopt(client_fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_len), 0);
  EXPECT_EQ(protocol, testutil::client_event_protocol());
  sockaddr_nl bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(client_fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
  EXPECT_NE(bound.nl_pid, our_port);
  EXPECT_EQ(bound.nl_groups, KALVOR_NL_EVENT_GROUPS);
  EXPECT_EQ(fake::count(sink::android, "nl_open_sock: port " + std::to_string(our_port) + " is in use, bound port " +
                                           std::to_string(bound.nl_pid) + " instead\n"),
            1)
      << fake::android_transcript();

  int sender = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  for (uint32_t event = 1; event <= 3; ++event) send_event(sender, event);
  EXPECT_TRUE(wait_for([] { return callbacks.load() == 3; })) << callbacks.load() << " of 3";
  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
  close(sender);
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
}

// An environment variable unset while it lives, then put back as it was.
class unset_env {
 public:
  explicit unset_env(const char *name) : name_(name) {
    const char *value = std::getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
    EXPECT_EQ(unsetenv(name), 0);
  }
  ~unset_env() {
    if (had_) setenv(name_, value_.c_str(), 1);
  }
  unset_env(const unset_env &) = delete;
  unset_env &operator=(const unset_env &) = delete;

 private:
  const char *name_;
  bool had_ = false;
  std::string value_;
};

// A bind the kernel refuses is no fault of the process: the client takes the
// next path, and where none works the registration fails, leaves nothing
// open and says why; a later registration may succeed.
TEST(ListenerSetup, ARefusedBindTakesTheNextPathOrFailsTheRegistration) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // The automatic choice of a path, whatever the environment forces.
  const unset_env automatic("KALVOR_EVENT_PATH");
  struct bind_case {
    const char *name;
    int err;
    int count;  // binds refused in a row
    int path;   // KALVOR_EVENT_PATH_NONE: the registration fails
  } cases[] = {
      {"EACCES on the generic group", EACCES, 1, KALVOR_EVENT_PATH_USERSOCK},
      {"EADDRINUSE twice", EADDRINUSE, 2, KALVOR_EVENT_PATH_USERSOCK},
      {"EACCES everywhere", EACCES, 100, KALVOR_EVENT_PATH_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    const int fds_before = testutil::open_fd_count();
    fault::fail_call(fault::call::bind, c.err, 1, c.count);
    uint32_t hdl = 0;
    const int rc = kalvor_client_register(counting_cb, nullptr, &hdl);
    fault::reset();
    if (c.path == KALVOR_EVENT_PATH_NONE) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(kalvor_client_event_path(), KALVOR_EVENT_PATH_NONE);
      EXPECT_EQ(testutil::open_fd_count(), fds_before);
      EXPECT_NE(fake::android_transcript().find("no event path works"), std::string::npos)
          << fake::android_transcript();
      // The slot was given back: five registrations still fit.
      std::vector<uint32_t> handles(5);
      for (auto &h : handles) ASSERT_EQ(kalvor_client_register(counting_cb, nullptr, &h), 0);
      for (auto h : handles) EXPECT_EQ(kalvor_client_release(h), 0);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(kalvor_client_event_path(), c.path);
      EXPECT_EQ(kalvor_client_release(hdl), 0);
    }
    EXPECT_EQ(kalvor_client_thread_wait(), 0);
  }
}

}  // namespace
