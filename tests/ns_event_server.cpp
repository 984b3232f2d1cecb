// SPDX-License-Identifier: Apache-2.0
// The daemon's event socket: what kalvor_nl_send_msg multicasts reaches every
// connected client as the same bytes, in order; a client that does not read
// loses messages alone and is told how many; the path, the per-uid limit,
// init's socket and fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "fork_safety.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"
#include "test_util.h"
#include "unix_address.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr const char *kPath = KALVOR_EVENT_SOCKET_PATH;
constexpr int kWaitMs = 30000;  // a safety net for slow machines, not a measure
constexpr uint32_t kPortMask = 0x7fffffffu;

uint32_t u32_at(const bytes &b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
uint16_t u16_at(const bytes &b, size_t off) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
uint32_t seq_of(const bytes &m) { return u32_at(m, 8); }
uint16_t type_of(const bytes &m) { return u16_at(m, 4); }

int connect_unix(const char *path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  const sockaddr_un addr = kalvor_tools::unix_address(path, len);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int listen_unix(const char *path, int flags = SOCK_CLOEXEC) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | flags, 0);
  socklen_t len = 0;
  const sockaddr_un addr = kalvor_tools::unix_address(path, len);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 && listen(fd, 8) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A client of the event socket that splits its byte stream into netlink messages.
class event_client {
 public:
  explicit event_client(const char *path = kPath) : fd_(connect_unix(path)) {}
  ~event_client() {
    if (fd_ >= 0) close(fd_);
  }
  event_client(const event_client &) = delete;
  event_client &operator=(const event_client &) = delete;
  bool ok() const { return fd_ >= 0; }

  // The next whole message, waiting up to timeout_ms for it; none at end of
  // stream, after the wait, or when the stream holds no valid header.
  std::optional<bytes> next(int timeout_ms = kWaitMs) {
    for (;;) {
      if (buf_.size() - pos_ >= sizeof(nlmsghdr)) {
        const uint32_t len = u32_at(buf_, pos_);
        if (len < sizeof(nlmsghdr) || len > KALVOR_NL_MSG_MAX_LEN || len % 4 != 0) {
          ADD_FAILURE() << "bad message length " << len << " in the stream";
          return std::nullopt;
        }
        if (buf_.size() - pos_ >= len) {
          bytes m(buf_.begin() + static_cast<long>(pos_), buf_.begin() + static_cast<long>(pos_ + len));
          pos_ += len;
          return m;
        }
      }
      if (!fill(timeout_ms)) return std::nullopt;
    }
  }

  bool at_eof() const { return eof_; }

  // True when the server closed the connection (all it sent is read and dropped).
  bool closed_by_server() {
    while (fill(kWaitMs)) {
    }
    return eof_;
  }

 private:
  bool fill(int timeout_ms) {
    if (eof_) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    if (pos_ == buf_.size() || pos_ > (1u << 20)) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + 65536);
    const ssize_t got = recv(fd_, buf_.data() + old, 65536, MSG_DONTWAIT);
    buf_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) eof_ = true;
    return got > 0;
  }

  int fd_;
  bytes buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Sends as the daemon does and knows the bytes each send must put on the wire.
