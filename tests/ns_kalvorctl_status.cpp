// SPDX-License-Identifier: Apache-2.0
// kalvorctl status prints the health of the listener it ran, in text and
// JSON; kalvorctl events reports events lost to an overrun where they were
// lost and in its summary.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "daemon_sender.h"
#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kernel_probe.h"
#include "test_util.h"
#include "tool_runner.h"

using nlohmann::json;

namespace {

constexpr int kWaitMs = 60000;

using testutil::daemon_sender;
using testutil::named_event;

class KalvorctlStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
    fake::reset();
    ::unlink(KALVOR_CONNECT_SOCKET_PATH);
  }
};

std::string expected_path() { return testutil::generic_event_group_granted() ? "generic" : "usersock"; }

// Events sent while status listens are counted, on the path the kernel allows.
TEST_F(KalvorctlStatus, JsonNamesThePathAndCountsTheEventsItHeard) {
  tools::child status({tools::kalvorctl(), "status", "--json", "--duration", "1500"});
  ASSERT_TRUE(status.started());
  const daemon_sender daemon;
  // status prints only at its end: send until it has.
  int sent = 0;
  while (!status.wait_for_out("\n", 20) && sent < 2000) {
    ASSERT_TRUE(daemon.send("E" + std::to_string(sent)));
    ++sent;
  }
  ASSERT_EQ(status.finish(kWaitMs), 0) << status.err();
  const auto lines = tools::lines(status.out());
  ASSERT_EQ(lines.size(), 1u) << status.out();
  const json out = json::parse(lines[0]);
  EXPECT_EQ(out.at("kind"), "status");
  EXPECT_EQ(out.at("format"), 1);
  EXPECT_EQ(out.at("path"), expected_path());
  EXPECT_EQ(out.at("generic_group"), testutil::generic_event_group_granted() ? "granted" : "refused");
  EXPECT_EQ(out.at("registered"), true);
  EXPECT_GT(out.at("listened_ms").get<double>(), 0.0);
  const auto delivered = out.at("events_delivered").get<uint64_t>();
  EXPECT_GE(delivered, 1u);
  EXPECT_LE(delivered, static_cast<uint64_t>(sent));
  EXPECT_EQ(out.at("events_lost"), 0);
  EXPECT_EQ(out.at("forged"), 0);
  EXPECT_EQ(out.at("undecodable"), 0);
  EXPECT_GE(out.at("last_event_age_ms").get<double>(), 0.0);
}

