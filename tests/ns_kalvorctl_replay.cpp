// SPDX-License-Identifier: Apache-2.0
// Record on a device, replay on a host: kalvorctl events --record writes
// what arrives as a kalvor-simd script, kalvor-simd --script replays it with
// its timing, and a replay recorded again gives the same file and the same
// bytes on the wire. Also: kalvorctl events stops however stalled its
// standard output is, prints arrival times, and reads numbers as decimal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"
#include "test_util.h"
#include "tool_runner.h"

using nlohmann::json;

namespace {

constexpr int kWaitMs = 20000;
const std::string kDir = KALVOR_PATH_PREFIX "/data/vendor/kalvor/";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

std::vector<uint8_t> encode(const kalvor_nl_event_info &event) {
  std::vector<uint8_t> block = testutil::event_block(event);
  EXPECT_FALSE(block.empty());
  return block;
}

// Every event message block multicast on the event group, as the test's own
// socket receives it: on NETLINK_GENERIC, or on NETLINK_USERSOCK where the
// kernel refuses the generic group (the daemon's sends reach both).
class capture {
 public:
  capture() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, testutil::event_group_protocol());
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = KALVOR_NL_EVENT_GROUPS;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int size = 4 << 20;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~capture() {
    if (fd_ >= 0) close(fd_);
  }
  capture(const capture &) = delete;
  capture &operator=(const capture &) = delete;
  bool ok() const { return fd_ >= 0; }

  // The blocks (the bytes after the netlink header) of the next n datagrams.
  std::vector<std::vector<uint8_t>> take(size_t n) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[4096];
    while (out.size() < n) {
      struct pollfd pfd {
        fd_, POLLIN, 0
      };
      if (poll(&pfd, 1, kWaitMs) != 1) break;
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got < static_cast<ssize_t>(sizeof(struct nlmsghdr))) continue;
      struct nlmsghdr hdr;
      std::memcpy(&hdr, buf, sizeof hdr);
      if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > static_cast<size_t>(got)) continue;
      out.emplace_back(buf + sizeof hdr, buf + hdr.nlmsg_len);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    util_log_mask = 0;
  }
};

// Records what kalvor-simd sends for `script` until `count` events came.
struct recording {
  std::string file;  // the recording
  std::string err;   // kalvorctl's standard error
  std::string simd;  // kalvor-simd's standard error
  int status = -1;   // kalvorctl's
  int simd_status = -1;
};

recording record(const std::string &script, const std::string &file, size_t count,
                 const std::vector<std::string> &simd_options = {}) {
  recording out;
  tools::child events({tools::kalvorctl(), "events", "--record", file, "--count", std::to_string(count), "--timeout",
                       std::to_string(kWaitMs)});
  if (!events.wait_for_err("listening for daemon events", kWaitMs)) {
    out.err = events.err();
    return out;
  }
  std::vector<std::string> argv = {tools::simd(), "-v", "--script", script, "--exit-at-eof"};
  argv.insert(argv.end(), simd_options.begin(), simd_options.end());
  const auto simd = tools::run(argv, "", kWaitMs);
  out.simd = simd.err;
  out.simd_status = simd.status;
  out.status = events.finish(kWaitMs);
  out.err = events.err();
  out.file = read_file(file);
  return out;
}

// A recording but for its times: arrival comments and sleep lengths.
std::vector<std::string> without_times(const std::string &text) {
  static const std::regex arrival(R"(^# \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$)");
  std::vector<std::string> out;
  for (auto line : tools::lines(text)) {
    if (std::regex_match(line, arrival)) line = "# (arrival time)";
    if (line.starts_with("sleep ")) line = "sleep (gap)";
    out.push_back(line);
  }
  return out;
}

// The sleep lines of a recording, in milliseconds.
std::vector<long> sleeps(const std::string &text) {
  std::vector<long> out;
  for (const auto &line : tools::lines(text)) {
    if (line.starts_with("sleep ")) out.push_back(std::stol(line.substr(6)));
  }
  return out;
}

