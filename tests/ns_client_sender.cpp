// SPDX-License-Identifier: Apache-2.0
// Who may send the client events: root and this process's uid (and the
// daemon's, the owner of its command socket, which these tests do not make),
// to the event group or to the client's port alike. A process of another uid
// with CAP_NET_ADMIN only (as many system services are) can multicast to the
// generic group, anyone to the NETLINK_USERSOCK one, and either can unicast
// to the client's port: its datagrams must reach no callback. Datagrams go on
// the protocol of the path the client listens on.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

std::mutex seen_mutex;
std::vector<std::string> seen_devices;

void device_cb(uint32_t, const kalvor_nl_event_info *info, void *) {
  std::lock_guard<std::mutex> guard(seen_mutex);
  seen_devices.emplace_back(info->dev_name);
}

std::vector<std::string> seen() {
  std::lock_guard<std::mutex> guard(seen_mutex);
  return seen_devices;
}

bool wait_seen(const std::string &dev) {
  return testutil::eventually([&dev] {
    const auto devices = seen();
    return std::find(devices.begin(), devices.end(), dev) != devices.end();
  });
}

std::vector<uint8_t> device_event(const char *dev) {
  kalvor_nl_event_info ev{};
  ev.event = 1;
  ev.param_mask = KALVOR_EVT_PARAM_DEV_NAME;
  std::strncpy(ev.dev_name, dev, sizeof ev.dev_name - 1);
  return testutil::event_datagram(ev);
}

// Sends the datagram from a fresh socket of protocol: to the client's port,
// or to the event group when port is 0.
bool send_from_here(int protocol, uint32_t port, const std::vector<uint8_t> &dg) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  bool sent = false;
  if (port == 0) {
    sent = testutil::multicast_to_event_group(fd, dg.data(), dg.size());
  } else {
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    dst.nl_pid = port;
    sent = sendto(fd, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) ==
           static_cast<ssize_t>(dg.size());
  }
  close(fd);
  return sent;
}

// The same from a child process of uid and gid 1001 that holds CAP_NET_ADMIN
// and nothing else. Its exit status: 0 once sent.
int send_as_other_uid(int protocol, uint32_t port, const std::vector<uint8_t> &dg) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(2);
    if (setgroups(0, nullptr) != 0 || setresgid(1001, 1001, 1001) != 0 || setresuid(1001, 1001, 1001) != 0) _exit(3);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
    if (syscall(SYS_capset, &hdr, data) != 0) _exit(4);
    if (getuid() != 1001 || geteuid() != 1001) _exit(5);
    _exit(send_from_here(protocol, port, dg) ? 0 : 6);
  }
  const int status = hostsafety::wait_child(pid, 10s);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientSender, OnlyRootAndOurOwnUidReachTheCallbacksThroughTheGroupOrThePort) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a process of another uid";
  fake::reset();
  testutil::log_file_capture log(KALVOR_LOG_ERROR);
  ASSERT_TRUE(log.ok());
  seen_devices.clear();
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(device_cb, nullptr, &hdl), 0);
  const int protocol = testutil::client_event_protocol();
  ASSERT_GE(protocol, 0) << "the client listens on no netlink group";
  const auto port = static_cast<uint32_t>(getpid());

  ASSERT_EQ(send_as_other_uid(protocol, port, device_event("FORGED0")), 0) << "the forger could not send";
  // The group is no way round the check.
  ASSERT_EQ(send_as_other_uid(protocol, 0, device_event("FORGED1")), 0) << "the forger could not multicast";
  // Datagrams are served in order: once these have arrived, the forged
  // ones have been dealt with.
  ASSERT_TRUE(send_from_here(protocol, 0, device_event("GROUP0")));
  ASSERT_TRUE(send_from_here(protocol, port, device_event("ROOT0")));
  EXPECT_TRUE(wait_seen("GROUP0"));
  EXPECT_TRUE(wait_seen("ROOT0"));
  EXPECT_EQ(seen(), (std::vector<std::string>{"GROUP0", "ROOT0"}));

  // One line for the first drop; the second comes within the second and
  // is counted for the next line.
  const std::string text = log.text();
  EXPECT_NE(text.find("kalvor_client_recv_nl_msg(): dropped a datagram from port "), std::string::npos) << text;
  EXPECT_NE(text.find(" uid 1001 that the daemon did not send (1 dropped since the last report)"), std::string::npos)
      << text;
  size_t lines = 0;
  for (size_t at = text.find("dropped a datagram"); at != std::string::npos;
       at = text.find("dropped a datagram", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;

  // After a second the next forged datagram is reported with the count.
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(send_as_other_uid(protocol, 0, device_event("FORGED2")), 0);
  ASSERT_TRUE(send_from_here(protocol, 0, device_event("GROUP1")));
  EXPECT_TRUE(wait_seen("GROUP1"));
  EXPECT_NE(log.text().find(" uid 1001 that the daemon did not send (2 dropped since the last report)"),
            std::string::npos)
      << log.text();
  for (const auto &d : seen()) EXPECT_EQ(d.find("FORGED"), std::string::npos) << d;

  EXPECT_EQ(kalvor_client_release(hdl), 0);
  EXPECT_EQ(kalvor_client_thread_wait(), 0);
}

// kalvor_nl_recv_msg itself still returns whatever arrived.
TEST(ClientSender, TheReceiveCallChecksNoSender) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a process of another uid";
  kalvor_nl_sk_info sk{};
  ASSERT_EQ(kalvor_nl_open_sock(&sk, NETLINK_GENERIC, 0), 0);
  const std::vector<uint8_t> dg = device_event("FORGED3");
  ASSERT_EQ(send_as_other_uid(NETLINK_GENERIC, sk.local_addr.nl_pid, dg), 0);
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kalvor_nl_recv_msg(sk.fd, &msg, &len), 0);
  EXPECT_EQ(len, dg.size());
  kalvor_nl_release_msg(msg);
  close(sk.fd);
}

}  // namespace