// Text, and a path that cannot work here: the record still says what was
// tried, and the exit status is 1.
TEST_F(KalvorctlStatus, TextShowsEachFieldAndAFailedRegistrationFails) {
  const auto r = tools::run({tools::kalvorctl(), "status", "--duration", "100"}, "", kWaitMs);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *field : {"event path:", "generic group:", "listened:", "events delivered:", "events lost:",
                            "not the daemon's:", "not decodable:", "last event:"}) {
    EXPECT_NE(r.out.find(field), std::string::npos) << field << " missing from:\n" << r.out;
  }
  EXPECT_TRUE(std::regex_search(r.out, std::regex("event path: +" + expected_path() + "\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("last event: +none\n"))) << r.out;

  const auto failed = tools::run({tools::kalvorctl(), "status", "--json", "--path", "socket"}, "", kWaitMs);
  EXPECT_EQ(failed.status, 1) << failed.err;
  const json out = json::parse(tools::lines(failed.out).at(0));
  EXPECT_EQ(out.at("path"), "none");
  EXPECT_EQ(out.at("registered"), false);
  EXPECT_EQ(out.at("generic_group"), "untried");
}

// The netlink socket of another process on the event group, as a descriptor
// of this one (pidfd_getfd), or -1.
int listener_socket_of(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (int fd = 3; fd < 64 && found < 0; ++fd) {
    const int mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (mine < 0) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    struct sockaddr_nl bound {};
    socklen_t bound_len = sizeof bound;
    if (getsockopt(mine, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK &&
        getsockname(mine, reinterpret_cast<struct sockaddr *>(&bound), &bound_len) == 0 &&
        (bound.nl_groups & KALVOR_NL_EVENT_GROUPS) != 0) {
      found = mine;
    } else {
      close(mine);
    }
  }
  close(pidfd);
  return found;
}

uint32_t kernel_drops(int fd) { return testutil::socket_meminfo(fd, SK_MEMINFO_DROPS); }

// kalvorctl events with its receive buffer made as small as the kernel
// allows, flooded with the daemon's datagrams (bare sends, faster than any
// listener wakes) until the kernel has dropped some; its output is read
// meanwhile, so that none of it is lost on the way. Returns once the tool has
// read all that was queued: until then the kernel keeps the socket marked
// congested and drops every datagram for it, one sent next included. The
// number sent, 0 after a failure (reported).
int flood_until_dropped(tools::child &events) {
  if (!events.wait_for_err("listening for daemon events", kWaitMs)) {
    ADD_FAILURE() << "kalvorctl events did not register: " << events.err();
    return 0;
  }
  const int fd = listener_socket_of(events.pid());
  if (fd < 0) {
    ADD_FAILURE() << "cannot reach the listener's socket of kalvorctl: " << std::strerror(errno);
    return 0;
  }
  const int tiny = 1;
  EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  const int sender = testutil::open_event_sender(testutil::event_group_protocol());
  int sent = 0;
  for (int chunk = 0; chunk < 100 && kernel_drops(fd) == 0; ++chunk) {
    for (int i = 0; i < 50; ++i, ++sent) {
      const std::vector<uint8_t> datagram = testutil::event_datagram(named_event("E" + std::to_string(sent)));
      if (!testutil::multicast_to_event_group(sender, datagram.data(), datagram.size())) {
        ADD_FAILURE() << "cannot send: " << std::strerror(errno);
        sent = 0;
        chunk = 100;
        break;
      }
    }
    (void)events.wait_for_out("\n(none)", 0);
  }
  const uint32_t drops = kernel_drops(fd);
  close(sender);
  EXPECT_TRUE(testutil::eventually([fd] { return testutil::socket_meminfo(fd, SK_MEMINFO_RMEM_ALLOC) == 0; }))
      << "kalvorctl events did not read what was queued";
  close(fd);
  EXPECT_GT(drops, 0u) << "the flood never overran the receive buffer";
  return drops > 0 ? sent : 0;
}

// Every event sent is either printed or in a loss line, and the summary
// gives the total lost.
TEST_F(KalvorctlStatus, EventsReportsLossesInItsStreamAndSummary) {
  tools::child events({tools::kalvorctl(), "events", "--json"});
  ASSERT_TRUE(events.started());
  const int sent = flood_until_dropped(events);
  ASSERT_GT(sent, 0);
  ASSERT_TRUE(events.wait_for_out("\"kind\":\"lost\"", kWaitMs)) << events.out() << events.err();
  // After the loss, a last event shows the stream is past it.
  const daemon_sender daemon;
  ASSERT_TRUE(daemon.send("MARK"));
  ASSERT_TRUE(events.wait_for_out("MARK", kWaitMs)) << events.err();
  events.signal(SIGINT);
  EXPECT_EQ(events.finish(kWaitMs), 1) << "a stream with a loss is not whole\n" << events.err();

  uint64_t printed = 0;
  uint64_t lost = 0;
  for (const auto &line : tools::lines(events.out())) {
    const json obj = json::parse(line);
    EXPECT_EQ(obj.at("format"), 1);
    if (obj.at("kind") == "lost") {
      EXPECT_EQ(obj.at("reason"), "socket overrun");
      lost += obj.at("count").get<uint64_t>();
    } else if (obj.at("kind") == "event" && obj.at("dev_name") != "MARK") {
      ++printed;
    }
  }
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(printed + lost, static_cast<uint64_t>(sent)) << events.err();
  const std::regex summary("lost ([0-9]+) event\\(s\\) in [0-9]+ socket overrun\\(s\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(events.err(), m, summary)) << events.err();
  EXPECT_EQ(std::stoull(m[1].str()), lost);
}

// The text form's line for a loss.
TEST_F(KalvorctlStatus, EventsTextSaysHowManyWereLost) {
  tools::child events({tools::kalvorctl(), "events"});
  ASSERT_TRUE(events.started());
  ASSERT_GT(flood_until_dropped(events), 0);
  ASSERT_TRUE(events.wait_for_out("events (socket overrun)\n", kWaitMs)) << events.out();
  events.signal(SIGINT);
  EXPECT_EQ(events.finish(kWaitMs), 1) << events.err();
  EXPECT_TRUE(std::regex_search(events.out(), std::regex("(^|\n)lost [1-9][0-9]* events \\(socket overrun\\)\n")))
      << events.out();
}

}  // namespace