// When kalvor-simd sent each event, after the first one ("at +X ms").
std::vector<double> send_offsets(const std::string &log) {
  std::vector<double> out;
  static const std::regex sent(R"(: sent (event \d+|block) \(\d+ bytes\) at \+([0-9.]+) ms)");
  for (const auto &line : tools::lines(log)) {
    std::smatch m;
    if (std::regex_search(line, m, sent)) out.push_back(std::stod(m[2]));
  }
  return out;
}

// An event with the bytes that the codec carries unchanged set, followed by
// an attribute of a type the codec does not know: no key word expresses it.
std::vector<uint8_t> unusual_block() {
  kalvor_nl_event_info ev{};
  ev.event = 2;
  ev.param_mask =
      KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_FLOW_INFO | KALVOR_EVT_PARAM_ADDR_INFO | KALVOR_EVT_PARAM_GTWY_INFO;
  ev.link = 3;
  ev.flow_info.flow_id = 0x99;
  ev.flow_info.reserved[0] = 0xf1;
  const uint16_t inet = 2;
  std::memcpy(&ev.addr_info.addr, &inet, 2);
  std::memcpy(&ev.gtwy_info.addr, &inet, 2);
  const uint8_t v4[4] = {10, 0, 0, 9};
  std::memcpy(reinterpret_cast<uint8_t *>(&ev.addr_info.addr) + 2, v4, 4);
  std::memset(ev.addr_info.reserved, 0xa5, sizeof ev.addr_info.reserved);
  ev.addr_info.reserved2[3] = 0x5a;
  ev.gtwy_info.reserved[1] = 0x77;
  auto block = encode(ev);
  const uint8_t unknown[] = {0x0c, 0x00, 0xff, 0x7f, 1, 2, 3, 4, 5, 6, 7, 8};
  block.insert(block.end(), std::begin(unknown), std::end(unknown));
  return block;
}

const char *const kEveryKey =
    "event=1 link=7 dev=rmnet_data0 addr=10.1.2.3/24 cache=3600,7200,0x5,0x6 gw=10.1.2.1/24 dns1=8.8.8.8 "
    "dns2=2001:4860:4860::8888 mtu=1500 flow=0x1234abcd/2 cmd=9 cmd_data=1,2,3,4,5";
const char *const kIpv6 =
    "event=12 dev=abcdefghijklmnop addr=2001:db8::5/64 gw=fe80::1/64 dns1=2001:db8:53::1 dns2=2001:db8:53::2";
// A link attribute two bytes short of its payload.
const char *const kShortBlock = "block=08000010010000000600011007000000";

TEST_F(Replay, ARecordingReplayedAndRecordedAgainIsTheSame) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  capture wire;
  ASSERT_TRUE(wire.ok());
  const std::string unusual = "block=" + hex(unusual_block());
  const std::string script = kDir + "script.txt";
  write_file(script, std::string("# every key, then blocks that no key expresses\n") + kEveryKey + "\nsleep 30\n" +
                         kIpv6 + "\nsleep 20\n" + unusual + "\n" + kShortBlock +
                         "\nevent=15 cmd=42 cmd_data=7,8,9,10,11\n");
  const auto first = record(script, kDir + "first.txt", 5);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.simd_status, 0) << first.simd;
  EXPECT_TRUE(contains(first.err, "recorded 5 event(s) in " + kDir + "first.txt")) << first.err;
  const auto sent = wire.take(5);
  ASSERT_EQ(sent.size(), 5u);

  // Key words where they give the same bytes, the block where they cannot.
  const std::vector<std::string> expected = {
      "# daemon events recorded by kalvorctl events --record; replay: kalvor-simd --script FILE [--speed X]",
      "# (arrival time)",
      kEveryKey,
      "sleep (gap)",
      "# (arrival time)",
      kIpv6,
      "sleep (gap)",
      "# (arrival time)",
      unusual,
      "sleep (gap)",
      "# (arrival time)",
      kShortBlock,
      "sleep (gap)",
      "# (arrival time)",
      "event=15 cmd=42 cmd_data=7,8,9,10,11"};
  EXPECT_EQ(without_times(first.file), expected) << first.file;
  EXPECT_EQ(hex(sent[2]), unusual.substr(6));

  // The recording, replayed and recorded again.
  const auto second = record(kDir + "first.txt", kDir + "second.txt", 5);
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(second.simd_status, 0) << second.simd;
  EXPECT_EQ(without_times(second.file), without_times(first.file)) << second.file;
  const auto replayed = wire.take(5);
  ASSERT_EQ(replayed.size(), 5u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(hex(replayed[i]), hex(sent[i])) << "block " << i;
}

