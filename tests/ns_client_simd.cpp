// SPDX-License-Identifier: Apache-2.0
// The client calls end to end against kalvor-simd, the stand-in daemon, in
// its own process: event lines become callbacks with every field, pings and
// user commands are answered, and the daemon's own duties (one instance per
// socket, stale sockets, slow clients, scripts, signals, missing
// capabilities, the event socket) hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "test_util.h"
#include "unix_address.h"

// Runs the daemon as a child process for each test and compares what the client library in this
// process sees with the daemon's log and exit status. A test usually waits until the command
// socket accepts a connection, subscribes, then feeds event lines through the child's standard
// input or a script. Records come back on the library's listener thread into a locked list, on
// which the test waits. Both sides meet at fixed socket paths, so tests that share a path prefix
// must run one at a time.
extern char **environ;

using namespace std::chrono_literals;

namespace {

std::string simd_path() {
  const char *dir = std::getenv("KALVOR_TEST_TOOLS_DIR");
  // A set variable wins over the build's own tools folder, even when it is empty: the path is then
  // /kalvor-simd.
  return std::string(dir != nullptr ? dir : KALVOR_TEST_BINARY_DIR "/tools") + "/kalvor-simd";
}

// len is an output: it receives the address length that bind and connect must be given.
sockaddr_un command_address(socklen_t &len) { return kalvor_tools::unix_address(KALVOR_CONNECT_SOCKET_PATH, len); }

// Returns a descriptor the caller must close, or -1 when nobody accepts at the path. A failed
// socket() ends the same way, since connect on -1 fails too.
int connect_command_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_un addr = command_address(len);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool path_exists(const char *path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing. Every failure,
  // not just a missing file, reads as absent.
  return lstat(path, &st) == 0;
}

// A file that cannot be opened gives an empty string, so a log can be polled before the child has
// created it.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// kalvor-simd in a child process, its standard input a pipe of ours and its
// standard output and error a log file.
class simd_process {
 public:
  // The words of prefix go before the daemon's path, so its first word is then the program
  // started. It has to be a path: posix_spawn does not search PATH.
  explicit simd_process(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    static int serial = 0;
    // Process number and counter give each instance its own log: two daemons in one test do not
    // mix their output.
    log_path_ = std::string(KALVOR_PATH_PREFIX "/data/vendor/kalvor/simd-") + std::to_string(getpid()) + "-" +
                std::to_string(++serial) + ".log";
    int in[2];
    // Without close-on-exec the child would inherit the write end of its own input pipe and never
    // see the end of its input. The copy that dup2 makes at descriptor 0 does stay open across the
    // exec.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open above. Sharing one open file means one file offset, so output and
    // error text do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> argv_text = prefix;
    argv_text.push_back(simd_path());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into argv_text, which must not change from here until the spawn.
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    stdin_ = in[1];
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    // -1 marks "no child": wait_ready then gives up at once, wait_exit returns -1 and the
    // destructor sends no signal.
    if (rc != 0) pid_ = -1;
  }

