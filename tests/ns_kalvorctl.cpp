// SPDX-License-Identifier: Apache-2.0
// kalvorctl and kalvor-simd end to end, each in its own process, inside the
// private network namespace: events for a scripted sequence, the event path
// events names, ping and cmd with and without a daemon, kernel
// notifications, the daemon's script errors, and the README's example
// client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kernel_probe.h"
#include "ping_server.h"
#include "simd_daemon.h"
#include "test_util.h"
#include "tool_runner.h"

using nlohmann::json;

namespace {

// Upper bound in milliseconds that the tests give to their waits on child processes. The client
// timeouts that are meant to expire are 100 to 300 ms, far below it, so such a tool reports its
// own timeout before this limit ends the wait.
constexpr int kWaitMs = 10000;

// Each output line must be one complete JSON document: json::parse throws on a line it cannot
// read, and the exception fails the test. A stray note on stdout is therefore caught here and not
// skipped.
std::vector<json> json_lines(const std::string &out) {
  std::vector<json> objects;
  for (const auto &line : tools::lines(out)) objects.push_back(json::parse(line));
  return objects;
}

// Plain substring search, so an expected message matches wherever it stands in the text, also
// inside a longer line. Tests that care about whole lines put the newline into part.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

using tools::simd_daemon;

// Resets the fake platform and the library's log mask in the test process before each test. There
// is no matching teardown: daemons, clients and listeners are local objects, and their destructors
// do the cleaning up at the end of their scope.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    util_log_mask = 0;
  }
};

// Each scripted line, and the object kalvorctl events --json must print for it.
struct scripted_event {
  // One script line without its newline; the test appends it when it sends the line to the daemon.
  const char *line;
  // Compared after parsing, so key order and white space do not matter, but the set of keys does.
  // Numbers are decimal here even where the script has hex: flow id 0x1234abcd is 305441741.
  const char *json;
};
// Order matters, since object i of the output is compared with entry i. A key the script line
// leaves out must be missing from the object too, as event 5 shows with mask 0 and no fields. A
// new entry also needs a new --count, a new "stopped after" number and a new line in the expected
// text of the test below.
const scripted_event kSequence[] = {
    {"event=1 link=7 dev=rmnet_data0 addr=10.1.2.3/24 cache=3600,7200,5,6 gw=10.1.2.1/24 dns1=8.8.8.8 "
     "dns2=8.8.4.4 mtu=1500 flow=0x1234abcd/2",
     R"({"kind":"event","format":1,"event":1,"param_mask":12927,"link":7,"flow":{"id":305441741,"type":2},
         "addr":{"family":"inet","address":"10.1.2.3","mask":"255.255.255.0","prefix_len":24,
                 "cache":{"prefered":3600,"valid":7200,"cstamp":5,"tstamp":6}},
         "gateway":{"family":"inet","address":"10.1.2.1","mask":"255.255.255.0","prefix_len":24},
         "dns_primary":{"family":"inet","address":"8.8.8.8"},"dns_secondary":{"family":"inet","address":"8.8.4.4"},
         "dev_name":"rmnet_data0","mtu":1500})"},
    {"event=12 addr=2001:db8::5/64 gw=fe80::1/64 dns1=2001:4860:4860::8888 dev=abcdefghijklmnop",
     R"({"kind":"event","format":1,"event":12,"param_mask":4188,
         "addr":{"family":"inet6","address":"2001:db8::5","prefix_len":64},
         "gateway":{"family":"inet6","address":"fe80::1","prefix_len":64},
         "dns_primary":{"family":"inet6","address":"2001:4860:4860::8888"},"dev_name":"abcdefghijklmnop"})"},
    {"event=16 cmd=9 cmd_data=1,2,3,4,5",
     R"({"kind":"event","format":1,"event":16,"event_name":"max","param_mask":384,"user_cmd":9,
         "cmd_data":{"pid":1,"txn_id":2,"txn_status":3,"cmd_id":4,"cmd_arg":5}})"},
    {"event=5", R"({"kind":"event","format":1,"event":5,"param_mask":0})"},
};