// Each event is in the file as soon as it arrived: a recorder that is killed
// keeps every event it had, each on a whole line.
TEST_F(Replay, ARecordingKeepsEveryEventWhenTheRecorderIsKilled) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const std::string file = kDir + "killed.txt";
  tools::child events({tools::kalvorctl(), "events", "--record", file});
  ASSERT_TRUE(events.wait_for_err("listening for daemon events", kWaitMs)) << events.err();
  write_file(kDir + "two.txt", "event=1 link=1\nsleep 20\nevent=2 link=2\n");
  ASSERT_EQ(tools::run({tools::simd(), "--script", kDir + "two.txt", "--exit-at-eof"}, "", kWaitMs).status, 0);
  std::string text;
  for (int i = 0; i < kWaitMs / 10 && !contains(text, "event=2 link=2\n"); ++i) {
    usleep(10000);
    text = read_file(file);
  }
  events.signal(SIGKILL);
  EXPECT_EQ(events.finish(kWaitMs), 128 + SIGKILL);
  const auto lines = without_times(read_file(file));
  EXPECT_EQ(lines, (std::vector<std::string>{lines.front(), "# (arrival time)", "event=1 link=1", "sleep (gap)",
                                             "# (arrival time)", "event=2 link=2"}));
  EXPECT_EQ(read_file(file).back(), '\n');
}

struct group_member {
  int protocol;
  uint32_t port;
};

// The sockets on the event group, of either netlink path, in this namespace.
std::vector<group_member> event_group_members() {
  std::vector<group_member> members;
  std::ifstream table("/proc/net/netlink");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned long long sk = 0;
    int protocol = 0;
    uint32_t port = 0;
    unsigned groups = 0;
    if (std::sscanf(line.c_str(), "%llx %d %u %x", &sk, &protocol, &port, &groups) == 4 &&
        (protocol == NETLINK_GENERIC || protocol == NETLINK_USERSOCK) && (groups & KALVOR_NL_EVENT_GROUPS) != 0) {
      members.push_back({protocol, port});
    }
  }
  return members;
}