  // Runs when the test body's scope ends, before the fixture's TearDown. A killed daemon cannot
  // remove its sockets, which is why the fixture unlinks the command socket itself; waitpid keeps
  // the child from staying a zombie.
  ~simd_process() {
    close_stdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void write_line(const std::string &line) {
    // Text and line end go out in one write, and a short or failed write fails the test.
    const std::string text = line + "\n";
    EXPECT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    // Lets the destructor call this again without closing a descriptor number that has since been
    // reused.
    stdin_ = -1;
  }

  // True once the daemon accepts connections.
  bool wait_ready() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      // The probe is a real client that hangs up without a request, so the daemon has to cope with
      // that as well.
      if (int fd = connect_command_socket(); fd >= 0) {
        close(fd);
        return true;
      }
      // A daemon that died at startup ends the wait now instead of after 10 s. Its status is kept
      // for a later wait_exit.
      if (exited()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The exit status once it has ended by itself or after sig; -1 when it
  // did not end within the time limit.
  int wait_exit(int sig = 0) {
    // Already reaped, or never started: the stored status is the answer, and no signal goes to a
    // number that may belong to another process by now.
    if (pid_ <= 0) return status_;
    if (sig != 0) kill(pid_, sig);
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (exited()) return status_;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Looks for part anywhere in the whole log, so text from an earlier line matches too. It does
  // not notice that the daemon has ended: a missing text costs the full 10 s.
  bool wait_log(const std::string &part) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string log() const { return read_file(log_path_); }

 private:
  // Not a plain question: the call that finds the child ended also reaps it, stores its status and
  // clears pid_.
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // As a shell reports it: exit(3) gives 3, death by SIGTERM (15) gives 143. A test that expects
    // 0 after a signal thus proves the daemon handled it.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// Copies of the records that reached the callback.
struct event_log {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<kalvor_nl_event_info> events;

  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked under the lock before sleeping, so events that came before this
    // call count.
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex);
    return events.size();
  }
};

void log_event(uint32_t, const kalvor_nl_event_info *info, void *data) {
  auto *log = static_cast<event_log *>(data);
  std::lock_guard<std::mutex> guard(log->mutex);
  // A copy, because the tests read the records long after the callback has returned.
  log->events.push_back(*info);
  log->cv.notify_all();
}

// The two bytes of the address family, then the raw address directly after them, with no port
// between: raw_len 4 gives six bytes, such as "02 00 0A 00 00 05" for 10.0.0.5.
std::string address_hex(const sockaddr_storage &addr, size_t raw_len) { return testutil::hex(&addr, 2 + raw_len); }

class KalvorSimd : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    log_to_file = 1;
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
  void TearDown() override {
    if (registered_) {
      // Release first, then join: the wait ends only once the listener has been stopped. After the
      // join no callback can touch events_, which is destroyed with the fixture.
      EXPECT_EQ(kalvor_client_release(hdl_), 0);
      EXPECT_EQ(kalvor_client_thread_wait(), 0);
    }
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
  void subscribe() {
    // A failed ASSERT leaves only this function, not the test. registered_ then stays false and
    // TearDown releases nothing.
    ASSERT_EQ(kalvor_client_register(log_event, &events_, &hdl_), 0);
    registered_ = true;
  }

  event_log events_;
  uint32_t hdl_ = 0;
  bool registered_ = false;
};

TEST_F(KalvorSimd, HelpDescribesOptionsAndTheLineFormat) {
  simd_process help({"--help"});
  // Waiting for the exit first makes sure the log holds the complete text.
  EXPECT_EQ(help.wait_exit(), 0);
  const std::string text = help.log();
  for (const char *part :
       {"--status N", "--script FILE", "event=N", "addr=IP[/PREFIX]", "flow=ID[/TYPE]", "sleep MS", "CAP_NET_ADMIN",
        KALVOR_CONNECT_SOCKET_PATH, "--no-event-socket", KALVOR_EVENT_SOCKET_PATH}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  simd_process bad({"--no-such-option"});
  EXPECT_EQ(bad.wait_exit(), 2);
  EXPECT_NE(bad.log().find("Try 'kalvor-simd --help'"), std::string::npos);
}

TEST_F(KalvorSimd, AnswersPingsAndUserCommands) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_process simd({"--status", "7"});
  ASSERT_TRUE(simd.wait_ready()) << simd.log();
  EXPECT_EQ(kalvor_client_send_ping_msg(2000), 0) << fake::android_transcript();

  // Sent with transaction status 0. The reply must carry the 7 of --status there and the other
  // four numbers unchanged.
  const kalvor_cmd_data data = {4321, 99, 0, 5, 0xABCD};
  kalvor_nl_event_info reply{};
  ASSERT_EQ(kalvor_client_send_user_cmd(42, &data, &reply, 2000), 0) << fake::android_transcript();
  EXPECT_EQ(reply.event, static_cast<uint32_t>(KALVOR_EVENT_USER_CMD));
  EXPECT_EQ(reply.param_mask, KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA);
  EXPECT_EQ(reply.user_cmd, 42u);
  EXPECT_EQ(reply.cmd_data.pid, 4321u);
  EXPECT_EQ(reply.cmd_data.txn_id, 99u);
  EXPECT_EQ(reply.cmd_data.txn_status, 7u);
  EXPECT_EQ(reply.cmd_data.cmd_id, 5u);
  EXPECT_EQ(reply.cmd_data.cmd_arg, 0xABCDu);
}

TEST_F(KalvorSimd, EventLinesReachTheCallbacksWithEveryField) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_process simd({});
  ASSERT_TRUE(simd.wait_ready()) << simd.log();
  subscribe();
  simd.write_line(
      "event=1 link=2 dev=rmnet0 addr=10.0.0.5/24 cache=3600,7200,0x100,0x200 gw=10.0.0.1 dns1=8.8.8.8 "
      "dns2=2001:4860:4860::8888 mtu=1400 flow=0x1234/2");
  simd.write_line("event=2 bogus=1");
  simd.write_line("  # a comment, then a blank line");
  simd.write_line("");
  simd.write_line("event=3 addr=2001:db8::5/64 gw=fe80::1/64 dev=0123456789abcdef  # sixteen characters");
  simd.write_line("event=4 addr=10.0.0.300/24");
  simd.write_line("event=16 cmd=7 cmd_data=1,2,3,4,5");
  // Of the seven lines three are valid, and the last is one of them. Once its record is here, the
  // lines before it have been dealt with, so an exact count can be checked below.
  ASSERT_TRUE(events_.wait_for(3)) << simd.log();
  EXPECT_TRUE(simd.wait_log("stdin:2: unknown key 'bogus'; line skipped")) << simd.log();
  EXPECT_TRUE(simd.wait_log("stdin:6: bad address '10.0.0.300' for addr; line skipped")) << simd.log();

  std::vector<kalvor_nl_event_info> got;
  {
    // The listener thread may still append, so the list is copied under its lock and checked
    // afterwards without it.
    std::lock_guard<std::mutex> guard(events_.mutex);
    got = events_.events;
  }
  ASSERT_EQ(got.size(), 3u);
  const auto &v4 = got[0];
  EXPECT_EQ(v4.event, 1u);
  EXPECT_EQ(v4.param_mask, 0x3000u | KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_FLOW_INFO | KALVOR_EVT_PARAM_ADDR_INFO |
                               KALVOR_EVT_PARAM_GTWY_INFO | KALVOR_EVT_PARAM_DNSP_ADDR | KALVOR_EVT_PARAM_DNSS_ADDR |
                               KALVOR_EVT_PARAM_DEV_NAME | KALVOR_EVT_PARAM_MTU);
  EXPECT_EQ(v4.link, 2u);
  EXPECT_EQ(std::string(v4.dev_name), "rmnet0");
  EXPECT_EQ(address_hex(v4.addr_info.addr, 4), "02 00 0A 00 00 05");
  // For IPv4 the prefix /24 arrives as a netmask in network byte order; for IPv6 below, /64 stays
  // the plain number 64. A gateway without a prefix gets 0.
  EXPECT_EQ(testutil::hex(&v4.addr_info.mask, 4), "FF FF FF 00");
  EXPECT_EQ(v4.addr_info.cache_info.prefered, 3600u);
  EXPECT_EQ(v4.addr_info.cache_info.valid, 7200u);
  EXPECT_EQ(v4.addr_info.cache_info.cstamp, 0x100u);
  EXPECT_EQ(v4.addr_info.cache_info.tstamp, 0x200u);
  EXPECT_EQ(address_hex(v4.gtwy_info.addr, 4), "02 00 0A 00 00 01");
  EXPECT_EQ(v4.gtwy_info.mask, 0u);
  EXPECT_EQ(address_hex(v4.dnsp_addr, 4), "02 00 08 08 08 08");
  EXPECT_EQ(address_hex(v4.dnss_addr, 16), "0A 00 20 01 48 60 48 60 00 00 00 00 00 00 00 00 88 88");
  EXPECT_EQ(v4.mtu, 1400u);
  EXPECT_EQ(v4.flow_info.flow_id, 0x1234u);
  EXPECT_EQ(v4.flow_info.flow_type, 2u);

  const auto &v6 = got[1];
  EXPECT_EQ(v6.event, 3u);
  EXPECT_EQ(v6.param_mask,
            0x1000u | KALVOR_EVT_PARAM_ADDR_INFO | KALVOR_EVT_PARAM_GTWY_INFO | KALVOR_EVT_PARAM_DEV_NAME);
  EXPECT_EQ(address_hex(v6.addr_info.addr, 16), "0A 00 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 05");
  EXPECT_EQ(v6.addr_info.mask, 64u);
  EXPECT_EQ(address_hex(v6.gtwy_info.addr, 16), "0A 00 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
  EXPECT_EQ(v6.gtwy_info.mask, 64u);
  // Sixteen characters are the longest name the daemon takes. The explicit length avoids relying
  // on a terminating zero.
  EXPECT_EQ(std::string(v6.dev_name, 16), "0123456789abcdef");

  const auto &cmd = got[2];
  EXPECT_EQ(cmd.event, 16u);
  EXPECT_EQ(cmd.param_mask, KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA);
  EXPECT_EQ(cmd.user_cmd, 7u);
  // The numbers 1 to 5 all differ, so two swapped fields would show.
  EXPECT_EQ(cmd.cmd_data.txn_status, 3u);
  EXPECT_EQ(cmd.cmd_data.cmd_arg, 5u);
}

TEST_F(KalvorSimd, ReportsEveryKindOfMalformedLineAndGoesOn) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_process simd({});
  ASSERT_TRUE(simd.wait_ready()) << simd.log();
  subscribe();
  // The order matters: these are the first lines written, so a case's position in the table is the
  // line number its error must name.
  const std::pair<const char *, const char *> cases[] = {
      {"link=1", "no event=N on the line"},
      {"event=17", "event 17 outside 1 to 16"},
      {"event=0", "event 0 outside 1 to 16"},
      {"event=1 link", "expected key=value, got 'link'"},
      {"event=1 link=1 link=2", "key 'link' given twice"},
      {"event=1 mtu=-1", "bad number '-1' for mtu"},
      {"event=1 mtu=12x", "bad number '12x' for mtu"},
      {"event=1 dev=abcdefghijklmnopq", "device name 'abcdefghijklmnopq' longer than 16 characters"},
      {"event=1 addr=10.0.0.1/33", "bad number '33' for addr prefix"},
      {"event=1 cache=1,2,3,4", "cache= needs addr= on the same line"},
      {"event=1 flow=1/256", "bad number '256' for flow type"},
      {"event=1 cmd_data=1,2,3", "cmd_data takes 5 numbers"},
      {"sleep", "sleep takes one number of milliseconds"},
      {"event=1 link=", "empty value for link"},
  };
  for (const auto &[text, _] : cases) simd.write_line(text);
  // A valid line as end marker: when its event arrives, the lines before it have been read, and a
  // count of one proves that none of them sent an event.
  simd.write_line("event=5");
  ASSERT_TRUE(events_.wait_for(1)) << simd.log();
  EXPECT_EQ(events_.events[0].event, 5u);
  unsigned line = 0;
  for (const auto &[text, error] : cases) {
    const std::string expected = "stdin:" + std::to_string(++line) + ": " + error;
    EXPECT_TRUE(simd.wait_log(expected)) << text << "\n" << simd.log();
  }
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(KalvorSimd, OneInstancePerSocketAndStaleSocketsAreReplaced) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  {
    simd_process first({});
    ASSERT_TRUE(first.wait_ready()) << first.log();
    simd_process second({});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("another daemon answers on " KALVOR_CONNECT_SOCKET_PATH "; not starting"),
              std::string::npos)
        << second.log();
    // The refused second instance must not have taken the first one's socket away.
    EXPECT_EQ(kalvor_client_send_ping_msg(2000), 0) << "the first one still answers";
    EXPECT_EQ(first.wait_exit(SIGTERM), 0);
    EXPECT_FALSE(path_exists(KALVOR_CONNECT_SOCKET_PATH)) << "SIGTERM removes the socket";
  }

