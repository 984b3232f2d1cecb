// SPDX-License-Identifier: Apache-2.0
// Failures of the system calls of the command channel, black-box through
// the interposers: connect, send (failing or short), poll (interrupted or
// failing) and the read of the reply. Each gets its message and result, the
// one restart is the poll after EINTR, and no call leaves a descriptor open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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

constexpr const char *kCall = "kalvor_unix_ipc_send_msg";
constexpr const char *kPing = "kalvor_client_send_ping_msg";
const uint8_t kPingRequest[8] = {0x08, 0x00, 0x00, 0x10, 0x0D, 0x00, 0x00, 0x00};

std::string msg(const char *func, const std::string &text) { return std::string(func) + "(): " + text; }

using fake::line;

// The Android-log lines without the dumps' rows.
std::vector<line> lines() {
  std::vector<line> out;
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.text.rfind("[Tx]", 0) != 0 && r.text.rfind("[Rx]", 0) != 0 &&
        r.text.find("Packet length is") == std::string::npos) {
      out.push_back({r.priority, r.text});
    }
  }
  return out;
}

const line kCreated{ANDROID_LOG_INFO, msg(kCall, "Successfully created UNIX socket")};
const line kConnected{ANDROID_LOG_INFO, msg(kCall, "Successfully connected to UNIX socket")};
const line kSent{ANDROID_LOG_INFO, msg(kCall, "Successfully sent message to UNIX socket")};
const line kReceived{ANDROID_LOG_INFO, msg(kCall, "Successfully received a message from UNIX socket")};

class ChannelFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fault::reset();
    fds_ = testutil::open_fd_count();
  }
  void TearDown() override { fault::reset(); }

  // One exchange of a ping request; the reply length starts at `initial`.
  int exchange(int timeout_ms = 2000, uint32_t initial = 0xABABABABu) {
    char *buf = reply_;
    len_ = initial;
    return kalvor_unix_ipc_send_msg(kPingRequest, sizeof kPingRequest, &buf, &len_, timeout_ms);
  }

  // Every connection the client made is closed again, on both sides.
  void expect_no_descriptor_left(int connections) {
    EXPECT_TRUE(server_.closed(connections));
    EXPECT_EQ(testutil::open_fd_count(), fds_);
  }

  ping_server server_;
  int fds_ = 0;
  char reply_[2048];
  uint32_t len_ = 0;
};

std::string err_text(int err) { return std::strerror(err); }

TEST_F(ChannelFaults, ConnectFailuresSendNothing) {
  for (const int err : {ECONNREFUSED, EAGAIN, EACCES, ENOENT}) {
    SCOPED_TRACE(err_text(err));
    fake::reset();
    fault::reset();
    fault::fail_call(fault::call::connect, err);
    EXPECT_EQ(exchange(), -1);
    EXPECT_EQ(len_, 0xABABABABu) << "the reply length stays untouched";
    EXPECT_EQ(fault::calls(fault::call::send), 0);
    EXPECT_EQ(lines(),
              (std::vector<line>{
                  kCreated, {ANDROID_LOG_ERROR, msg(kCall, "Unable to connect to UNIX socket - " + err_text(err))}}));
    EXPECT_FALSE(fake::contains(sink::android, "[Tx]")) << "nothing was dumped";
    EXPECT_EQ(testutil::open_fd_count(), fds_);
  }
  // The ping on top says why it failed.
  fake::reset();
  fault::fail_call(fault::call::connect, ECONNREFUSED);
  EXPECT_EQ(kalvor_client_send_ping_msg(2000), -1);
  EXPECT_EQ(lines().back(), (line{ANDROID_LOG_ERROR, msg(kPing, "kalvor_unix_send_msg failed")}));
}

TEST_F(ChannelFaults, SendFailuresAreReportedAfterTheDump) {
  int connections = 0;
  for (const int err : {EAGAIN, EBADF, ENOBUFS, ECONNRESET}) {
    SCOPED_TRACE(err_text(err));
    fake::reset();
    fault::reset();
    fault::fail_call(fault::call::send, err);
    EXPECT_EQ(exchange(), -1);
    ++connections;
    EXPECT_EQ(len_, 0xABABABABu);
    EXPECT_EQ(fault::calls(fault::call::send), 1) << "not retried";
    EXPECT_EQ(fault::calls(fault::call::poll), 0);
    EXPECT_EQ(lines(), (std::vector<line>{kCreated,
                                          kConnected,
                                          {ANDROID_LOG_ERROR,
                                           msg(kCall, "Failed to send message to UNIX socket - " + err_text(err))}}));
    EXPECT_TRUE(fake::contains(sink::android, "[Tx] 0000: 0008 0000 0000 0010 000D 0000 0000 0000"));
  }
  expect_no_descriptor_left(connections);
}