// Any local process may send to the recording's own port; only what comes to
// the event group is the daemon's and goes into the recording.
TEST_F(Replay, DatagramsToTheRecordersPortAreNotRecorded) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const std::string file = kDir + "unicast.txt";
  tools::child events(
      {tools::kalvorctl(), "events", "--record", file, "--count", "1", "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(events.wait_for_err("listening for daemon events", kWaitMs)) << events.err();
  // The library's socket has the pid for its port; the recording's, on the
  // same path, is the other one.
  std::vector<group_member> others;
  for (const group_member &member : event_group_members()) {
    if (member.port != static_cast<uint32_t>(events.pid())) others.push_back(member);
  }
  ASSERT_EQ(others.size(), 1u);
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, others[0].protocol);
  ASSERT_GE(fd, 0);
  struct sockaddr_nl to {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = others[0].port;
  uint8_t datagram[24] = {24, 0, 0, 0, KALVOR_NL_EVENT, 0};
  const uint8_t forged[8] = {0x08, 0x00, 0x00, 0x10, 0x05, 0x00, 0x00, 0x00};  // event 5
  std::memcpy(datagram + 16, forged, sizeof forged);
  ASSERT_EQ(sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(sizeof datagram));
  close(fd);
  write_file(kDir + "one.txt", "event=3 link=1\n");
  ASSERT_EQ(tools::run({tools::simd(), "--script", kDir + "one.txt", "--exit-at-eof"}, "", kWaitMs).status, 0);
  ASSERT_EQ(events.finish(kWaitMs), 0) << events.err();
  const auto lines = without_times(read_file(file));
  EXPECT_EQ(lines, (std::vector<std::string>{lines.front(), "# (arrival time)", "event=3 link=1"}));
  EXPECT_TRUE(contains(events.err(),
                       "1 datagram(s) sent to the recording's own port, not to the event group, were "
                       "not recorded"))
      << events.err();
}

TEST_F(Replay, GapsAreKeptAtSpeedOneScaledAtOtherSpeedsAndDroppedAtZero) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const std::vector<long> gaps = {150, 40, 300, 5};
  std::string script = "event=1\n";
  long total = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    script += "sleep " + std::to_string(gaps[i]) + "\nevent=" + std::to_string(i + 2) + "\n";
    total += gaps[i];
  }
  write_file(kDir + "gaps.txt", script);
  struct speed_case {
    const char *speed;
    double factor;  // the gaps are divided by it; 0: dropped
  };
  for (const auto &c : {speed_case{"1", 1}, speed_case{"2", 2}, speed_case{"0", 0}}) {
    SCOPED_TRACE(std::string("--speed ") + c.speed);
    const auto rec = record(kDir + "gaps.txt", kDir + "timed.txt", gaps.size() + 1, {"--speed", c.speed});
    ASSERT_EQ(rec.status, 0) << rec.err;
    const auto sent_at = send_offsets(rec.simd);
    const auto recorded = sleeps(rec.file);
    ASSERT_EQ(sent_at.size(), gaps.size() + 1) << rec.simd;
    ASSERT_EQ(recorded.size(), gaps.size()) << rec.file;
    long recorded_total = 0;
    for (size_t i = 0; i < gaps.size(); ++i) {
      recorded_total += recorded[i];
      if (c.factor == 0) continue;
      const double wanted = static_cast<double>(gaps[i]) / c.factor;
      // The replay never hurries: on its own clock each gap is at least the
      // scaled one. The generous upper bound allows for a loaded machine.
      EXPECT_GE(sent_at[i + 1] - sent_at[i], wanted) << "gap " << i;
      EXPECT_LE(sent_at[i + 1] - sent_at[i], wanted + 250) << "gap " << i;
      // The recording sees the same gaps, give or take the rounding to whole
      // milliseconds and its own wake-up on each side of a gap.
      EXPECT_GE(recorded[i], static_cast<long>(wanted) - 3) << "gap " << i << "\n" << rec.file;
      EXPECT_LE(recorded[i], static_cast<long>(wanted) + 250) << "gap " << i << "\n" << rec.file;
    }
    if (c.factor == 0) {
      EXPECT_LT(sent_at.back(), static_cast<double>(total) / 4) << rec.simd;
      EXPECT_LT(recorded_total, total / 4) << rec.file;
    }
  }
}