  // A socket that nobody answers on any more.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  socklen_t len;
  sockaddr_un addr = command_address(len);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), len), 0);
  // Closing does not remove the file that bind created: the path stays, and connecting to it is
  // refused.
  close(stale);
  {
    simd_process simd({"-v"});
    ASSERT_TRUE(simd.wait_ready()) << simd.log();
    EXPECT_EQ(kalvor_client_send_ping_msg(2000), 0);
    EXPECT_NE(simd.log().find("removed a stale socket"), std::string::npos) << simd.log();
    EXPECT_EQ(simd.wait_exit(SIGINT), 0);
    EXPECT_FALSE(path_exists(KALVOR_CONNECT_SOCKET_PATH)) << "SIGINT removes the socket";
  }

  // Something else at the path is left alone.
  { std::ofstream file(KALVOR_CONNECT_SOCKET_PATH); }
  simd_process simd({});
  EXPECT_EQ(simd.wait_exit(), 1);
  EXPECT_NE(simd.log().find("exists and is not a socket; not starting"), std::string::npos) << simd.log();
  EXPECT_TRUE(path_exists(KALVOR_CONNECT_SOCKET_PATH));
}

TEST_F(KalvorSimd, CreatesTheSocketFolder) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // Removes the folder only when it is empty. The result is not checked because the folder may be
  // absent already; the next line catches one that is left.
  rmdir(KALVOR_PATH_PREFIX "/dev/socket/kalvor");
  ASSERT_FALSE(path_exists(KALVOR_PATH_PREFIX "/dev/socket/kalvor"));
  simd_process simd({});
  ASSERT_TRUE(simd.wait_ready()) << simd.log();
  EXPECT_EQ(kalvor_client_send_ping_msg(2000), 0);
}

