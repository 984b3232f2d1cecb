// SPDX-License-Identifier: Apache-2.0
// The event channel's paths on the kernel the test runs on: the path a client
// finds, every event exactly once and in order on each path, a process
// without capabilities that still hears the daemon, and that only the daemon
// is believed (root, the client's own uid, or the owner of the daemon's
// command socket). Some kernels grant the generic event group and others
// refuse it; the test asks the kernel first and expects accordingly.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "daemon_sender.h"
#include "fake_platform.h"
#include "fork_safety.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kernel_probe.h"
#include "privileges.h"
#include "test_util.h"

KALVOR_ALLOW_THREADS_AFTER_FORK()

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemonUid = 1234;
constexpr int kEvents = 20;
// Generous: the ARM builds run these in an emulated guest.
constexpr std::chrono::milliseconds kEventWait = 60s;
constexpr std::chrono::milliseconds kChildLimit = 120s;
constexpr const char *kMarker = "MARK";
constexpr const char *kNoPath = "no event path works";

const testutil::event_group_probe &kernel() {
  static const testutil::event_group_probe probe = testutil::probe_generic_event_group();
  return probe;
}

std::string path_name(int path) {
  const char *name = kalvor_nl_event_path_name(path);
  return name != nullptr ? name : "invalid " + std::to_string(path);
}

// The path a root client takes with KALVOR_EVENT_PATH set to mode (null:
// unset), with the event server running; NONE where it cannot work here.
int root_path(const char *mode) {
  const std::string m = mode != nullptr ? mode : "auto";
  if (m == "generic") return kernel().granted ? KALVOR_EVENT_PATH_GENERIC : KALVOR_EVENT_PATH_NONE;
  if (m == "usersock") return KALVOR_EVENT_PATH_USERSOCK;
  if (m == "socket") return KALVOR_EVENT_PATH_SOCKET;
  return kernel().granted ? KALVOR_EVENT_PATH_GENERIC : KALVOR_EVENT_PATH_USERSOCK;
}