// Runs two clients on one daemon, so the same four events are checked in both output forms. The
// JSON client ends by itself after its count; the text client has no count and runs until it is
// signalled.
TEST_F(ToolsTest, EventsJsonMatchesTheScriptedSequenceFieldByField) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.proc().err();
  tools::child json_client({tools::kalvorctl(), "events", "--json", "--count", "4", "--timeout", "10000"});
  tools::child text_client({tools::kalvorctl(), "events"});
  // Both clients must be listening before the first script line goes out. Events are multicast, so
  // a client that subscribes later would miss the early ones, and the JSON client would then wait
  // for a fourth event until its timeout.
  ASSERT_TRUE(json_client.wait_for_err("listening for daemon events", kWaitMs)) << json_client.err();
  ASSERT_TRUE(text_client.wait_for_err("listening for daemon events", kWaitMs)) << text_client.err();

  for (const auto &ev : kSequence) ASSERT_TRUE(daemon.send(std::string(ev.line) + "\n"));
  // The child has ended once finish returns 0, so its output is complete and can be parsed as a
  // whole.
  ASSERT_EQ(json_client.finish(kWaitMs), 0) << json_client.err();
  const auto got = json_lines(json_client.out());
  // Fatal on purpose: the loop below indexes kSequence with positions of got, and a surplus object
  // would read past the end of the array.
  ASSERT_EQ(got.size(), std::size(kSequence)) << json_client.out();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], json::parse(kSequence[i].json)) << kSequence[i].line;
  EXPECT_TRUE(contains(json_client.err(), "stopped after 4 event(s)")) << json_client.err();

  // The text client prints the same events and ends cleanly on SIGTERM.
  ASSERT_TRUE(text_client.wait_for_out("event 5 mask 0x0000\n", kWaitMs)) << text_client.out();
  // Sent after the last event's line has been seen; an earlier signal could end the client before
  // it printed all four.
  text_client.signal(SIGTERM);
  EXPECT_EQ(text_client.finish(kWaitMs), 0) << text_client.err();
  // One line per event, every field on it, so that grep finds the event.
  const std::string expected =
      "event 1 mask 0x327f link 7 device rmnet_data0 mtu 1500 address 10.1.2.3/24 lifetime preferred 3600sec valid "
      "7200sec cstamp 0x5 tstamp 0x6 gateway 10.1.2.1/24 dns1 8.8.8.8 dns2 8.8.4.4 flow id 0x1234abcd type 2\n"
      "event 12 mask 0x105c device abcdefghijklmnop address 2001:db8::5/64 gateway fe80::1/64 dns1 "
      "2001:4860:4860::8888\n"
      "event 16 (max) mask 0x0180 user_cmd 9 cmd_data pid 1 txn_id 2 txn_status 3 cmd_id 4 cmd_arg 5\n"
      "event 5 mask 0x0000\n";
  // Equality, not a search: one extra line on stdout fails the test. The masks are those of the
  // JSON form written in hex, for example 12927 as 0x327f and 4188 as 0x105c.
  EXPECT_EQ(text_client.out(), expected);
}

// With --count, running out of time is a failure with status 1, and the message gives how many
// events came. Without --count the same timeout ends with status 0, as the next test expects.
TEST_F(ToolsTest, EventsTimesOutWhenFewerEventsCome) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready());
  const auto r = tools::run({tools::kalvorctl(), "events", "--count", "1", "--timeout", "200"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "timed out after 200 ms with 0 of 1 events")) << r.err;
}