TEST_F(KalvorSimd, ASlowClientHoldsUpNobody) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_process simd({"--client-timeout", "300"});
  ASSERT_TRUE(simd.wait_ready()) << simd.log();
  const int silent = connect_command_socket();
  ASSERT_GE(silent, 0);
  const int partial = connect_command_socket();
  ASSERT_GE(partial, 0);
  const uint8_t half[] = {0x08, 0x00, 0x00, 0x10, 0x0F};  // an event attribute cut short
  // MSG_NOSIGNAL turns a connection closed too early into a failed check instead of a SIGPIPE that
  // ends the test program.
  ASSERT_EQ(send(partial, half, sizeof half, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof half));

  // Both wait; the ping is answered at once all the same.
  EXPECT_EQ(kalvor_client_send_ping_msg(250), 0);

  // The two are closed unanswered when their time is up.
  for (int fd : {silent, partial}) {
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char byte;
    // 0 is the end of the stream: closed, with not one byte of an answer before it.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
}

TEST_F(KalvorSimd, ScriptSleepsWhileCommandsAreStillAnswered) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const std::string script = KALVOR_PATH_PREFIX "/data/vendor/kalvor/script.txt";
  {
    std::ofstream out(script);
    out << "event=1\nsleep 1500\nevent=2 link=9";  // the last line has no line end
  }
  // Before the daemon starts, because the script begins without waiting for a listener and its
  // first event could otherwise be missed.
  subscribe();
  simd_process simd({"--script", script, "--exit-at-eof"});
  ASSERT_TRUE(events_.wait_for(1)) << simd.log();
  // The limit of 1000 ms lies inside the script's pause of 1500 ms, so the answer has to come
  // while the script sleeps.
  EXPECT_EQ(kalvor_client_send_ping_msg(1000), 0);
  EXPECT_EQ(events_.size(), 1u) << "the second event comes after the sleep";
  ASSERT_TRUE(events_.wait_for(2)) << simd.log();
  EXPECT_EQ(events_.events[1].event, 2u);
  EXPECT_EQ(events_.events[1].link, 9u);
  EXPECT_EQ(simd.wait_exit(), 0) << simd.log();
  EXPECT_FALSE(path_exists(KALVOR_CONNECT_SOCKET_PATH));
}