// kalvorctl events with its standard output a pipe that nobody reads. It
// holds the read end; standard error goes to a file.
class stalled_events {
 public:
  explicit stalled_events(const std::vector<std::string> &options) : err_path_(kDir + "stalled.err") {
    if (pipe2(out_, O_CLOEXEC) != 0) return;
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<std::string> argv = {tools::kalvorctl(), "events"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char *> args;
    for (auto &arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(err);
    close(out_[1]);
    out_[1] = -1;
  }
  ~stalled_events() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_[0] >= 0) close(out_[0]);
  }
  stalled_events(const stalled_events &) = delete;
  stalled_events &operator=(const stalled_events &) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_path_); }
  bool wait_err(const std::string &part) const {
    for (int i = 0; i < kWaitMs / 10; ++i) {
      if (contains(err(), part)) return true;
      usleep(10000);
    }
    return false;
  }
  // True once the pipe holds all it can: the printer is then stuck. A pipe
  // keeps its data in pages and starts a new one for a write that does not
  // fit the last, so a full pipe may lack up to a line per page (16 lines
  // of at most 256 bytes); a page's worth short of the capacity is full.
  bool wait_full() const {
    const int capacity = fcntl(out_[0], F_GETPIPE_SZ);
    for (int i = 0; i < kWaitMs / 10; ++i) {
      int queued = 0;
      if (ioctl(out_[0], FIONREAD, &queued) == 0 && queued > capacity - 4096) return true;
      usleep(10000);
    }
    return false;
  }
  // The exit status, or -1 when the process is still there after ms.
  int wait_exit(int ms) {
    for (int i = 0; i < ms / 5; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(5000);
    }
    return -1;
  }

 private:
  std::string err_path_;
  int out_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(Replay, EventsStopsWhileItsStandardOutputIsStalled) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  std::string script;
  for (int i = 0; i < 1500; ++i) {
    script += "event=1 link=" + std::to_string(i) + " dev=rmnet_data0 addr=10.0.0.5/24 mtu=1500\n";
    if (i % 50 == 49) script += "sleep 2\n";  // the client's socket keeps up
  }
  write_file(kDir + "many.txt", script);
  struct stop_case {
    const char *what;
    std::vector<std::string> options;
    int signal;  // 0: the --timeout ends it
  };
  const stop_case cases[] = {
      {"SIGINT", {}, SIGINT},
      {"SIGTERM", {"--json"}, SIGTERM},
      // Long enough for the daemon to fill the pipe first on a slow
      // emulated machine of 2 cores; the exit is waited for that much
      // longer.
      {"--timeout", {"--timeout", "30000"}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stalled_events events(c.options);
    ASSERT_GT(events.pid(), 0);
    ASSERT_TRUE(events.wait_err("listening for daemon events")) << events.err();
    // -v: should the daemon ever not finish in time, its log shows how far it got.
    const auto simd = tools::run({tools::simd(), "-v", "--script", kDir + "many.txt", "--exit-at-eof"}, "", kWaitMs);
    ASSERT_EQ(simd.status, 0) << simd.err;
    ASSERT_TRUE(events.wait_full());
    const auto start = std::chrono::steady_clock::now();
    if (c.signal != 0) kill(events.pid(), c.signal);
    // About a second after the stop (the printer's grace; for --timeout, a
    // second after it ran out); the bound allows for a loaded machine.
    // Before, it never ended: the listener was stuck in the callback's write
    // and the release waited for it.
    const int status = events.wait_exit(c.signal != 0 ? 15000 : 15000 + 30000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(status, -1) << "still running " << seconds << " s after the stop\n" << events.err();
    EXPECT_EQ(status, 1) << events.err();
    const std::string err = events.err();
    EXPECT_TRUE(contains(err, "stopped after ")) << err;
    EXPECT_TRUE(contains(err, " event(s) were not printed: standard output took nothing for 1000 ms")) << err;
    std::printf("[ stopped  ] %s: %.3f s after the stop\n", c.what, seconds);
  }
}

TEST_F(Replay, EventsArePrintedInOrderWithTheirArrivalTimes) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  constexpr int kEvents = 200;
  std::string script;
  for (int i = 0; i < kEvents; ++i) script += "event=3 link=" + std::to_string(i) + "\nsleep 1\n";
  write_file(kDir + "ordered.txt", script);
  auto wall = [] {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    localtime_r(&ts.tv_sec, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%06ld", text, ts.tv_nsec / 1000);
    return std::string(out);
  };
  tools::child text(
      {tools::kalvorctl(), "events", "-t", "--count", std::to_string(kEvents), "--timeout", std::to_string(kWaitMs)});
  tools::child objects({tools::kalvorctl(), "events", "--json", "--timestamp", "--count", std::to_string(kEvents),
                        "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(text.wait_for_err("listening for daemon events", kWaitMs)) << text.err();
  ASSERT_TRUE(objects.wait_for_err("listening for daemon events", kWaitMs)) << objects.err();
  const std::string before = wall();
  ASSERT_EQ(tools::run({tools::simd(), "--script", kDir + "ordered.txt", "--exit-at-eof"}, "", kWaitMs).status, 0);
  ASSERT_EQ(text.finish(kWaitMs), 0) << text.err();
  ASSERT_EQ(objects.finish(kWaitMs), 0) << objects.err();
  const std::string after = wall();

  // [2026-12-24T21:05:44.123456] event 3 mask 0x0001 link N, one line each.
  static const std::regex heading(R"(^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})\] event 3 mask 0x0001 link (\d+)$)");
  const auto lines = tools::lines(text.out());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents)) << text.out();
  std::string last = before;
  for (int i = 0; i < kEvents; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, heading)) << lines[i];
    EXPECT_GE(m[1].str(), last) << "event " << i;
    last = m[1].str();
    EXPECT_EQ(m[2].str(), std::to_string(i));
  }
  EXPECT_LE(last, after);

  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$)");
  const auto json_lines = tools::lines(objects.out());
  ASSERT_EQ(json_lines.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    const auto object = nlohmann::ordered_json::parse(json_lines[i]);
    ASSERT_EQ(object.begin().key(), "kind");
    EXPECT_EQ(std::next(object.begin()).key(), "timestamp");
    const std::string at = object["timestamp"];
    EXPECT_TRUE(std::regex_match(at, stamp)) << at;
    EXPECT_GE(at.substr(0, 26), before);
    EXPECT_LE(at.substr(0, 26), after);
    EXPECT_EQ(object["link"], i);
  }
}