// The note names the path events listens on; on the socket path both the
// client and the recording get the daemon's events there.
TEST_F(ToolsTest, EventsSaysOnWhichPathItListens) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const auto probe = testutil::probe_generic_event_group();
  // A probe that failed to run says nothing about the kernel's answer, so the expected path could
  // not be chosen from probe.granted.
  ASSERT_EQ(probe.error, "");
  // The test runs as root of its namespace: where the kernel refuses the
  // generic group, NETLINK_USERSOCK is the next path.
  const auto automatic = tools::run({tools::kalvorctl(), "events", "--timeout", "100"});
  // No daemon runs yet and no event can come: listening for the full 100 ms without a --count is a
  // success.
  EXPECT_EQ(automatic.status, 0) << automatic.err;
  EXPECT_TRUE(contains(automatic.err, probe.granted
                                          ? "listening for daemon events on the generic path (NETLINK_GENERIC group "
                                            "0x40000000, handle 0x"
                                          : "listening for daemon events on the usersock path (NETLINK_USERSOCK "
                                            "group 0x40000000, handle 0x"))
      << automatic.err;

  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.proc().err();
  const std::string record = KALVOR_PATH_PREFIX "/data/vendor/kalvor/socket-path.rec";
  // The count of 1 ends the client after the single event, so the recording can be read once the
  // process is gone.
  tools::child client({tools::kalvorctl(), "events", "--path", "socket", "--json", "--count", "1", "--timeout",
                       std::to_string(kWaitMs), "--record", record});
  ASSERT_TRUE(client.wait_for_err(
      "listening for daemon events on the socket path (" KALVOR_EVENT_SOCKET_PATH ", handle 0x", kWaitMs))
      << client.err();
  ASSERT_TRUE(daemon.send("event=3 link=4\n"));
  ASSERT_EQ(client.finish(kWaitMs), 0) << client.err();
  // Comparing whole vectors checks the number of objects as well as their content: exactly one
  // event on stdout.
  EXPECT_EQ(json_lines(client.out()),
            std::vector<json>{json::parse(R"({"kind":"event","format":1,"event":3,"param_mask":1,"link":4})")});
  std::ifstream in(record);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides require the event to stand on a line of its own with something
  // before it. The recorded line has the same form as the script line sent above.
  EXPECT_TRUE(contains(recorded, "\nevent=3 link=4\n")) << recorded;
}

