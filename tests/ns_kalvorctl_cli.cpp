// SPDX-License-Identifier: Apache-2.0
// How both tools behave at their edges, inside the private network
// namespace: unknown subcommands, help and version, the shared log-level
// words, the event path words, exit statuses that say whether the work was
// done (a bad reply, a full output, refused multicasts, no event path), and a
// recording that never follows a link, never empties another user's file and
// never hangs on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"
#include "kalvor_version.h"
#include "privileges.h"
#include "simd_daemon.h"
#include "test_util.h"
#include "tool_runner.h"

namespace {

// Runs kalvorctl and kalvor-simd with unusual arguments, peers and output targets, and checks the
// exit status together with the message. Across these tests 0 means the work was done, 1 that it
// failed or ran out of time, and 2 that the command line was wrong. Some tests need only the tool,
// others a real kalvor-simd or a thread that answers with fixed bytes; both of those take the same
// socket path, so only one may live at a time. This limit in milliseconds bounds the waits for
// children.
constexpr int kWaitMs = 10000;

// An empty part is found in any text, so an empty expectation in a table below checks nothing.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own, removed at the end.
class temp_dir {
 public:
  temp_dir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char name[] = "/tmp/kalvorctl-cli-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
    // mkdtemp makes the folder with mode 0700; after this other users can enter it and read the
    // names in it.
    chmod(path_.c_str(), 0755);
  }
  // The negation and the cast only silence the warning about an unused result; a failed removal is
  // not reported.
  ~temp_dir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A command socket that answers every request with the same bytes.
class canned_daemon {
 public:
  // Once the constructor returns, clients can connect: the socket is already listening before the
  // thread starts. An empty answer means that the connection is closed without a reply.
  explicit canned_daemon(std::vector<uint8_t> answer) : answer_(std::move(answer)) {
    // A file left at the path would make bind fail.
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    // The thread uses this object's members through the captured pointer, so the object must stay
    // where it is; that is why copying is deleted.
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: accept fails once the destructor has shut the socket down.
        if (conn < 0) return;
        uint8_t buf[2048];
        // One read per connection, and the request itself is not looked at. MSG_NOSIGNAL keeps a
        // client that has already gone from ending the test process with SIGPIPE.
        if (read(conn, buf, sizeof buf) > 0 && !answer_.empty()) {
          (void)send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        // Closing gives the client an end of file, so it need not wait out its time-out after a
        // short answer.
        close(conn);
      }
    });
  }
  ~canned_daemon() {
    // The order is needed: shutdown wakes the accept, join waits for the thread to leave, and only
    // then is the descriptor closed, so the thread never uses a number that has been given to
    // something else.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
  canned_daemon(const canned_daemon &) = delete;
  canned_daemon &operator=(const canned_daemon &) = delete;

 private:
  std::vector<uint8_t> answer_;
  int fd_ = -1;
  std::thread thread_;
};

using tools::simd_daemon;