class daemon_sender {
 public:
  daemon_sender() : fd_(testutil::open_event_sender()) {}
  ~daemon_sender() {
    if (fd_ >= 0) close(fd_);
  }
  daemon_sender(const daemon_sender &) = delete;
  daemon_sender &operator=(const daemon_sender &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The message as kalvor_nl_send_msg builds it, empty when the send failed.
  // Only one thread sends while the expected sequence number matters.
  bytes send(const bytes &payload) {
    if (kalvor_nl_send_msg(fd_, 0, payload.data(), static_cast<uint16_t>(payload.size())) != 0) return {};
    const uint32_t seq = __atomic_load_n(&nl_seqno, __ATOMIC_SEQ_CST);
    const auto len = static_cast<uint32_t>((sizeof(nlmsghdr) + payload.size() + 3) & ~size_t{3});
    nlmsghdr hdr{len, KALVOR_NL_EVENT, 0, seq, static_cast<uint32_t>(getpid()) & kPortMask};
    bytes m(len, 0);
    std::memcpy(m.data(), &hdr, sizeof hdr);
    if (!payload.empty()) std::memcpy(m.data() + sizeof hdr, payload.data(), payload.size());
    return m;
  }

  // Sends probes until every client has received the latest one (so the
  // server serves them all), reading everything before it: afterwards each
  // client's stream stands right after that probe.
  bool sync(const std::vector<event_client *> &clients) {
    bool all = false;
    testutil::eventually(
        [&] {
          const bytes probe = send({'s', 'y', 'n', 'c'});
          all = !probe.empty();
          bool closed = false;
          for (event_client *c : clients) {
            std::optional<bytes> last;
            while (auto m = c->next(0)) last = std::move(m);
            all = all && last.has_value() && *last == probe;
            closed = closed || c->at_eof();
          }
          // A client that the server closed never gets there.
          return all || closed;
        },
        std::chrono::milliseconds(kWaitMs));
    return all;
  }

 private:
  int fd_;
};

bytes pattern(size_t len, uint32_t seed) {
  bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed * 31u + i * 7u + 1u);
  return b;
}

struct stat_result {
  bool exists = false;
  struct stat st {};
};
stat_result stat_path(const char *path) {
  stat_result r;
  r.exists = lstat(path, &r.st) == 0;
  return r;
}

// Runs body in a forked child; its text is empty on success, else what went wrong.
std::string in_child(const std::function<std::string()> &body) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = fork();
  if (pid == 0) {
    hostsafety::fresh_thread_ids_after_fork();
    alarm(120);  // a hang ends the child, and the parent sees the signal
    close(pipe_fds[0]);
    const std::string why = body();
    (void)!write(pipe_fds[1], why.data(), why.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "fork or waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with status " + std::to_string(status);
  return why;
}

class EventServer : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    ASSERT_TRUE(sender_.ok()) << std::strerror(errno);
  }
  void TearDown() override { (void)kalvor_nl_event_server_stop(); }

  daemon_sender sender_;
};

TEST_F(EventServer, StartedTwiceItDeliversEachMessageOnceAndInOrderToEveryClient) {
  ASSERT_EQ(kalvor_nl_event_server_start(), 0) << fake::android_transcript();
  ASSERT_EQ(kalvor_nl_event_server_start(), 0);
  const stat_result path = stat_path(kPath);
  ASSERT_TRUE(path.exists);
  EXPECT_TRUE(S_ISSOCK(path.st.st_mode));
  EXPECT_EQ(path.st.st_mode & 0777, 0666u);

  // No waiting for the server thread: a client whose connect has returned
  // hears the next message.
  event_client a;
  event_client b;
  ASSERT_TRUE(a.ok() && b.ok());
  // Empty, unaligned and full-size payloads.
  std::vector<bytes> sent;
  for (const size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{100}, size_t{KALVOR_NL_MSG_MAX_LEN - 16}}) {
    sent.push_back(sender_.send(pattern(len, static_cast<uint32_t>(len))));
    ASSERT_FALSE(sent.back().empty());
  }
  const bytes last = sender_.send({'e', 'n', 'd'});
  for (event_client *c : {&a, &b}) {
    for (const bytes &m : sent) ASSERT_EQ(c->next(), std::optional<bytes>(m));
    // Nothing twice: the next message is the last one sent.
    EXPECT_EQ(c->next(), std::optional<bytes>(last));
  }
}

TEST_F(EventServer, StopClosesTheConnectionsAndRemovesThePathAndALaterStartServesAgain) {
  ASSERT_EQ(kalvor_nl_event_server_start(), 0) << fake::android_transcript();
  event_client before;
  ASSERT_TRUE(sender_.sync({&before}));
  EXPECT_EQ(kalvor_nl_event_server_stop(), 0);
  EXPECT_FALSE(stat_path(kPath).exists);
  EXPECT_TRUE(before.closed_by_server());
  EXPECT_EQ(kalvor_nl_event_server_stop(), -1);

  ASSERT_EQ(kalvor_nl_event_server_start(), 0) << fake::android_transcript();
  event_client after;
  ASSERT_TRUE(sender_.sync({&after}));
  const bytes m = sender_.send(pattern(40, 7));
  EXPECT_EQ(after.next(), std::optional<bytes>(m));
}