// Goes through four states of the command socket: no file, an answering daemon, a daemon that
// answers too late, and a file without a listener. Each daemon lives in its own block, so it is
// destroyed before the next state is set up.
TEST_F(ToolsTest, PingExitStatusSaysWhetherTheDaemonAnswers) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const std::string socket_path = KALVOR_CONNECT_SOCKET_PATH;
  {
    const auto r = tools::run({tools::kalvorctl(), "ping", "--timeout", "200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "no answer to the ping from " + socket_path)) << r.out;
    // The answer is a single line on stdout; the cause and the advice belong on stderr, which
    // keeps stdout easy to use in scripts.
    EXPECT_EQ(tools::lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(contains(r.err, "no daemon: there is no command socket at " + socket_path)) << r.err;
    EXPECT_TRUE(contains(r.err, "start kalvor-simd")) << r.err;
    const auto j = tools::run({tools::kalvorctl(), "ping", "--json", "--timeout", "200"});
    EXPECT_EQ(j.status, 1);
    // Parsing the whole of stdout also proves that nothing but the one object was printed, because
    // json::parse rejects trailing text.
    const auto object = json::parse(j.out);
    EXPECT_EQ(object["kind"], "ping");
    EXPECT_EQ(object["ok"], false);
    EXPECT_EQ(object["socket"], socket_path);
  }
  {
    simd_daemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto r = tools::run({tools::kalvorctl(), "ping"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "the daemon at " + socket_path + " answered the ping in ")) << r.out;
    EXPECT_EQ(tools::lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.err, "");
    const auto object = json::parse(tools::run({tools::kalvorctl(), "ping", "--json"}).out);
    EXPECT_EQ(object["ok"], true);
    EXPECT_GT(object["rtt_ms"].get<double>(), 0.0);
  }
  {
    // The reply comes after 3000 ms and the ping waits 200 ms, so the connection and the request
    // succeed and just the answer is missing. The message must tell this case from a missing
    // daemon.
    simd_daemon slow({"--reply-delay", "3000"});
    ASSERT_TRUE(slow.listening());
    const auto r = tools::run({tools::kalvorctl(), "ping", "--timeout", "200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "took the request but gave no valid answer within 200 ms")) << r.err;
  }
  {
    // A socket file that nobody listens on any more.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    // Binding creates the file and fails if one exists, so this also requires that the daemons of
    // the earlier blocks left no socket file behind.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    // Closing a bound socket does not remove its file. A connect to the path is then refused,
    // which is how a stale file differs from an absent one.
    close(fd);
    const auto r = tools::run({tools::kalvorctl(), "ping", "--timeout", "200"});
    // Removed right after the run, before the checks, so that the file does not stay for later
    // tests that need the path.
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no daemon listens on the command socket " + socket_path + " (the file is stale)"))
        << r.err;
  }
}

TEST_F(ToolsTest, CmdPrintsTheDaemonsDecodedReply) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  {
    const auto r = tools::run({tools::kalvorctl(), "cmd", "7", "--timeout", "200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "no reply to user command 7")) << r.out;
    EXPECT_TRUE(contains(r.err, "no daemon")) << r.err;
  }
  // The status given here comes back as txn_status in each reply, while the other cmd_data fields
  // echo what the client sent.
  simd_daemon daemon({"--status", "7"});
  ASSERT_TRUE(daemon.ready());
  // The command is given in hex and must come back as decimal 42. The four options have different
  // values, 11 to 14, so two swapped fields would show up.
  const auto r = tools::run(
      {tools::kalvorctl(), "cmd", "0x2a", "--pid", "11", "--txn", "12", "--cmd-id", "13", "--arg", "14", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto reply = json::parse(r.out);
  EXPECT_EQ(reply["kind"], "reply");
  EXPECT_EQ(reply["ok"], true);
  // The round trip time differs from run to run and the path depends on the build. Both are taken
  // out so that the rest can be compared as a whole object.
  reply.erase("rtt_ms");
  reply.erase("socket");
  EXPECT_EQ(reply,
            json::parse(R"({"kind":"reply","format":1,"ok":true,"event":15,"event_name":"user_cmd","param_mask":384,
      "user_cmd":42,"cmd_data":{"pid":11,"txn_id":12,"txn_status":7,"cmd_id":13,"cmd_arg":14}})"));
  // Options left out are sent as 0: here txn_id, cmd_id and cmd_arg, while txn_status is still the
  // daemon's 7.
  const auto text = tools::run({tools::kalvorctl(), "cmd", "3", "--pid", "1"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(contains(text.out,
                       "event 15 (user_cmd) mask 0x0180 user_cmd 3 cmd_data pid 1 txn_id 0 txn_status 7 "
                       "cmd_id 0 cmd_arg 0\n"))
      << text.out;
}

// A listener on the command socket that never accepts, its queue of
// connections full: a blocking connect to it would wait for ever.
class stuck_listener {
 public:
  // Fills the queue with connections of its own until the kernel refuses one. The old file goes
  // first, since bind fails on an existing path.
  stuck_listener() {
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address();
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 0), 0);
    // The sockets are non-blocking, so a connect to a full queue fails with EAGAIN where a
    // blocking one would hang. The limit of 64 ends the loop if the queue never fills; full_ then
    // stays false and the test must check it.
    for (int i = 0; i < 64 && !full_; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        queued_.push_back(fd);
        continue;
      }
      // errno is read before close, which could overwrite it. Another error leaves full_ false, so
      // it is not mistaken for a full queue.
      full_ = errno == EAGAIN;
      close(fd);
    }
  }
  // Closes the queued clients and the listener, then removes the file, which closing alone would
  // leave in place.
  ~stuck_listener() {
    for (const int fd : queued_) close(fd);
    close(listen_fd_);
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
  stuck_listener(const stuck_listener &) = delete;
  stuck_listener &operator=(const stuck_listener &) = delete;
  bool full() const { return full_; }

  // The structure starts zeroed and snprintf ends the path within its bounds, so the callers can
  // pass the full sizeof as the address length.
  static sockaddr_un address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    return addr;
  }

 private:
  int listen_fd_ = -1;
  bool full_ = false;
  std::vector<int> queued_;
};

TEST_F(ToolsTest, ADaemonThatTakesNoConnectionsStopsNoTool) {
  stuck_listener stuck;
  // With a place left in the queue the tools would connect and fail later with another message, so
  // the checks below would test the wrong case.
  ASSERT_TRUE(stuck.full());
  const std::vector<std::vector<std::string>> commands = {
      {tools::kalvorctl(), "ping", "--timeout", "300"},
      {tools::kalvorctl(), "cmd", "7", "--timeout", "300"},
  };
  for (const auto &argv : commands) {
    SCOPED_TRACE(argv[1]);
    // The tools' own limit is 300 ms; kWaitMs bounds the run should a tool hang in connect after
    // all.
    const auto r = tools::run(argv, "", kWaitMs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "the daemon at " + std::string(KALVOR_CONNECT_SOCKET_PATH) +
                                    " took no connection within 300 ms: it has stopped accepting them"))
        << r.err;
    // The time ran out while connecting, so no request was sent and the message must not claim
    // that one was taken.
    EXPECT_FALSE(contains(r.err, "took the request")) << r.err;
  }
  // The stand-in daemon refuses the path at once and leaves the socket alone;
  // it opens its event socket first.
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // The skip macro stands this late so that the kalvorctl checks above still run where generic
  // netlink is missing.
  const auto r = tools::run({tools::simd()}, "", kWaitMs);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "a process listens on " + std::string(KALVOR_CONNECT_SOCKET_PATH) +
                                  " but takes no connections (its queue is full); not starting"))
      << r.err;
  // The refused daemon must not unlink the path, because another process still listens on it. The
  // file goes away later with stuck.
  EXPECT_EQ(access(KALVOR_CONNECT_SOCKET_PATH, F_OK), 0);
}

// "No valid answer within N ms" is said only after a wait that ran out.
TEST_F(ToolsTest, ADaemonThatClosesAtOnceIsNotReportedAsTimedOut) {
  // A daemon that reads each request and closes the connection at once.
  testutil::ping_server server(false);
  // Each case pairs a command with the words for its missing answer. The first two have 5000 ms
  // that must not be used up, and the last passes -1 as the timeout.
  struct {
    std::vector<std::string> argv;
    const char *answer;
  } const cases[] = {
      {{tools::kalvorctl(), "ping", "--timeout", "5000"}, "with no ping answer (event 14)"},
      {{tools::kalvorctl(), "cmd", "7", "--timeout", "5000"}, "with no reply the library could decode"},
      {{tools::kalvorctl(), "ping", "--timeout", "-1"}, "with no ping answer (event 14)"},
  };
  for (const auto &c : cases) {
    // The last argument is the timeout, which tells the two ping cases apart in a failure message:
    // "ping 5000" and "ping -1".
    SCOPED_TRACE(c.argv[1] + " " + c.argv.back());
    const auto r = tools::run(c.argv, "", kWaitMs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "took the request but answered after ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.answer)) << r.err;
    // The word belongs to the timeout message, "within N ms", which would be untrue here: the
    // connection was closed long before the limit.
    EXPECT_FALSE(contains(r.err, "within")) << r.err;
  }
}

TEST_F(ToolsTest, KernelReportsAnAddressTheTestAdds) {
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip command (iproute2) is missing";
  tools::child kernel({tools::kalvorctl(), "kernel", "--json"});
  ASSERT_TRUE(kernel.wait_for_err("listening for kernel notifications", kWaitMs)) << kernel.err();
  ASSERT_EQ(std::system("ip addr add 10.77.0.9/24 brd + dev lo"), 0);
  ASSERT_EQ(std::system("ip addr del 10.77.0.9/24 dev lo"), 0);
  // The removal is the second change, so once its record is out, the record of the addition has
  // been printed before it.
  ASSERT_TRUE(kernel.wait_for_out("\"deleted\":true", kWaitMs)) << kernel.out();
  kernel.signal(SIGINT);
  ASSERT_EQ(kernel.finish(kWaitMs), 0) << kernel.err();
  std::vector<json> records;
  for (const auto &object : json_lines(kernel.out())) {
    // Other notifications may come in between and are filtered out. value() gives an empty string
    // for a record without an address, while operator[] on a const object needs the key to exist,
    // so each record must have a kind.
    if (object["kind"] == "addr" && object.value("address", "") == "10.77.0.9") records.push_back(object);
  }
  ASSERT_EQ(records.size(), 2u) << kernel.out();
  // Record 0 is the addition and record 1 the removal; apart from deleted and nl_type both must
  // carry the same fields.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i]["deleted"], i == 1);
    EXPECT_EQ(records[i]["nl_type"], i == 0 ? 20 : 21);
    EXPECT_EQ(records[i]["ifname"], "lo");
    EXPECT_EQ(records[i]["family"], "inet");
    EXPECT_EQ(records[i]["prefix_len"], 24);
    EXPECT_EQ(records[i]["local"], "10.77.0.9");
    EXPECT_EQ(records[i]["broadcast"], "10.77.0.255");
    EXPECT_EQ(records[i]["label"], "lo");
    EXPECT_EQ(records[i]["scope_name"], "global");
  }

  // The text form, as ip monitor readers expect it.
  tools::child text({tools::kalvorctl(), "kernel", "--count", "1", "--timeout", "10000"});
  ASSERT_TRUE(text.wait_for_err("listening for kernel notifications", kWaitMs));
  ASSERT_EQ(std::system("ip -6 addr add 2001:db8:77::9/64 dev lo nodad"), 0);
  EXPECT_EQ(text.finish(kWaitMs), 0) << text.err();
  EXPECT_TRUE(contains(text.out(), "[ADDR] 1: lo inet6 2001:db8:77::9/64 scope global nodad")) << text.out();
}

TEST_F(ToolsTest, DaemonScriptErrorsNameTheLineAndTheDaemonGoesOn) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready());
  tools::child client({tools::kalvorctl(), "events", "--json", "--count", "1", "--timeout", "10000"});
  ASSERT_TRUE(client.wait_for_err("listening for daemon events", kWaitMs));
  // Four faulty lines and then a good one, in a single write: a daemon that stopped at an error
  // would not reach the last line.
  ASSERT_TRUE(daemon.send("event=1 mtu=abc\nevent=99\nbogus\nevent=2 dev=rmnet_data7_too_long\nevent=3 link=4\n"));
  EXPECT_EQ(client.finish(kWaitMs), 0) << client.err();
  // The client ends after its first event. That this is event 3 shows that none of the four faulty
  // lines sent an event, not even with the fields that were valid, such as event=1 with a bad mtu.
  EXPECT_EQ(json_lines(client.out()),
            std::vector<json>{json::parse(R"({"kind":"event","format":1,"event":3,"param_mask":1,
                                                                       "link":4})")});
  auto &err_text = daemon.proc();
  ASSERT_TRUE(err_text.wait_for_err("stdin:4:", kWaitMs)) << err_text.err();
  for (const char *message : {"stdin:1: bad number 'abc' for mtu", "stdin:2: event 99 outside 1 to 16",
                              "stdin:3: expected key=value, got 'bogus'", "stdin:4: device name"}) {
    EXPECT_TRUE(contains(err_text.err(), message)) << message << "\n" << err_text.err();
  }
  // A daemon that lost its script lines still answers.
  EXPECT_EQ(kalvor_client_send_ping_msg(1000), 0);
}

TEST_F(ToolsTest, LogLevelShowsTheDumpsThatDecodeReadsBack) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready());
  const auto quiet = tools::run({tools::kalvorctl(), "ping"});
  // Without --log-level a successful ping writes nothing to stderr, so the dumps below come from
  // the option alone.
  EXPECT_EQ(quiet.err, "");
  const auto logged = tools::run({tools::kalvorctl(), "ping", "--log-level", "low"});
  ASSERT_EQ(logged.status, 0);
  // The fifth group of each dump is the event number in hex: 000D is the request, event 13, and
  // 000E the answer, event 14. The decoded objects below must show the same two numbers.
  EXPECT_TRUE(contains(logged.err, "[Tx] 0000: 0008 0000 0000 0010 000D 0000 0000 0000")) << logged.err;
  EXPECT_TRUE(contains(logged.err, "[Rx] 0000: 0008 0000 0000 0010 000E 0000 0000 0000")) << logged.err;
  // The log pasted into decode gives both events back.
  const auto decoded = tools::run({tools::kalvorctl(), "decode", "--json"}, logged.err);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const auto objects = json_lines(decoded.out);
  // Exactly two dumps are found in the log, in the order in which they were written: the request
  // first, then the answer. Other log lines must not turn into objects.
  ASSERT_EQ(objects.size(), 2u) << decoded.out;
  EXPECT_EQ(objects[0]["tag"], "Tx");
  EXPECT_EQ(objects[0]["event"]["event"], 13);
  EXPECT_EQ(objects[1]["tag"], "Rx");
  EXPECT_EQ(objects[1]["event"]["event"], 14);
  const auto errors_only = tools::run({tools::kalvorctl(), "ping", "--log-level", "error"});
  EXPECT_FALSE(contains(errors_only.err, "[Tx]")) << errors_only.err;
}