TEST_F(Replay, KernelRecordsCarryTheirArrivalTime) {
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip command (iproute2) is missing";
  tools::child text({tools::kalvorctl(), "kernel", "-t", "--count", "1", "--timeout", std::to_string(kWaitMs)});
  tools::child objects(
      {tools::kalvorctl(), "kernel", "--json", "--timestamp", "--count", "1", "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(text.wait_for_err("listening for kernel notifications", kWaitMs));
  ASSERT_TRUE(objects.wait_for_err("listening for kernel notifications", kWaitMs));
  ASSERT_EQ(std::system("ip addr add 10.78.0.9/24 dev lo"), 0);
  ASSERT_EQ(text.finish(kWaitMs), 0) << text.err();
  ASSERT_EQ(objects.finish(kWaitMs), 0) << objects.err();
  EXPECT_TRUE(std::regex_match(
      text.out(),
      std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\] \[ADDR\] 1: lo inet 10\.78\.0\.9/24 .*\n$)")))
      << text.out();
  const auto object = json::parse(objects.out());
  EXPECT_EQ(object["kind"], "addr");
  EXPECT_TRUE(std::regex_match(object["timestamp"].get<std::string>(),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$)")))
      << objects.out();
}

TEST_F(Replay, CmdReadsNumbersAsDecimalOrHex) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  tools::child daemon({tools::simd()});
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = tools::run({tools::kalvorctl(), "ping", "--timeout", "200"}).status == 0;
    if (!ready) usleep(20000);
  }
  ASSERT_TRUE(ready);
  struct number_case {
    std::vector<std::string> args;
    int status;
    uint32_t code, pid, txn, cmd_arg;
  };
  const number_case cases[] = {
      {{"010", "--arg", "010", "--pid", "1"}, 0, 10, 1, 0, 10},
      {{"09", "--pid", "007", "--txn", "0x0A", "--arg", "0100"}, 0, 9, 7, 10, 100},
      {{"0x2a", "--pid", "0", "--arg", "4294967295"}, 0, 42, 0, 0, 4294967295u},
      {{"3", "--pid", "1", "--timeout", "01000"}, 0, 3, 1, 0, 0},
      {{"1e3"}, 2, 0, 0, 0, 0},
      {{"0x"}, 2, 0, 0, 0, 0},
      {{"-1"}, 2, 0, 0, 0, 0},
      {{"1", "--arg", "4294967296"}, 2, 0, 0, 0, 0},
      {{"1", "--txn", "08x"}, 2, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {tools::kalvorctl(), "cmd", "--json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = tools::run(argv);
    std::string shown;
    for (const auto &arg : c.args) shown += arg + " ";
    ASSERT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(contains(r.err, "decimal or 0x hex") || contains(r.err, "is required")) << shown << r.err;
      continue;
    }
    const auto reply = json::parse(r.out);
    EXPECT_EQ(reply["user_cmd"], c.code) << shown;
    EXPECT_EQ(reply["cmd_data"]["pid"], c.pid) << shown;
    EXPECT_EQ(reply["cmd_data"]["txn_id"], c.txn) << shown;
    EXPECT_EQ(reply["cmd_data"]["cmd_arg"], c.cmd_arg) << shown;
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.finish(kWaitMs), 0);
}

}  // namespace