// What holds the path when start comes.
enum class occupant { stale_socket, live_listener, regular_file };
struct path_case {
  const char *name;
  occupant what;
  bool start_succeeds;
};

class EventServerPath : public EventServer, public ::testing::WithParamInterface<path_case> {};

TEST_P(EventServerPath, StartReplacesOnlyAStaleSocketOfItsOwn) {
  const path_case &pc = GetParam();
  unlink(kPath);
  int listener = -1;
  switch (pc.what) {
    case occupant::stale_socket: close(listen_unix(kPath)); break;  // the file stays, nobody listens
    case occupant::live_listener: listener = listen_unix(kPath); break;
    case occupant::regular_file: {
      const int fd = open(kPath, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
      break;
    }
  }
  const stat_result before = stat_path(kPath);
  ASSERT_TRUE(before.exists);
  const int fds_before = testutil::open_fd_count();

  EXPECT_EQ(kalvor_nl_event_server_start(), pc.start_succeeds ? 0 : -1) << fake::android_transcript();
  const stat_result after = stat_path(kPath);
  ASSERT_TRUE(after.exists);
  if (pc.start_succeeds) {
    EXPECT_NE(after.st.st_ino, before.st.st_ino);
    event_client c;
    EXPECT_TRUE(sender_.sync({&c}));
  } else {
    // Left as it was, nothing of the failed start still open, and the failure logged.
    EXPECT_EQ(after.st.st_ino, before.st.st_ino);
    EXPECT_EQ(after.st.st_mode, before.st.st_mode);
    EXPECT_EQ(testutil::open_fd_count(), fds_before);
    EXPECT_TRUE(fake::contains(fake::sink::android, "left alone")) << fake::android_transcript();
    EXPECT_EQ(kalvor_nl_event_server_stop(), -1);
  }
  if (listener >= 0) {
    // The other listener still gets its clients.
    const int client = connect_unix(kPath);
    EXPECT_GE(client, 0);
    pollfd pfd{listener, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, kWaitMs), 1);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
    close(listener);
  }
  if (!pc.start_succeeds) unlink(kPath);
}