TEST_F(KalvorSimd, ScriptWithMalformedLinesEndsWithStatusThree) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const std::string script = KALVOR_PATH_PREFIX "/data/vendor/kalvor/bad_script.txt";
  {
    std::ofstream out(script);
    out << "event=1\nevent=99\nevent=2\n";
  }
  subscribe();
  simd_process simd({"--script", script, "--exit-at-eof"});
  ASSERT_TRUE(events_.wait_for(2)) << simd.log();
  // event=99 is out of range, yet both valid events arrive. The bad line shows only in the log and
  // in this status.
  EXPECT_EQ(simd.wait_exit(), 3) << simd.log();
  EXPECT_NE(simd.log().find(script + ":2: "), std::string::npos) << simd.log();
}

TEST_F(KalvorSimd, SaysSoWhenItLacksCapNetAdmin) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // With the capability gone from the bounding set, the daemon cannot regain it at its exec, not
  // even as root. setpriv becomes the daemon in the same process, so pid_ still names the right
  // one.
  simd_process simd({}, {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
  ASSERT_TRUE(simd.wait_ready()) << simd.log();
  // Read without waiting, so the daemon must log this before it accepts connections.
  EXPECT_NE(simd.log().find("warning: no CAP_NET_ADMIN"), std::string::npos) << simd.log();
  simd.write_line("event=1");
  EXPECT_TRUE(simd.wait_log("stdin:1: multicast refused: sending to the event group needs CAP_NET_ADMIN"))
      << simd.log();
  EXPECT_EQ(kalvor_client_send_ping_msg(2000), 0) << "commands are still answered";
}

// KALVOR_EVENT_PATH for the registrations of one test.
class forced_path {
 public:
  explicit forced_path(const char *path) { setenv("KALVOR_EVENT_PATH", path, 1); }
  // Removes the variable rather than restoring an earlier value. Copying is forbidden because a
  // copy's end would unset it while the original is still in use.
  ~forced_path() { unsetenv("KALVOR_EVENT_PATH"); }
  forced_path(const forced_path &) = delete;
  forced_path &operator=(const forced_path &) = delete;
};

TEST_F(KalvorSimd, ServesTheEventSocketUnlessToldNot) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const forced_path socket_path("socket");
  {
    simd_process simd({});
    ASSERT_TRUE(simd.wait_ready()) << simd.log();
    // Here the daemon has to be up first: registering over the socket fails when nobody serves it,
    // as the end of this test shows.
    subscribe();
    EXPECT_EQ(kalvor_client_event_path(), KALVOR_EVENT_PATH_SOCKET);
    simd.write_line("event=2 link=3 dev=rmnet1");
    ASSERT_TRUE(events_.wait_for(1)) << simd.log() << fake::android_transcript();
    EXPECT_EQ(events_.events[0].event, 2u);
    EXPECT_EQ(events_.events[0].link, 3u);
    EXPECT_EQ(std::string(events_.events[0].dev_name), "rmnet1");
    ASSERT_EQ(kalvor_client_release(hdl_), 0);
    ASSERT_EQ(kalvor_client_thread_wait(), 0);
    // Released and joined above already, so TearDown must not do it again.
    registered_ = false;
    EXPECT_EQ(simd.wait_exit(SIGTERM), 0) << simd.log();
    EXPECT_FALSE(path_exists(KALVOR_EVENT_SOCKET_PATH)) << "the stop removes the event socket";
  }
  simd_process without({"--no-event-socket"});
  ASSERT_TRUE(without.wait_ready()) << without.log();
  EXPECT_FALSE(path_exists(KALVOR_EVENT_SOCKET_PATH));
  // A handle of its own: the registration is expected to fail, and the fixture then has nothing to
  // release.
  uint32_t hdl = 0;
  EXPECT_EQ(kalvor_client_register(log_event, &events_, &hdl), -1) << "nobody serves the event socket";
}

TEST_F(KalvorSimd, AnEventSocketItCannotServeStopsIt) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // A live listener of someone else at the path.
  const int holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_un addr = kalvor_tools::unix_address(KALVOR_EVENT_SOCKET_PATH, len);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), len), 0);
  // Listening is what makes the holder look alive: connections succeed although nobody accepts
  // them. Only bound, it would refuse them like a stale socket.
  ASSERT_EQ(listen(holder, 4), 0);
  {
    simd_process simd({});
    EXPECT_EQ(simd.wait_exit(), 1);
    EXPECT_NE(simd.log().find("cannot serve the event socket " KALVOR_EVENT_SOCKET_PATH), std::string::npos)
        << simd.log();
    EXPECT_FALSE(path_exists(KALVOR_CONNECT_SOCKET_PATH)) << "nor is the command socket left behind";
  }
  // The holder still has the path, so this start succeeds only if the option keeps the daemon away
  // from it.
  simd_process without({"--no-event-socket"});
  EXPECT_TRUE(without.wait_ready()) << without.log();
  close(holder);
  // The fixture unlinks only the command socket, so this file would otherwise stay for later
  // tests.
  unlink(KALVOR_EVENT_SOCKET_PATH);
}

}  // namespace