// A file that cannot be opened gives an empty string and no error, so the caller has to check for
// that. Binary mode keeps the bytes as they are for an exact comparison.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ToolsTest, TheReadmeShowsTheExampleAsItIs) {
  std::string example = read_file(KALVOR_TEST_SOURCE_DIR "/examples/kalvor_client_example.c");
  ASSERT_FALSE(example.empty());
  // The licence line stays in the file.
  if (example.starts_with("/* SPDX-License-Identifier:")) example.erase(0, example.find('\n') + 1);
  // The copy must match byte for byte as one block. The example file has to end with a newline, or
  // the closing fence would not start a line of its own.
  EXPECT_TRUE(contains(read_file(KALVOR_TEST_SOURCE_DIR "/README.md"), "```c\n" + example + "```\n"))
      << "README.md's copy of examples/kalvor_client_example.c differs from the file";
}

TEST_F(ToolsTest, TheReadmeExampleClientSeesTheDaemonsEvents) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  simd_daemon daemon;
  ASSERT_TRUE(daemon.ready());
  tools::child example({tools::example("kalvor_client_example")});
  // This line is printed after registration, so events sent from here on reach the client. An
  // event sent earlier could be missed.
  ASSERT_TRUE(example.wait_for_out("registered as 0xbeef0000; the daemon answers\n", kWaitMs)) << example.err();
  ASSERT_TRUE(daemon.send("event=1 dev=rmnet_data0 mtu=1400\nevent=3 link=1\n"));
  // Event 3 is the later of the two. Once its line is out, that of event 1 must be there already,
  // so the next check needs no wait.
  ASSERT_TRUE(example.wait_for_out("example: event 3\n", kWaitMs)) << example.out();
  EXPECT_TRUE(contains(example.out(), "example: event 1 dev rmnet_data0 mtu 1400\n")) << example.out();
  // End of input is the example's signal to finish, and it must then exit with status 0.
  example.close_stdin();
  EXPECT_EQ(example.finish(kWaitMs), 0) << example.err();
}

}  // namespace