INSTANTIATE_TEST_SUITE_P(Occupants, EventServerPath,
                         ::testing::Values(path_case{"StaleSocket", occupant::stale_socket, true},
                                           path_case{"LiveListener", occupant::live_listener, false},
                                           path_case{"RegularFile", occupant::regular_file, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// What a client read of a burst of count messages from seq first on.
struct burst_view {
  uint32_t events = 0;
  uint32_t notices = 0;
  uint64_t lost = 0;
  std::string fault;  // empty when the stream was as it must be
};

// Reads until every message of the burst arrived or was counted lost. Each
// notice must stand exactly where the messages it counts are missing.
// A pause of a millisecond after every pause_every messages makes it slow.
burst_view read_burst(event_client &c, uint32_t first, uint32_t count, const bytes &payload, uint32_t pause_every = 0) {
  burst_view v;
  uint64_t expected = first;
  const uint64_t end = uint64_t{first} + count;
  while (expected < end) {
    const std::optional<bytes> m = c.next();
    if (!m) {
      v.fault = "the stream stopped before seq " + std::to_string(expected);
      return v;
    }
    if (type_of(*m) == NLMSG_OVERRUN) {
      const uint32_t n = m->size() == 20 ? u32_at(*m, 16) : 0;
      if (n == 0 || u16_at(*m, 6) != 0 || seq_of(*m) != 0 ||
          u32_at(*m, 12) != (static_cast<uint32_t>(getpid()) & kPortMask)) {
        v.fault = "bad notice " + testutil::hex(m->data(), m->size());
        return v;
      }
      expected += n;
      v.lost += n;
      ++v.notices;
    } else if (type_of(*m) == KALVOR_NL_EVENT && seq_of(*m) == expected &&
               std::equal(payload.begin(), payload.end(), m->begin() + 16)) {
      ++expected;
      ++v.events;
      if (pause_every != 0 && v.events % pause_every == 0) std::this_thread::sleep_for(1ms);
    } else {
      v.fault = "seq " + std::to_string(expected) + " expected, type " + std::to_string(type_of(*m)) + " seq " +
                std::to_string(seq_of(*m)) + " came";
      return v;
    }
  }
  if (expected != end) v.fault = "a notice counted past the burst";
  return v;
}

TEST_F(EventServer, ASlowClientLosesMessagesAloneAndIsToldHowManyWhereTheyAreMissing) {
  util_log_mask = 0;  // a line per message would only slow the burst down
  ASSERT_EQ(kalvor_nl_event_server_start(), 0);
  event_client stalled;  // reads only after the burst
  event_client dawdler;  // reads all along, but slowly
  event_client reader;   // keeps up
  ASSERT_TRUE(sender_.sync({&stalled, &dawdler, &reader}));

  // Far more than a connection's buffers hold; every call returns.
  constexpr uint32_t kBurst = 20000;
  const bytes payload = pattern(KALVOR_NL_MSG_MAX_LEN - 16, 3);
  const uint32_t first = __atomic_load_n(&nl_seqno, __ATOMIC_SEQ_CST) + 1;
  burst_view dawdled;
  std::thread dawdling([&] { dawdled = read_burst(dawdler, first, kBurst, payload, 16); });
  uint32_t kept_up = 0;
  for (uint32_t i = 0; i < kBurst; ++i) {
    ASSERT_EQ(sender_.send(payload).size(), size_t{KALVOR_NL_MSG_MAX_LEN});
    while (auto r = reader.next(0)) {
      EXPECT_EQ(seq_of(*r), first + kept_up);
      ++kept_up;
    }
  }
  const burst_view rest = read_burst(reader, first + kept_up, kBurst - kept_up, payload);
  EXPECT_EQ(rest.fault, "");
  EXPECT_EQ(rest.lost, 0u);
  const burst_view stalled_view = read_burst(stalled, first, kBurst, payload);
  EXPECT_EQ(stalled_view.fault, "");
  EXPECT_GE(stalled_view.events, 1u);
  EXPECT_EQ(stalled_view.notices, 1u);
  EXPECT_EQ(stalled_view.events + stalled_view.lost, kBurst);
  dawdling.join();
  EXPECT_EQ(dawdled.fault, "");
  EXPECT_EQ(dawdled.events + dawdled.lost, kBurst);

  // And then what comes later, nothing lost.
  std::vector<bytes> later;
  for (uint32_t i = 0; i < 3; ++i) later.push_back(sender_.send(pattern(20, i)));
  for (event_client *c : {&stalled, &dawdler, &reader}) {
    for (const bytes &l : later) EXPECT_EQ(c->next(), std::optional<bytes>(l));
  }
}

TEST_F(EventServer, AConnectionOverThePerUidLimitIsClosed) {
  ASSERT_EQ(kalvor_nl_event_server_start(), 0);
  constexpr int kPerUid = 32;  // every client here has this test's uid
  std::vector<std::unique_ptr<event_client>> clients;
  std::vector<event_client *> served;
  for (int i = 0; i < kPerUid; ++i) {
    clients.push_back(std::make_unique<event_client>());
    served.push_back(clients.back().get());
  }
  ASSERT_TRUE(sender_.sync(served));

  event_client extra;
  ASSERT_TRUE(extra.ok());  // the backlog takes it; the server then closes it
  EXPECT_TRUE(extra.closed_by_server());
  EXPECT_TRUE(fake::contains(fake::sink::android, "refused a connection of uid")) << fake::android_transcript();
  const bytes m = sender_.send(pattern(8, 1));
  for (event_client *c : served) EXPECT_EQ(c->next(), std::optional<bytes>(m));

  // A place that comes free is taken again.
  clients.back().reset();
  std::unique_ptr<event_client> next;
  // Until the server has seen that client go, a new one is over the limit too.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        next = std::make_unique<event_client>();
        served.back() = next.get();
        return sender_.sync(served);
      },
      std::chrono::milliseconds(kWaitMs)));
}