// A short send counts as sent. Here none of the bytes left, so the daemon
// has no request to answer and the wait ends at its time-out.
TEST_F(ChannelFaults, ShortSendCountsAsSent) {
  fault::fail_call(fault::call::send, 0, 1, 1, 3);
  EXPECT_EQ(exchange(200, 0), 0);
  EXPECT_EQ(len_, 0u);
  EXPECT_EQ(lines(),
            (std::vector<line>{kCreated,
                               kConnected,
                               kSent,
                               {ANDROID_LOG_ERROR, msg(kCall, "Invalid event was received in UNIX socket - 0")}}));
  fake::reset();
  fault::fail_call(fault::call::send, 0, 1, 1, 3);
  EXPECT_EQ(kalvor_client_send_ping_msg(200), -1);
  EXPECT_EQ(lines().back(), (line{ANDROID_LOG_ERROR, msg(kPing, "Client closed socket")}));
  expect_no_descriptor_left(2);
}

// An interrupted connect is made again, within the call's one deadline.
TEST_F(ChannelFaults, AnInterruptedConnectIsMadeAgain) {
  fault::fail_call(fault::call::connect, EINTR, 1, 2);
  EXPECT_EQ(exchange(), 0);
  EXPECT_EQ(len_, 8u);
  EXPECT_EQ(fault::calls(fault::call::connect), 3);
  EXPECT_EQ(lines(), (std::vector<line>{kCreated, kConnected, kSent, kReceived}));
  expect_no_descriptor_left(1);
}

// Every interruption restarts the wait, without limit; then the reply is
// read. An interruption is no error: one line for the first, and no more
// than one a second after it.
TEST_F(ChannelFaults, EachInterruptedPollIsRestarted) {
  fault::fail_call(fault::call::poll, EINTR, 1, 3);
  EXPECT_EQ(exchange(), 0);
  EXPECT_EQ(len_, 8u);
  EXPECT_EQ(fault::calls(fault::call::poll), 4);
  const line again{ANDROID_LOG_INFO, msg(kCall, "Polling UNIX socket again - " + err_text(EINTR))};
  EXPECT_EQ(lines(), (std::vector<line>{kCreated, kConnected, kSent, again, kReceived}));
  expect_no_descriptor_left(1);
}

TEST_F(ChannelFaults, OtherPollFailuresEndTheExchange) {
  int connections = 0;
  for (const int err : {EBADF, EINVAL, EFAULT}) {
    SCOPED_TRACE(err_text(err));
    fake::reset();
    fault::reset();
    fault::fail_call(fault::call::poll, err);
    EXPECT_EQ(exchange(), 0) << "the request was sent";
    ++connections;
    EXPECT_EQ(len_, 0xABABABABu) << "no read, so the length stays untouched";
    EXPECT_EQ(fault::calls(fault::call::poll), 1);
    EXPECT_EQ(fault::calls(fault::call::recvfrom), 0);
    EXPECT_EQ(lines(), (std::vector<line>{kCreated,
                                          kConnected,
                                          kSent,
                                          {ANDROID_LOG_ERROR, msg(kCall, "Error occurred while polling UNIX socket - " +
                                                                             err_text(err))}}));
  }
  expect_no_descriptor_left(connections);
}

// Nothing but the poll is restarted: an interrupted read is a failed read.
TEST_F(ChannelFaults, ReadFailuresAreNotRetried) {
  int connections = 0;
  for (const int err : {EINTR, EAGAIN, ECONNRESET}) {
    SCOPED_TRACE(err_text(err));
    fake::reset();
    fault::reset();
    fault::fail_call(fault::call::recvfrom, err);
    EXPECT_EQ(exchange(), 0);
    ++connections;
    EXPECT_EQ(len_, 0xFFFFFFFFu);
    EXPECT_EQ(fault::calls(fault::call::recvfrom), 1);
    EXPECT_EQ(lines().back(), (line{ANDROID_LOG_ERROR, msg(kCall, "Error in recv in UNIX socket - " + err_text(err))}));
  }
  fake::reset();
  fault::fail_call(fault::call::recvfrom, EINTR);
  EXPECT_EQ(kalvor_client_send_ping_msg(2000), -1);
  ++connections;
  EXPECT_EQ(lines().back(), (line{ANDROID_LOG_ERROR, msg(kPing, "Error in recv")}));
  expect_no_descriptor_left(connections);
}

}  // namespace