std::string joined(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> sequence() {
  std::vector<std::string> names;
  names.reserve(kEvents + 1);
  for (int i = 0; i < kEvents; ++i) names.push_back("E" + std::to_string(i));
  names.emplace_back(kMarker);
  return names;
}

using testutil::daemon_sender;
using testutil::named_event;

// Sends the events of sequence() in order; false at the first that fails.
[[nodiscard]] bool send_sequence(const daemon_sender &daemon) {
  const auto names = sequence();
  return std::all_of(names.begin(), names.end(), [&daemon](const std::string &name) { return daemon.send(name); });
}

// The names of the events a registration received, in order.
class recorder {
 public:
  static void cb(uint32_t, const kalvor_nl_event_info *info, void *data) {
    auto *self = static_cast<recorder *>(data);
    const std::string name = testutil::event_name(*info);
    const std::lock_guard<std::mutex> guard(self->mutex_);
    self->seen_.push_back(name);
  }
  std::vector<std::string> seen() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  bool wait_for(const std::string &name) const {
    return testutil::eventually(
        [&] {
          const auto got = seen();
          return std::find(got.begin(), got.end(), name) != got.end();
        },
        kEventWait);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A registration of this process's client, its path forced with
// KALVOR_EVENT_PATH = mode (null: unset), which is read at the listener's
// start only.
class client {
 public:
  explicit client(const char *mode) {
    if (mode != nullptr) {
      setenv("KALVOR_EVENT_PATH", mode, 1);
    } else {
      unsetenv("KALVOR_EVENT_PATH");
    }
    rc = kalvor_client_register(recorder::cb, &rec, &hdl_);
    path = kalvor_client_event_path();
    unsetenv("KALVOR_EVENT_PATH");
  }
  ~client() { stop(); }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  // Releases and joins the listener; the record is final after it.
  void stop() {
    if (rc != 0 || stopped_) return;
    stopped_ = true;
    EXPECT_EQ(kalvor_client_release(hdl_), 0);
    EXPECT_EQ(kalvor_client_thread_wait(), 0);
    EXPECT_EQ(kalvor_client_event_path(), KALVOR_EVENT_PATH_NONE);
  }

  recorder rec;
  int rc = -1;
  int path = KALVOR_EVENT_PATH_NONE;

 private:
  uint32_t hdl_ = 0;
  bool stopped_ = false;
};

class event_server {
 public:
  event_server() : ok_(kalvor_nl_event_server_start() == 0) {}
  ~event_server() {
    if (ok_) {
      EXPECT_EQ(kalvor_nl_event_server_stop(), 0);
    }
  }
  event_server(const event_server &) = delete;
  event_server &operator=(const event_server &) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Lines of text both ways between the test and a forked child, each read
// bounded by a limit.
class line_link {
 public:
  explicit line_link(int fd = -1) : fd_(fd) {}
  ~line_link() { close_now(); }
  line_link(const line_link &) = delete;
  line_link &operator=(const line_link &) = delete;

  [[nodiscard]] bool send(const std::string &line) const {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line, or nothing at the end of the stream, on a failure or
  // when limit has passed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }
  void close_now() { adopt(-1); }
  void adopt(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
  std::string buffered_;
};

// A forked child that runs body and exits with what it returns. It dies with
// the test process; a child still running when the object goes is told so
// (its link closes) and is killed when it does not end within the limit.
class child_process {
 public:
  explicit child_process(const std::function<int(line_link &)> &body) {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(120);
      line_link link(fds[1]);
      _exit(body(link));
    }
    close(fds[1]);
    link_.adopt(fds[0]);
  }
  ~child_process() { (void)finish(); }
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  line_link &link() { return link_; }
  std::string read_line() { return link_.read_line(kChildLimit).value_or("(no line)"); }
  // Its exit code, once it has ended; -1 when it was killed or never ran.
  int finish() {
    if (pid_ <= 0) return -1;
    link_.close_now();
    const int status = hostsafety::wait_child(pid_, kChildLimit);
    pid_ = -1;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  line_link link_;
};

// The words of a line that starts with key, or nothing.
std::optional<std::vector<std::string>> words_after(const std::string &line, const std::string &key) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != key) return std::nullopt;
  std::vector<std::string> words;
  while (in >> word) words.push_back(word);
  return words;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class EventChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    ASSERT_TRUE(kernel().error.empty()) << "cannot tell what this kernel does with the event group: " << kernel().error;
    static const bool said = [] {
      std::printf("this kernel %s the generic event group\n", kernel().granted ? "grants" : "refuses");
      return true;
    }();
    (void)said;
    fake::reset();
    ::unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
};

// ---- The path found, and no event twice ----------------------------------------

// The daemon sends on every path at once (this process serves the event
// socket); the client finds its path, or is forced onto one, and hears each
// event once, in order. A refused generic group is logged where it is tried.
class ExactlyOnce : public EventChannel, public ::testing::WithParamInterface<const char *> {};

TEST_P(ExactlyOnce, TheClientsPathDeliversEveryEventOnceInOrder) {
  const char *mode = GetParam();
  const event_server server;
  ASSERT_TRUE(server.ok());
  testutil::log_file_capture log(KALVOR_LOG_ERROR);
  ASSERT_TRUE(log.ok());
  client c(mode);
  const int want = root_path(mode);
  const std::string forced = mode != nullptr ? mode : "";
  const bool tries_generic = forced != "usersock" && forced != "socket";
  if (tries_generic || kernel().granted) {
    EXPECT_EQ(has(log.text(), "refused the event group"), !kernel().granted) << log.text();
  }
  if (want == KALVOR_EVENT_PATH_NONE) {
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(path_name(c.path), path_name(KALVOR_EVENT_PATH_NONE));
    EXPECT_TRUE(has(log.text(), kNoPath)) << log.text();
    return;
  }
  ASSERT_EQ(c.rc, 0) << log.text();
  EXPECT_EQ(path_name(c.path), path_name(want));
  const daemon_sender daemon;
  ASSERT_TRUE(send_sequence(daemon)) << std::strerror(errno);
  EXPECT_TRUE(c.rec.wait_for(kMarker)) << log.text();
  c.stop();
  EXPECT_EQ(c.rec.seen(), sequence());
}

INSTANTIATE_TEST_SUITE_P(Mode, ExactlyOnce, ::testing::Values(nullptr, "auto", "generic", "usersock", "socket"),
                         [](const auto &param_info) {
                           return param_info.param != nullptr ? std::string(param_info.param) : std::string("unset");
                         });

// ---- A client without capabilities -------------------------------------------

// A process of uid 65534 with no capability: registers when told to and
// reports the result, then what it received up to the marker.
int unprivileged_client(line_link &link) {
  hostsafety::fresh_thread_ids_after_fork();
  const testutil::log_file_capture log(KALVOR_LOG_ERROR);
  if (const std::string err = testutil::become_user(kNobody, testutil::caps_to_reach(KALVOR_EVENT_SOCKET_PATH));
      !err.empty()) {
    (void)link.send("error " + err);
    return 1;
  }
  if (!link.send("ready") || link.read_line(kChildLimit) != "go") return 2;
  unsetenv("KALVOR_EVENT_PATH");
  recorder rec;
  uint32_t hdl = 0;
  const int rc = kalvor_client_register(recorder::cb, &rec, &hdl);
  const int path = kalvor_client_event_path();
  (void)link.send("registered " + std::to_string(rc) + " " + std::to_string(path) + " " +
                  (has(log.text(), kNoPath) ? "1" : "0"));
  if (rc != 0) return 0;
  (void)rec.wait_for(kMarker);
  const bool released = kalvor_client_release(hdl) == 0 && kalvor_client_thread_wait() == 0;
  (void)link.send("seen " + joined(rec.seen()));
  return released ? 0 : 3;
}

class Unprivileged : public EventChannel, public ::testing::WithParamInterface<bool> {};

TEST_P(Unprivileged, AClientWithoutCapabilitiesHearsTheDaemonWhereAPathLetsIt) {
  const bool serving = GetParam();
  child_process child(unprivileged_client);
  ASSERT_EQ(child.read_line(), "ready");
  std::optional<event_server> server;
  if (serving) {
    ASSERT_TRUE(server.emplace().ok());
  }
  ASSERT_TRUE(child.link().send("go"));
  const auto reg = words_after(child.read_line(), "registered");
  ASSERT_TRUE(reg && reg->size() == 3) << "the child did not register";
  const int want =
      kernel().granted ? KALVOR_EVENT_PATH_GENERIC : (serving ? KALVOR_EVENT_PATH_SOCKET : KALVOR_EVENT_PATH_NONE);
  EXPECT_EQ(path_name(std::stoi((*reg)[1])), path_name(want));
  if (want == KALVOR_EVENT_PATH_NONE) {
    EXPECT_EQ((*reg)[0], "-1");
    EXPECT_EQ((*reg)[2], "1") << "no line saying that " << kNoPath;
  } else {
    ASSERT_EQ((*reg)[0], "0");
    const daemon_sender daemon;
    ASSERT_TRUE(send_sequence(daemon)) << std::strerror(errno);
    EXPECT_EQ(child.read_line(), "seen " + joined(sequence()));
  }
  EXPECT_EQ(child.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Server, Unprivileged, ::testing::Bool(),
                         [](const auto &param_info) { return param_info.param ? "Serving" : "NotServing"; });

// ---- Forgeries ---------------------------------------------------------------------

// Multicasts datagram to the event group of protocol from a fresh socket: 0,
// or the errno of the failed send.
int multicast(int protocol, const std::vector<uint8_t> &datagram) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno;
  const int err = testutil::multicast_to_event_group(fd, datagram.data(), datagram.size()) ? 0 : errno;
  close(fd);
  return err;
}

// A process of uid 65534 with CAP_NET_ADMIN alone, as many system services
// run: multicasts a well-formed event on both netlink paths when told to.
int forger(line_link &link) {
  if (const std::string err = testutil::become_user(kNobody, testutil::cap_bit(CAP_NET_ADMIN)); !err.empty()) {
    (void)link.send("error " + err);
    return 1;
  }
  if (!link.send("ready") || link.read_line(kChildLimit) != "go") return 2;
  const int generic = multicast(NETLINK_GENERIC, testutil::event_datagram(named_event("FORGED_G")));
  const int usersock = multicast(NETLINK_USERSOCK, testutil::event_datagram(named_event("FORGED_U")));
  return link.send("sent " + std::to_string(generic) + " " + std::to_string(usersock)) ? 0 : 3;
}

// The netlink paths, where anyone with CAP_NET_ADMIN (generic) or anyone at
// all (usersock) can multicast to the group. A forged event server is the
// SOCKET path's counterpart (DaemonOfAnotherUid).
class Forgery : public EventChannel, public ::testing::WithParamInterface<const char *> {};

TEST_P(Forgery, AMulticastTheDaemonDidNotSendIsDroppedCountedAndLogged) {
  child_process child(forger);
  ASSERT_EQ(child.read_line(), "ready");
  testutil::log_file_capture log(KALVOR_LOG_ERROR);
  ASSERT_TRUE(log.ok());
  client c(GetParam());
  const int want = root_path(GetParam());
  if (want == KALVOR_EVENT_PATH_NONE) {
    EXPECT_EQ(c.rc, -1);
    EXPECT_TRUE(has(log.text(), kNoPath)) << log.text();
    return;
  }
  ASSERT_EQ(c.rc, 0) << log.text();
  ASSERT_EQ(path_name(c.path), path_name(want));
  // Drops are reported at most once a second: an earlier case's report
  // must be older than that, or this case's drop is only counted.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(child.link().send("go"));
  const auto sent = words_after(child.read_line(), "sent");
  ASSERT_TRUE(sent && sent->size() == 2) << "the forger did not report";
  EXPECT_EQ((*sent)[want == KALVOR_EVENT_PATH_GENERIC ? 0 : 1], "0") << "the forger could not send";
  EXPECT_EQ(child.finish(), 0);

  // Datagrams are served in order: once the genuine one is in, the forged
  // ones have been dealt with.
  const daemon_sender daemon;
  ASSERT_TRUE(daemon.send("GENUINE")) << std::strerror(errno);
  EXPECT_TRUE(c.rec.wait_for("GENUINE")) << log.text();
  c.stop();
  EXPECT_EQ(c.rec.seen(), std::vector<std::string>{"GENUINE"});
  const std::string text = log.text();
  std::smatch m;
  const std::regex line(
      "dropped a datagram from port [0-9]+ uid 65534 that the daemon did not send \\(([0-9]+) dropped since the "
      "last report\\)");
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  EXPECT_GE(std::stoul(m[1].str()), 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(Mode, Forgery, ::testing::Values("generic", "usersock"),
                         [](const auto &param_info) { return std::string(param_info.param); });

// ---- A daemon of another uid ------------------------------------------------------

// A listening socket at the daemon's command socket path, owned by uid, as
// the daemon's own would be; removed again at the end.
class command_socket {
 public:
  explicit command_socket(uid_t uid) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0 &&
          chown(KALVOR_CONNECT_SOCKET_PATH, uid, uid) == 0;
  }
  ~command_socket() {
    ::unlink(KALVOR_CONNECT_SOCKET_PATH);
    if (fd_ >= 0) close(fd_);
  }
  command_socket(const command_socket &) = delete;
  command_socket &operator=(const command_socket &) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The folder of the event socket, handed to uid for the daemon to bind in,
// and back to root at the end (the server removes its socket; a stale one
// goes too).
class socket_folder_for {
 public:
  explicit socket_folder_for(uid_t uid) : folder_(KALVOR_EVENT_SOCKET_PATH) {
    folder_.erase(folder_.rfind('/'));
    ok_ = chown(folder_.c_str(), uid, uid) == 0;
  }
  ~socket_folder_for() {
    ::unlink(KALVOR_EVENT_SOCKET_PATH);
    EXPECT_EQ(chown(folder_.c_str(), 0, 0), 0);
  }
  socket_folder_for(const socket_folder_for &) = delete;
  socket_folder_for &operator=(const socket_folder_for &) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_ = false;
};

// The daemon as a process of uid with CAP_NET_ADMIN (the generic group takes
// multicasts from nobody else): serves the event socket, sends the sequence
// when told to, and stops at "quit" or when the test goes away.
int daemon_of(uid_t uid, line_link &link) {
  hostsafety::fresh_thread_ids_after_fork();
  const uint64_t caps = testutil::cap_bit(CAP_NET_ADMIN) | testutil::caps_to_reach(KALVOR_EVENT_SOCKET_PATH);
  if (const std::string err = testutil::become_user(uid, caps); !err.empty()) {
    (void)link.send("error " + err);
    return 1;
  }
  if (kalvor_nl_event_server_start() != 0) {
    (void)link.send("error the event server did not start");
    return 2;
  }
  (void)link.send("ready");
  bool sent_all = true;
  for (auto line = link.read_line(kChildLimit); line && *line == "send"; line = link.read_line(kChildLimit)) {
    const daemon_sender daemon;
    sent_all = send_sequence(daemon) && sent_all;
    (void)link.send(sent_all ? "sent" : "error a send failed");
  }
  return kalvor_nl_event_server_stop() == 0 && sent_all ? 0 : 3;
}

struct daemon_case {
  const char *name;
  const char *mode;   // of the root client
  uid_t daemon_uid;   // the command socket is kDaemonUid's
  bool socket_later;  // the command socket appears after the registration
};

void PrintTo(const daemon_case &c, std::ostream *os) { *os << c.name; }

class DaemonOfAnotherUid : public EventChannel, public ::testing::WithParamInterface<daemon_case> {};

TEST_P(DaemonOfAnotherUid, TheOwnerOfTheCommandSocketIsHeardAndNoOneElse) {
  const daemon_case &param = GetParam();
  std::optional<command_socket> command;
  if (!param.socket_later) {
    ASSERT_TRUE(command.emplace(kDaemonUid).ok()) << std::strerror(errno);
  }
  const socket_folder_for folder(param.daemon_uid);
  ASSERT_TRUE(folder.ok()) << std::strerror(errno);
  child_process child([&param](line_link &link) { return daemon_of(param.daemon_uid, link); });
  ASSERT_EQ(child.read_line(), "ready");

  testutil::log_file_capture log(KALVOR_LOG_ERROR);
  ASSERT_TRUE(log.ok());
  client c(param.mode);
  // A daemon that starts after its clients is heard too.
  if (param.socket_later) {
    ASSERT_TRUE(command.emplace(kDaemonUid).ok()) << std::strerror(errno);
  }
  const int want = param.daemon_uid == kDaemonUid ? root_path(param.mode) : KALVOR_EVENT_PATH_NONE;
  if (want == KALVOR_EVENT_PATH_NONE) {
    // The server's peer credentials are checked when the client connects.
    EXPECT_EQ(c.rc, -1);
    EXPECT_TRUE(has(log.text(), kNoPath)) << log.text();
  } else {
    ASSERT_EQ(c.rc, 0) << log.text();
    EXPECT_EQ(path_name(c.path), path_name(want));
    ASSERT_TRUE(child.link().send("send"));
    EXPECT_EQ(child.read_line(), "sent");
    EXPECT_TRUE(c.rec.wait_for(kMarker)) << log.text();
    c.stop();
    EXPECT_EQ(c.rec.seen(), sequence());
  }
  ASSERT_TRUE(child.link().send("quit"));
  EXPECT_EQ(child.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Path, DaemonOfAnotherUid,
                         ::testing::Values(daemon_case{"Auto", "auto", kDaemonUid, false},
                                           daemon_case{"Usersock", "usersock", kDaemonUid, false},
                                           daemon_case{"Socket", "socket", kDaemonUid, false},
                                           daemon_case{"AutoBeforeTheCommandSocket", "auto", kDaemonUid, true},
                                           daemon_case{"SocketServedByAnotherUid", "socket", kNobody, false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