// Checks each command line against a status and a piece of each stream. Help goes to standard
// output with status 0, while an unknown name, even after help, goes to standard error with status
// 2.
TEST(ToolsCli, UnknownSubcommandsAreNamedAndHelpTakesASubcommand) {
  struct {
    std::vector<std::string> args;
    int status;
    const char *out;
    const char *err;
  } const cases[] = {
      {{"evnts"}, 2, "", "unknown subcommand 'evnts'"},
      {{"evnts", "--json"}, 2, "", "unknown subcommand 'evnts'"},
      {{"help"}, 0, "decode", ""},
      {{"help", "events"}, 0, "--record", ""},
      {{"help", "cmd"}, 0, "--cmd-id", ""},
      {{"help", "nope"}, 2, "", "unknown subcommand 'nope'"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{tools::kalvorctl()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = tools::run(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << c.args[0] << "\n" << r.out;
    EXPECT_TRUE(contains(r.err, c.err)) << c.args[0] << "\n" << r.err;
    // That is the general complaint about a missing subcommand, which would hide the mistyped
    // word.
    EXPECT_FALSE(contains(r.err, "A subcommand is required")) << r.err;
    // A typo lists what was meant.
    if (c.status == 2) {
      // The error must list the real subcommands; two of them stand for the list.
      EXPECT_TRUE(contains(r.err, "events") && contains(r.err, "kernel")) << r.err;
    }
  }
}

TEST(ToolsCli, BothToolsPrintTheLibraryVersion) {
  for (const auto &[tool, name] :
       {std::pair{tools::kalvorctl(), "kalvorctl"}, std::pair{tools::simd(), "kalvor-simd"}}) {
    for (const char *flag : {"--version", "-V"}) {
      const auto r = tools::run({tool, flag});
      EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
      EXPECT_EQ(r.out, std::string(name) + " " + KALVOR_VERSION_STRING + "\n") << flag;
    }
  }
  EXPECT_EQ(std::to_string(KALVOR_VERSION_MAJOR) + "." + std::to_string(KALVOR_VERSION_MINOR) + "." +
                std::to_string(KALVOR_VERSION_PATCH),
            KALVOR_VERSION_STRING);
}

TEST(ToolsCli, BothToolsTakeTheSameLogLevels) {
  // kalvor-simd starts only where it can open its event socket.
  const bool simd_runs = testutil::generic_netlink_refused().empty();
  // Both the words and the single capital letters must be accepted by either tool.
  for (const char *level :
       {"off", "error", "high", "medium", "low", "S", "E", "F", "W", "I", "D", "V", "info", "debug"}) {
    const auto ctl = tools::run({tools::kalvorctl(), "decode", "--log-level", level, "080000100d000000"});
    EXPECT_EQ(ctl.status, 0) << level << ": " << ctl.err;
    if (simd_runs) {
      // Standard input is empty and --exit-at-eof is set, so the daemon starts, finds no script
      // and leaves with status 0.
      const auto simd = tools::run({tools::simd(), "--log-level", level, "--exit-at-eof"}, "");
      EXPECT_EQ(simd.status, 0) << level << ": " << simd.err;
    }
  }
  // The words are case-sensitive: "low" is a level and "LOW" is not. The empty string is refused
  // too.
  for (const char *bad : {"verbose", "LOW", "x", ""}) {
    EXPECT_EQ(tools::run({tools::kalvorctl(), "decode", "--log-level", bad, "080000100d000000"}).status, 2) << bad;
    // Not guarded by simd_runs: a bad level must give status 2 even where the event socket cannot
    // be opened, so the options have to be checked first.
    EXPECT_EQ(tools::run({tools::simd(), "--log-level", bad, "--exit-at-eof"}, "").status, 2) << bad;
  }
  // The level is obeyed: low shows the library's trace, off nothing of it.
  const auto low = tools::run({tools::kalvorctl(), "decode", "--log-level", "V", "080000100d000000"});
  EXPECT_TRUE(contains(low.err, "kalvor_nl_decode_kalvor_event")) << low.err;
  const auto off = tools::run({tools::kalvorctl(), "decode", "--log-level", "off", "080000100d000000"});
  EXPECT_FALSE(contains(off.err, "kalvor_nl_decode_kalvor_event")) << off.err;
}

// What the decoder leaves out is shown, as a recording keeps it in block=.
TEST(ToolsCli, DecodeShowsUnknownAndShortAttributes) {
  // Event 1, then an attribute of the unknown type 0x1050.
  const std::string hex = "080000100100000008005010deadbeef";
  // The first 8 bytes are the event. At offset 8, 0800 is the length 8 and 5010 the type 0x1050,
  // both with the low byte first, which leaves the four bytes deadbeef as payload. The unknown
  // attribute does not count in the mask, which stays 0x0000.
  const auto text = tools::run({tools::kalvorctl(), "decode", hex});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "16-byte event message: event 1 mask 0x0000 not-decoded attr 0x1050 at 8 len 8 (unknown type) deadbeef\n");
  const auto json = tools::run({tools::kalvorctl(), "decode", "--json", hex});
  EXPECT_EQ(json.status, 0) << json.err;
  // The same attribute in JSON, where the type is decimal: 0x1050 is 4176.
  EXPECT_TRUE(contains(json.out, R"("not_decoded":[{"offset":8,"type":4176,"length":8,"why":"unknown type",)"
                                 R"("payload_hex":"deadbeef"}])"))
      << json.out;
  // A header that runs past the bytes is named too.
  const auto cut = tools::run({tools::kalvorctl(), "decode", "--as", "block", "0800001001000000200007104142"});
  EXPECT_TRUE(contains(cut.out, "not-decoded attr 0x1007 at 8 len 32 (its length runs past the end of the bytes) 4142"))
      << cut.out;
}

// The same event message given as a block or inside a datagram: the same
// attributes listed as not decoded, the same status.
TEST(ToolsCli, DecodeTreatsABlockAndADatagramAlike) {
  const std::string unknown = "08005010deadbeef";  // an attribute of the unknown type 0x1050
  const std::string event1 = "0800001001000000";   // event 1
  const std::string header =
      "0100"
      "0000"
      "00000000"
      "00000000";  // after the length: KALVOR_NL_EVENT, flags, seq, port
  struct {
    const char *what;
    std::string block;
    int status;
    const char *line;
  } const cases[] = {
      {"nothing decoded", unknown, 1, "event 0 mask 0x0000 not-decoded attr 0x1050 at 0 len 8 (unknown type) deadbeef"},
      {"event 1 decoded", event1 + unknown, 0,
       "event 1 mask 0x0000 not-decoded attr 0x1050 at 8 len 8 (unknown type) deadbeef"},
  };
  for (const auto &c : cases) {
    char length[9];
    std::snprintf(length, sizeof length, "%02x000000", static_cast<unsigned>(16 + c.block.size() / 2));
    const std::string datagram = std::string(length) + header + c.block;
    const auto as_block = tools::run({tools::kalvorctl(), "decode", "--as", "block", c.block});
    const auto as_datagram = tools::run({tools::kalvorctl(), "decode", "--as", "datagram", datagram});
    EXPECT_EQ(as_block.status, c.status) << c.what << ": " << as_block.err;
    EXPECT_EQ(as_datagram.status, c.status) << c.what << ": " << as_datagram.err;
    EXPECT_TRUE(contains(as_block.out, std::string("event message: ") + c.line + "\n")) << as_block.out;
    EXPECT_TRUE(contains(as_datagram.out, std::string("\n[EVENT] ") + c.line + "\n")) << as_datagram.out;
    for (const auto &args :
         {std::vector<std::string>{"--as", "block", c.block}, std::vector<std::string>{"--as", "datagram", datagram}}) {
      std::vector<std::string> argv{tools::kalvorctl(), "decode", "--json"};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto j = tools::run(argv);
      EXPECT_EQ(j.status, c.status) << c.what << " " << args[1];
      EXPECT_TRUE(contains(j.out, R"("not_decoded":[{"offset":)")) << j.out;
      EXPECT_TRUE(contains(j.out, R"("type":4176,"length":8,"why":"unknown type","payload_hex":"deadbeef"}])"))
          << j.out;
    }
  }
}

// An event whose block the library could not decode is marked, in text and
// in JSON.
TEST(ToolsCli, EventsMarkAnEventThatWasNotDecoded) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.proc().err();
  tools::child text({tools::kalvorctl(), "events", "--count", "2", "--timeout", std::to_string(kWaitMs)});
  tools::child json({tools::kalvorctl(), "events", "--json", "--count", "2", "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(text.wait_for_err("listening for daemon events", kWaitMs)) << text.err();
  ASSERT_TRUE(json.wait_for_err("listening for daemon events", kWaitMs)) << json.err();
  ASSERT_TRUE(daemon.proc().write_stdin("block=08005010deadbeef\nevent=3 link=1\n"));
  EXPECT_EQ(text.finish(kWaitMs), 0) << text.err();
  EXPECT_EQ(json.finish(kWaitMs), 0) << json.err();
  const auto lines = tools::lines(text.out());
  ASSERT_EQ(lines.size(), 2u) << text.out();
  EXPECT_TRUE(lines[0].starts_with("event 0 mask 0x0000 not-decoded ")) << lines[0];
  EXPECT_EQ(lines[1], "event 3 mask 0x0001 link 1");
  const auto objects = tools::lines(json.out());
  ASSERT_EQ(objects.size(), 2u) << json.out();
  EXPECT_TRUE(contains(objects[0], R"("undecoded":true)")) << objects[0];
  EXPECT_FALSE(contains(objects[1], "undecoded")) << objects[1];
}

// SIGHUP (a closed terminal) stops as SIGINT and SIGTERM do, with the
// summary; event numbers are 1 to 16.
TEST(ToolsCli, EventsStopOnHangupAndTakeOnlyEventNumbers) {
  for (const char *bad : {"99", "0", "17", "1,99"}) {
    const auto r = tools::run({tools::kalvorctl(), "events", "--event", bad, "--timeout", "100"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(contains(r.err, "is not an event number from 1 to 16")) << bad << ": " << r.err;
  }
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  EXPECT_EQ(tools::run({tools::kalvorctl(), "events", "--event", "16", "--timeout", "100"}).status, 0);
  for (const char *sub : {"events", "kernel"}) {
    tools::child proc({tools::kalvorctl(), sub});
    ASSERT_TRUE(proc.wait_for_err("listening for ", kWaitMs)) << proc.err();
    proc.signal(SIGHUP);
    EXPECT_EQ(proc.finish(kWaitMs), 0) << sub << ": " << proc.err();
    EXPECT_TRUE(contains(proc.err(), "stopped after 0 ")) << sub << ": " << proc.err();
  }
}

// One voice: every message names the tool and the subcommand, in lower case,
// and points at the help that fits.
TEST(ToolsCli, EveryUsageErrorSpeaksInOneVoice) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"--versoin"}, "kalvorctl: unknown option '--versoin'\nTry 'kalvorctl --help'.\n"},
      {{"-v"}, "kalvorctl: unknown option '-v'\nTry 'kalvorctl --help'.\n"},
      {{"events", "--foo"}, "kalvorctl events: unknown option '--foo'\nTry 'kalvorctl events --help'.\n"},
      {{"events", "a", "-b"},
       "kalvorctl events: unexpected argument 'a'; unknown option '-b'\nTry 'kalvorctl events --help'.\n"},
      {{"ping", "--timeout"}, "kalvorctl ping: option '--timeout' needs a value\nTry 'kalvorctl ping --help'.\n"},
      {{"events", "--event", "99"},
       "kalvorctl events: --event '99': '99' is not an event number from 1 to 16 (decimal or 0x hex)\n"
       "Try 'kalvorctl events --help'.\n"},
      {{"kernel", "dev"}, "kalvorctl kernel: dev needs an interface NAME\nTry 'kalvorctl kernel --help'.\n"},
      {{"decode", "--as", "x"},
       "kalvorctl decode: --as: 'x' is not auto, block or datagram\nTry 'kalvorctl decode --help'.\n"},
      {{"cmd", "7", "8"}, "kalvorctl cmd: unexpected argument '8'\nTry 'kalvorctl cmd --help'.\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{tools::kalvorctl()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = tools::run(argv);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  const auto simd = tools::run({tools::simd(), "--bogus"});
  EXPECT_EQ(simd.status, 2);
  EXPECT_EQ(simd.err, "kalvor-simd: unknown option '--bogus'\nTry 'kalvor-simd --help'.\n");
  // -t is --timestamp in kalvorctl; kalvor-simd keeps it for --client-timeout
  // without showing it.
  const auto simd_help = tools::run({tools::simd(), "--help"});
  EXPECT_TRUE(contains(simd_help.out, "--client-timeout MS")) << simd_help.out;
  EXPECT_FALSE(contains(simd_help.out, "-t,")) << simd_help.out;
  if (testutil::generic_netlink_refused().empty()) {
    EXPECT_EQ(tools::run({tools::simd(), "-t", "300", "--exit-at-eof"}, "").status, 0);
  }
  // help SUBCOMMAND is the subcommand's own help, usage line included.
  for (const char *sub : {"events", "kernel", "decode", "cmd", "ping"}) {
    const auto help = tools::run({tools::kalvorctl(), "help", sub});
    EXPECT_EQ(help.status, 0) << sub;
    EXPECT_EQ(help.out, tools::run({tools::kalvorctl(), sub, "--help"}).out) << sub;
    EXPECT_TRUE(contains(help.out, std::string("Usage: kalvorctl ") + sub + " ")) << help.out;
  }
}

// Feeds cmd replies that are too short, malformed or of the wrong kind. The last one is a
// well-formed event 14, which shows that a decodable answer is not enough: it has to be a user
// command.
TEST(ToolsCli, CmdFailsUnlessTheReplyIsAUserCommand) {
  struct {
    const char *what;
    std::vector<uint8_t> answer;
  } const cases[] = {
      {"one byte", {0x08}},
      {"garbage", {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03}},
      {"all zeros", std::vector<uint8_t>(16, 0)},
      {"cut short", {0x08, 0x00, 0x00, 0x10, 0x0f}},
      {"a ping answer", {0x08, 0x00, 0x00, 0x10, 0x0e, 0x00, 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    // Made anew for each case and gone at the end of the pass, which frees the path for the next.
    // It serves both the text and the JSON run.
    canned_daemon daemon(c.answer);
    const auto r = tools::run({tools::kalvorctl(), "cmd", "7", "--timeout", "2000"});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "no reply to user command 7")) << c.what << "\n" << r.out;
    const auto j = tools::run({tools::kalvorctl(), "cmd", "7", "--timeout", "2000", "--json"});
    EXPECT_EQ(j.status, 1) << c.what;
    EXPECT_TRUE(contains(j.out, "\"ok\":false")) << c.what << "\n" << j.out;
  }
}

// Without a daemon the answer must say so and not speak of a wait, since no time-out was involved.
// The file is removed first so that the path is certain to be empty.
TEST(ToolsCli, PingWithoutADaemonSaysSo) {
  unlink(KALVOR_CONNECT_SOCKET_PATH);
  const auto r = tools::run({tools::kalvorctl(), "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "no daemon")) << r.out;
  EXPECT_FALSE(contains(r.out, "gave up after")) << r.out;
}

// The status says whether the output was written: a full device fails it.
TEST(ToolsCli, OutputThatCannotBeWrittenFails) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.proc().err();
  // The first two need the daemon running, the decodes do not; together they cover text and JSON
  // output.
  const std::vector<std::vector<std::string>> commands = {
      {"ping"}, {"cmd", "7"}, {"decode", "080000100d000000"}, {"decode", "--json", "080000100d000000"}};
  for (const auto &args : commands) {
    // The redirection needs a shell. With exec the tool takes the shell's place, so the status is
    // the tool's own.
    std::string line = "exec";
    for (const auto &word : std::vector<std::string>{tools::kalvorctl()}) line += " '" + word + "'";
    for (const auto &word : args) line += " '" + word + "'";
    // The control run: the same command must succeed when its output can be written, so that the
    // failure below can only come from the full device.
    const auto ok = tools::run({"/bin/sh", "-c", line + " >/dev/null"});
    EXPECT_EQ(ok.status, 0) << args[0] << ": " << ok.err;
    // Writes to /dev/full fail with ENOSPC. The output is short and may stay in a buffer until the
    // end, so the tool has to check the flush as well.
    const auto full = tools::run({"/bin/sh", "-c", line + " >/dev/full"});
    EXPECT_EQ(full.status, 1) << args[0];
    EXPECT_TRUE(contains(full.err, "cannot write to standard output")) << args[0] << ": " << full.err;
  }
}

// Starts the daemon without CAP_NET_ADMIN. It must still read both script lines, count both as
// unsent and fail with status 1, naming the capability.
TEST(ToolsCli, SimdFailsWhenItsMulticastsAreRefused) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const auto r = tools::run(
      {"/usr/bin/setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin", tools::simd(), "--exit-at-eof"},
      "event=1\nevent=2\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "2 of 2 event(s) were not sent")) << r.err;
  EXPECT_TRUE(contains(r.err, "CAP_NET_ADMIN")) << r.err;
  // The help must also describe status 3, which goes with --exit-at-eof and is not the one seen
  // here.
  EXPECT_TRUE(contains(tools::run({tools::simd(), "--help"}).out, "3 with --exit-at-eof"));
}

TEST(ToolsCli, TooFewDescriptorsAreNamedNotFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Returns from the test here, so in a sanitizer build the code below is compiled but not run.
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own before main";
#endif
  // The shell closes what it inherited above descriptor 2, then prlimit sets the limit and runs
  // the tool. A limit of 4 allows the numbers 0 to 3, so only 3 is free.
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  // Only the standard three open and room for one more: enough to start,
  // not to listen.
  const auto r = tools::run(
      {"/bin/bash", "-c",
       "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; exec /usr/bin/prlimit "
       "--nofile=4 '" +
           tools::kalvorctl() + "' events --timeout 100"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "too few file descriptors")) << r.err;
}

// The numbers from a list and from a repeated --event add up to 2, 7 and 9, and an event must
// match both a number and the device.
TEST(ToolsCli, EventsFilterByNumberAndDevice) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.proc().err();
  tools::child filtered({tools::kalvorctl(), "events", "--event", "2,7", "--event", "9", "--dev", "rmnet1", "--count",
                         "2", "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(filtered.wait_for_err("listening for daemon events", kWaitMs)) << filtered.err();
  // Of these six only the fourth and the sixth pass. The first has another device, the second
  // another number and the third no device; rmnet10 shows that the name is compared whole, not as
  // a prefix.
  ASSERT_TRUE(
      daemon.proc().write_stdin("event=2 dev=rmnet0\nevent=3 dev=rmnet1\nevent=2\nevent=2 dev=rmnet1 mtu=1\n"
                                "event=7 dev=rmnet10\nevent=9 link=4 dev=rmnet1\n"));
  EXPECT_EQ(filtered.finish(kWaitMs), 0) << filtered.err();
  // The masks add up from the fields: 0x0240 is the device (0x40) with the MTU (0x200), and 0x0041
  // is the device with the link (0x01). Only matching events use up the count of 2.
  EXPECT_EQ(filtered.out(), "event 2 mask 0x0240 device rmnet1 mtu 1\nevent 9 mask 0x0041 link 4 device rmnet1\n");
  EXPECT_EQ(tools::run({tools::kalvorctl(), "events", "--event", "2,x"}).status, 2);
}

// --path takes the four words of KALVOR_EVENT_PATH; a path that does not
// work fails with the library's own line, shown without --log-level.
TEST(ToolsCli, EventsPathTakesTheFourWordsAndSaysWhyOneFails) {
  for (const char *bad : {"nope", "GENERIC", "netlink", ""}) {
    const auto r = tools::run({tools::kalvorctl(), "events", "--path", bad, "--timeout", "100"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(contains(r.err, "--path: '" + std::string(bad) + "' is no event path")) << r.err;
  }
  EXPECT_TRUE(contains(tools::run({tools::kalvorctl(), "help", "events"}).out, "--path PATH")) << "help";
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // Nothing serves the event socket in this test.
  unlink(KALVOR_EVENT_SOCKET_PATH);
  const auto refused = tools::run({tools::kalvorctl(), "events", "--path", "socket", "--timeout", "100"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(contains(refused.err, "no event path works")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "connect to " KALVOR_EVENT_SOCKET_PATH)) << refused.err;
  EXPECT_FALSE(contains(refused.err, "listening for daemon events")) << refused.err;
  const auto quiet =
      tools::run({tools::kalvorctl(), "events", "--path", "socket", "--timeout", "100", "--log-level", "off"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_FALSE(contains(quiet.err, "no event path works")) << quiet.err;
  EXPECT_TRUE(contains(quiet.err, "run with --log-level error to see why")) << quiet.err;
  // --path overrides the environment's choice.
  setenv("KALVOR_EVENT_PATH", "bogus", 1);
  const auto from_env = tools::run({tools::kalvorctl(), "events", "--timeout", "100"});
  const auto overridden = tools::run({tools::kalvorctl(), "events", "--path", "auto", "--timeout", "100"});
  unsetenv("KALVOR_EVENT_PATH");
  EXPECT_EQ(from_env.status, 1);
  EXPECT_TRUE(contains(from_env.err, "KALVOR_EVENT_PATH names none")) << from_env.err;
  EXPECT_EQ(overridden.status, 0) << overridden.err;
}

// Anyone may send to the NETLINK_USERSOCK group: a recording there keeps
// only what the library believes, the daemon's.
TEST(ToolsCli, RecordOnUsersockKeepsOnlyWhatTheDaemonSent) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  temp_dir dir;
  const std::string file = dir / "usersock.rec";
  tools::child events({tools::kalvorctl(), "events", "--path", "usersock", "--record", file, "--count", "1",
                       "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(events.wait_for_err("listening for daemon events on the usersock path", kWaitMs)) << events.err();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!testutil::become_user(65534, 0).empty()) _exit(77);
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    struct sockaddr_nl to {};
    to.nl_family = AF_NETLINK;
    to.nl_groups = KALVOR_NL_EVENT_GROUPS;
    uint8_t datagram[24] = {24, 0, 0, 0, KALVOR_NL_EVENT, 0};
    const uint8_t event5[8] = {0x08, 0x00, 0x00, 0x10, 0x05, 0x00, 0x00, 0x00};
    std::memcpy(datagram + 16, event5, sizeof event5);
    // The group's members have it even when the send says ECONNREFUSED.
    const bool sent = sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) ==
                          static_cast<ssize_t>(sizeof datagram) ||
                      errno == ECONNREFUSED;
    _exit(sent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this namespace has no other uid to send from";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ofstream(dir / "one.txt") << "event=3 link=1\n";
  ASSERT_EQ(tools::run({tools::simd(), "--script", dir / "one.txt", "--exit-at-eof"}, "", kWaitMs).status, 0);
  ASSERT_EQ(events.finish(kWaitMs), 0) << events.err();
  EXPECT_EQ(events.out(), "event 3 mask 0x0001 link 1\n");
  const std::string recorded = read_file(file);
  EXPECT_TRUE(contains(recorded, "\nevent=3 link=1\n")) << recorded;
  EXPECT_FALSE(contains(recorded, "event=5")) << recorded;
  EXPECT_TRUE(contains(events.err(),
                       "1 datagram(s) on the event group from a sender that is not the daemon were not "
                       "recorded"))
      << events.err();
}

TEST(ToolsCli, KernelTakesAnObjectListAndADevice) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // Addresses on lo only; a link-only listener sees none of them.
  tools::child addr(
      {tools::kalvorctl(), "kernel", "addr", "dev", "lo", "--count", "1", "--timeout", std::to_string(kWaitMs)});
  tools::child link({tools::kalvorctl(), "kernel", "link", "--count", "1", "--timeout", "1000"});
  ASSERT_TRUE(addr.wait_for_err("listening for kernel notifications", kWaitMs)) << addr.err();
  ASSERT_TRUE(link.wait_for_err("listening for kernel notifications", kWaitMs)) << link.err();
  ASSERT_EQ(std::system("ip addr add 10.9.1.1/24 dev lo"), 0);
  EXPECT_EQ(addr.finish(kWaitMs), 0) << addr.err();
  EXPECT_TRUE(contains(addr.out(), "[ADDR] 1: lo inet 10.9.1.1/24")) << addr.out();
  EXPECT_EQ(link.finish(kWaitMs), 1) << link.out();
  EXPECT_EQ(link.out(), "");
  (void)!std::system("ip addr del 10.9.1.1/24 dev lo");
  EXPECT_EQ(tools::run({tools::kalvorctl(), "kernel", "route"}).status, 2);
  EXPECT_EQ(tools::run({tools::kalvorctl(), "kernel", "dev"}).status, 2);
  EXPECT_EQ(tools::run({tools::kalvorctl(), "kernel", "dev", "a/b"}).status, 2);
  // A name that no interface has yet is waited for (its records follow below).
  const auto absent = tools::run({tools::kalvorctl(), "kernel", "dev", "no-such-if0", "--timeout", "100"});
  EXPECT_EQ(absent.status, 0) << absent.err;
  EXPECT_TRUE(contains(absent.err, "the interface does not exist yet")) << absent.err;
}

// Makes an interface of a type this kernel has (dummy, where the module is
// there); false when it has none of them.
bool make_interface(const std::string &name) {
  for (const char *type : {"dummy", "bridge", "ifb"}) {
    if (std::system(("ip link add " + name + " type " + type + " 2>/dev/null").c_str()) == 0) return true;
  }
  return false;
}

// On a device the data interface appears when the link comes up: dev NAME
// follows it from its first message, and its link lines say what changed.
TEST(ToolsCli, KernelFollowsAnInterfaceMadeLaterAndShowsWhatChanged) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  (void)!std::system("ip link del kvt7 2>/dev/null; ip link del kvt6 2>/dev/null");
  tools::child text(
      {tools::kalvorctl(), "kernel", "link", "addr", "dev", "kvt7", "--timeout", std::to_string(kWaitMs)});
  tools::child json(
      {tools::kalvorctl(), "kernel", "link", "dev", "kvt7", "--json", "--timeout", std::to_string(kWaitMs)});
  ASSERT_TRUE(text.wait_for_err("listening for kernel notifications", kWaitMs)) << text.err();
  ASSERT_TRUE(json.wait_for_err("listening for kernel notifications", kWaitMs)) << json.err();
  EXPECT_TRUE(contains(text.err(), "the interface does not exist yet")) << text.err();
  if (!make_interface("kvt6") || !make_interface("kvt7")) GTEST_SKIP() << "this kernel makes no dummy, bridge or ifb";
  ASSERT_EQ(std::system("ip link set kvt7 mtu 1400 && ip addr add 10.9.3.1/24 dev kvt6 && "
                        "ip addr add 10.9.2.1/24 dev kvt7"),
            0);
  EXPECT_TRUE(text.wait_for_out("10.9.2.1/24", kWaitMs)) << text.out();
  EXPECT_TRUE(json.wait_for_out("\"mtu\":1400", kWaitMs)) << json.out();
  text.signal(SIGINT);
  json.signal(SIGINT);
  EXPECT_EQ(text.finish(kWaitMs), 0) << text.err();
  EXPECT_EQ(json.finish(kWaitMs), 0) << json.err();
  (void)!std::system("ip link del kvt7; ip link del kvt6");
  const auto lines = tools::lines(text.out());
  ASSERT_GE(lines.size(), 3u) << text.out();
  // From its first message, which already carries MTU, state and address.
  EXPECT_TRUE(contains(lines[0], ": kvt7: <") && contains(lines[0], " mtu 1500 state DOWN link/ether ")) << lines[0];
  EXPECT_TRUE(contains(text.out(), " mtu 1400 state DOWN")) << text.out();
  EXPECT_TRUE(contains(text.out(), "kvt7 inet 10.9.2.1/24")) << text.out();
  EXPECT_FALSE(contains(text.out(), "kvt6")) << text.out();
  EXPECT_FALSE(contains(text.out(), "10.9.3.1")) << text.out();
  EXPECT_TRUE(contains(json.out(), R"("ifname":"kvt7")")) << json.out();
  EXPECT_TRUE(contains(json.out(), R"("mtu":1400,"operstate":"DOWN","address":")")) << json.out();
  EXPECT_TRUE(contains(text.err(), "stopped after ")) << text.err();
}

// A reader that falls behind loses notifications: the tool counts every
// overrun, says so at the end and fails.
TEST(ToolsCli, KernelCountsTheNotificationsItLost) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  temp_dir dir;
  // Each MTU change of lo is one link notification of a few KiB: many more
  // than an 8 MiB receive buffer holds.
  std::string batch;
  for (int i = 0; i < 12000; ++i) batch += i % 2 == 0 ? "link set lo mtu 1400\n" : "link set lo mtu 1500\n";
  std::ofstream(dir / "batch") << batch;
  tools::child kernel({tools::kalvorctl(), "kernel", "link", "--timeout", std::to_string(6 * kWaitMs)});
  ASSERT_TRUE(kernel.wait_for_err("listening for kernel notifications", kWaitMs)) << kernel.err();
  kernel.signal(SIGSTOP);
  const int made = std::system(("ip -batch '" + dir / "batch" + "'").c_str());
  kernel.signal(SIGCONT);
  ASSERT_EQ(made, 0);
  ASSERT_TRUE(kernel.wait_for_out("[LINK] 1: lo: ", kWaitMs)) << kernel.err();
  kernel.signal(SIGINT);
  EXPECT_EQ(kernel.finish(6 * kWaitMs), 1) << kernel.err();
  (void)!std::system("ip link set lo mtu 65536");
  EXPECT_TRUE(contains(kernel.err(), "lost notifications: the receive buffer overran ")) << kernel.err();
  EXPECT_TRUE(contains(kernel.err(), "stopped after ")) << kernel.err();
}

// Tries --record on a symbolic link, a file of another user, a hard link and a plain file of its
// own. Only the last may be written; for the others both the status and the untouched contents are
// checked.
TEST(ToolsCli, RecordNeverFollowsALinkNorEmptiesAnotherUsersFile) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  temp_dir dir;
  const std::string target = dir / "precious";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  const auto linked = tools::run({tools::kalvorctl(), "events", "--record", dir / "link", "--timeout", "100"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_TRUE(contains(linked.err, "symbolic link")) << linked.err;
  EXPECT_EQ(read_file(target), "keep me\n");

  // A file of another user; root could write it, but must not. (A user
  // namespace that maps root alone has no other user to give it to.)
  if (chown(target.c_str(), 65534, 65534) == 0) {
    const auto foreign = tools::run({tools::kalvorctl(), "events", "--record", target, "--timeout", "100"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_TRUE(contains(foreign.err, "another user")) << foreign.err;
    EXPECT_EQ(read_file(target), "keep me\n");
  }

  // A hard link to it is no more ours.
  const std::string mine = dir / "mine";
  std::ofstream(mine) << "also kept\n";
  // Both names now lead to the same file, so emptying the alias would empty "mine" too. The owner
  // is the same here, so checking the owner alone would not catch it.
  ASSERT_EQ(link(mine.c_str(), (dir / "alias").c_str()), 0);
  EXPECT_EQ(tools::run({tools::kalvorctl(), "events", "--record", dir / "alias", "--timeout", "100"}).status, 1);
  EXPECT_EQ(read_file(mine), "also kept\n");

  // Our own file is emptied and recorded to, as before.
  const std::string own = dir / "own";
  std::ofstream(own) << "old contents\n";
  // No --count is given, so reaching the time-out is a normal end with status 0.
  EXPECT_EQ(tools::run({tools::kalvorctl(), "events", "--record", own, "--timeout", "100"}).status, 0);
  EXPECT_FALSE(contains(read_file(own), "old contents"));
  // No event came, so this text is written by the recording itself and tells the reader how to
  // replay it.
  EXPECT_TRUE(contains(read_file(own), "kalvor-simd --script")) << read_file(own);
}

// Opening a FIFO for writing normally blocks until someone reads it. The recorder must instead
// keep to its time-out, and leave on a signal when it has none.
TEST(ToolsCli, RecordIntoAFifoNobodyReadsEndsWithTheTimeout) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  temp_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto r = tools::run({tools::kalvorctl(), "events", "--record", fifo, "--timeout", "300"}, "", kWaitMs);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "nobody reads")) << r.err;
  // Well inside the harness's own limit: the time-out held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs / 2));

  // A stop signal ends the wait as well.
  tools::child waiting({tools::kalvorctl(), "events", "--record", fifo});
  ASSERT_TRUE(waiting.wait_for_err("waiting for a reader", kWaitMs)) << waiting.err();
  waiting.signal(SIGTERM);
  EXPECT_EQ(waiting.finish(kWaitMs), 1) << waiting.err();
  EXPECT_TRUE(contains(waiting.err(), "stopped while waiting")) << waiting.err();
}

// A reader that opens the FIFO and then takes nothing: once the pipe is
// full the recording cannot go on, and the status must say so.
TEST(ToolsCli, RecordIntoAFifoWhoseReaderStoppedFails) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  temp_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  constexpr int kEvents = 2000;
  // Sending them all takes over 10 s on an emulated ARM guest with two host
  // cores; the limits here only end a hang.
  constexpr int kSendMs = 6 * kWaitMs;
  std::string script;
  for (int i = 0; i < kEvents; ++i) script += "event=1 link=" + std::to_string(i) + " dev=rmnet_data0 mtu=1500\n";
  const std::string script_path = dir / "script";
  std::ofstream(script_path) << script;

  tools::child recorder({tools::kalvorctl(), "events", "--record", fifo, "--count", std::to_string(kEvents),
                         "--timeout", std::to_string(kSendMs)});
  ASSERT_TRUE(recorder.wait_for_err("listening for daemon events", kWaitMs)) << recorder.err();
  const auto sent = tools::run({tools::simd(), "--script", script_path, "--exit-at-eof"}, "", kSendMs);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(recorder.finish(kSendMs), 1) << recorder.err();
  EXPECT_TRUE(contains(recorder.err(), "missing")) << recorder.err();
  close(reader);
}

}  // namespace