TEST_F(EventServer, StartAndStopAreSafeWhileAnotherThreadBroadcasts) {
  util_log_mask = 0;
  std::atomic<bool> done{false};
  // Only this thread sends here: seq_of tells the order, not daemon_sender.
  std::thread daemon([&] {
    const bytes payload = pattern(64, 9);
    while (!done.load()) (void)kalvor_nl_send_msg(sender_.fd(), 0, payload.data(), 64);
  });
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(kalvor_nl_event_server_start(), 0);
    event_client c;
    std::optional<bytes> m = c.next();
    ASSERT_TRUE(m.has_value());
    for (int i = 0; i < 10; ++i) {
      const std::optional<bytes> n = c.next();
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(seq_of(*n), seq_of(*m) + 1);
      m = n;
    }
    EXPECT_EQ(kalvor_nl_event_server_stop(), 0);
    EXPECT_TRUE(c.closed_by_server());
  }
  done = true;
  daemon.join();
}

// The child of a serving process has no server: its calls concern its own,
// and its copies of the parent's descriptors do not keep them alive.
TEST_F(EventServer, AForkedChildHasNoServerAndCanStartItsOwnOnceThePathIsFree) {
  util_log_mask = 0;  // the child logs; no lock of the fake may be held at the fork
  ASSERT_EQ(kalvor_nl_event_server_start(), 0);
  event_client client;
  ASSERT_TRUE(sender_.sync({&client}));

  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(to_parent, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    hostsafety::fresh_thread_ids_after_fork();
    alarm(120);
    char c = 0;
    if (kalvor_nl_event_server_stop() != -1) _exit(1);
    if (kalvor_nl_event_server_start() != -1) _exit(2);  // the parent's live socket holds the path
    if (write(to_parent[1], "r", 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(3);
    if (kalvor_nl_event_server_start() != 0) _exit(4);
    if (write(to_parent[1], "s", 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(5);
    if (kalvor_nl_event_server_stop() != 0) _exit(6);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(to_child[0]);
  close(to_parent[1]);
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  const bytes m = sender_.send(pattern(12, 5));
  EXPECT_EQ(client.next(), std::optional<bytes>(m));
  // The child still runs, yet its copy of the connection does not keep it open.
  EXPECT_EQ(kalvor_nl_event_server_stop(), 0);
  EXPECT_TRUE(client.closed_by_server());

  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  const int to_childs_server = connect_unix(kPath);
  EXPECT_GE(to_childs_server, 0);
  close(to_childs_server);
  ASSERT_EQ(write(to_child[1], "q", 1), 1);
  close(to_child[1]);
  close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(stat_path(kPath).exists);
}

// Init's socket comes as a descriptor number in the environment. Each case
// runs in a child of its own: a process adopts that socket for good.
TEST_F(EventServer, ASocketFromInitIsServedAndKeptAcrossStop) {
  const std::string why = in_child([] {
    const std::string init_path = std::string(kPath) + ".init";
    unlink(init_path.c_str());
    const int init_fd = listen_unix(init_path.c_str(), 0);  // as init passes it, inheritable
    int pipe_fds[2];
    if (init_fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("setup failed");
    const char *env = "ANDROID_SOCKET_kalvor_event_socket";
    for (const std::string &bad : {std::string("x1"), std::string("-1"), std::to_string(pipe_fds[0])}) {
      setenv(env, bad.c_str(), 1);
      if (kalvor_nl_event_server_start() != -1) return "started on " + bad;
    }
    setenv(env, std::to_string(init_fd).c_str(), 1);
    daemon_sender sender;
    for (int round = 0; round < 2; ++round) {
      if (kalvor_nl_event_server_start() != 0) return std::string("no start on init's socket");
      if (stat_path(kPath).exists) return std::string("bound the path although init gave a socket");
      event_client c(init_path.c_str());
      if (!sender.sync({&c})) return std::string("init's socket not served");
      if (kalvor_nl_event_server_stop() != 0) return std::string("stop failed");
      if (!c.closed_by_server()) return std::string("connection left open");
      if (!stat_path(init_path.c_str()).exists) return std::string("init's path removed");
      if (fcntl(init_fd, F_GETFD) != FD_CLOEXEC) return std::string("init's socket closed, or not close-on-exec");
    }
    unlink(init_path.c_str());
    return std::string();
  });
  EXPECT_EQ(why, "");
}

}  // namespace
