// SPDX-License-Identifier: Apache-2.0
// The command channel against daemons that misbehave, each a forked process
// on this program's private command socket: one that accepts and never
// reads, one that answers a byte at a time, one that answers 64 KiB, one
// that closes halfway through its reply, one that answers garbage, and one
// that has stopped accepting connections altogether. No
// call may block past its time-out plus a margin (a generous bound: this is
// about hanging, not speed), write past the 2048 bytes of the caller's
// buffer (it ends at a guard page), read past what came, or crash.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_unix.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

using bytes = std::vector<uint8_t>;

bytes ping_reply() {
  kalvor_nl_event_info ev{};
  ev.event = KALVOR_EVENT_PING_RESP;
  return testutil::event_block(ev);
}

bytes user_cmd_reply() {
  kalvor_nl_event_info ev{};
  ev.event = KALVOR_EVENT_USER_CMD;
  ev.param_mask = KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA;
  ev.user_cmd = 42;
  ev.cmd_data = {11, 22, 33, 44, 55};
  return testutil::event_block(ev);
}

// ---- The daemons ----------------------------------------------------------------------------

enum class misbehaviour {
  never_accepts,   // listens with room for one connection and never takes it
  never_reads,     // accepts, reads nothing, answers nothing, holds on until the client leaves
  byte_by_byte,    // reads the request, answers one byte every 20 ms
  answers_64k,     // reads the request, answers with the reply and filler up to 64 KiB
  closes_halfway,  // reads the request, sends half the reply and closes
  garbage,         // reads the request, answers bytes of the generator below
};

// The garbage of connection n: 1 to 3000 bytes. With high set, every byte
// is at least 0x80, so the first attribute header already claims more than
// 2048 bytes and nothing can be decoded from it.
bytes garbage(unsigned n, bool high) {
  std::mt19937 gen(n);
  bytes out(1 + gen() % 3000);
  for (auto &b : out) b = static_cast<uint8_t>(high ? 0x80 | gen() : gen());
  return out;
}

class daemon_process {
 public:
  daemon_process(misbehaviour how, bytes reply, bool high_garbage = false) {
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
    const int backlog = how == misbehaviour::never_accepts ? 0 : 16;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, backlog) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      signal(SIGPIPE, SIG_IGN);
      serve(listener, how, reply, high_garbage);
    }
    close(listener);
  }
  ~daemon_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }

 private:
  [[noreturn]] static void serve(int listener, misbehaviour how, const bytes &reply, bool high_garbage) {
    if (how == misbehaviour::never_accepts) {
      for (;;) pause();
    }
    for (unsigned n = 0;; ++n) {
      const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (how == misbehaviour::never_reads) {
        // Only the client's close wakes this wait, not its request.
        pollfd pfd{conn, POLLRDHUP, 0};
        (void)poll(&pfd, 1, 30000);
        close(conn);
        continue;
      }
      uint8_t request[4096];
      if (recv(conn, request, sizeof request, 0) <= 0) {
        close(conn);
        continue;
      }
      switch (how) {
        case misbehaviour::byte_by_byte:
          for (uint8_t b : reply) {
            if (send(conn, &b, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(20ms);
          }
          break;
        case misbehaviour::answers_64k: {
          bytes big(64 * 1024, 0x41);
          std::memcpy(big.data(), reply.data(), reply.size());
          (void)send(conn, big.data(), big.size(), MSG_NOSIGNAL);
          break;
        }
        case misbehaviour::closes_halfway: (void)send(conn, reply.data(), reply.size() / 2, MSG_NOSIGNAL); break;
        case misbehaviour::garbage: {
          const bytes junk = garbage(n, high_garbage);
          (void)send(conn, junk.data(), junk.size(), MSG_NOSIGNAL);
          break;
        }
        case misbehaviour::never_accepts:
        case misbehaviour::never_reads: break;
      }
      close(conn);
    }
  }

  pid_t pid_ = -1;
};

// ---- The caller's side ---------------------------------------------------------------------------

// A 2048-byte reply buffer whose last byte sits right before a page that
// cannot be touched: a write past it ends the test with a fault.
class guarded_reply {
 public:
  guarded_reply() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map_ = static_cast<uint8_t *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(mprotect(map_ + page_, page_, PROT_NONE), 0);
  }
  ~guarded_reply() { munmap(map_, 2 * page_); }
  char *data() { return reinterpret_cast<char *>(map_ + page_ - KALVOR_UNIX_RSP_MAX_LEN); }

 private:
  size_t page_ = 0;
  uint8_t *map_ = nullptr;
};

// How long any call may take beyond its time-out.
constexpr auto kMargin = 1500ms;

// Runs call and checks that it came back within timeout plus the margin.
template <typename Call>
auto timed(std::chrono::milliseconds timeout, Call call) {
  const auto started = std::chrono::steady_clock::now();
  auto result = call();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, timeout + kMargin) << "the call blocked for "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return result;
}

constexpr const char *kCall = "kalvor_unix_ipc_send_msg";
constexpr const char *kPing = "kalvor_client_send_ping_msg";
constexpr const char *kUserCmd = "kalvor_client_send_user_cmd";
std::string msg(const char *func, const std::string &text) { return std::string(func) + "(): " + text; }

std::string last_error() {
  std::string out;
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.priority == ANDROID_LOG_ERROR) out = r.text;
  }
  return out;
}

const kalvor_cmd_data kData = {1, 2, 3, 4, 5};

class MisbehavingDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fds_ = testutil::open_fd_count();
  }
  void TearDown() override { EXPECT_EQ(testutil::open_fd_count(), fds_); }

  // One bare exchange into the guarded buffer; the length starts at 0.
  int exchange(const bytes &request, std::chrono::milliseconds timeout) {
    char *buf = reply_.data();
    len_ = 0;
    return timed(timeout, [&] {
      return kalvor_unix_ipc_send_msg(request.data(), static_cast<int>(request.size()), &buf, &len_,
                                      static_cast<int>(timeout.count()));
    });
  }
  int ping(std::chrono::milliseconds timeout) {
    return timed(timeout, [&] { return kalvor_client_send_ping_msg(static_cast<int32_t>(timeout.count())); });
  }
  int user_cmd(kalvor_nl_event_info &reply, std::chrono::milliseconds timeout) {
    return timed(timeout,
                 [&] { return kalvor_client_send_user_cmd(7, &kData, &reply, static_cast<int32_t>(timeout.count())); });
  }

  guarded_reply reply_;
  uint32_t len_ = 0;
  int fds_ = 0;
};

const bytes kPingRequest = {0x08, 0x00, 0x00, 0x10, 0x0D, 0x00, 0x00, 0x00};

TEST_F(MisbehavingDaemon, AcceptsAndNeverReads) {
  daemon_process daemon(misbehaviour::never_reads, {});
  constexpr auto timeout = 300ms;
  // The request waits in the socket; a megabyte does not fit, and the send
  // does not wait for room either.
  for (const bytes &request : {kPingRequest, bytes(1 << 20, 0x5A)}) {
    SCOPED_TRACE(request.size());
    fake::reset();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(request, timeout), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, timeout - 10ms) << "it waited for its time-out";
    EXPECT_EQ(len_, 0u);
    EXPECT_EQ(last_error(), msg(kCall, "Invalid event was received in UNIX socket - 0"));
  }
  fake::reset();
  EXPECT_EQ(ping(timeout), -1);
  EXPECT_EQ(last_error(), msg(kPing, "Client closed socket"));
  kalvor_nl_event_info reply{};
  EXPECT_EQ(user_cmd(reply, timeout), -1);
  EXPECT_EQ(last_error(), msg(kUserCmd, "Client closed socket"));
  EXPECT_EQ(reply.param_mask, 0u);
}

// Once its one place in the queue is taken, a connect would wait for the
// daemon for ever; the caller's time-out bounds that wait too.
TEST_F(MisbehavingDaemon, NeverAccepts) {
  daemon_process daemon(misbehaviour::never_accepts, {});
  constexpr auto timeout = 300ms;
  // The first connection takes the place in the queue; no answer comes.
  EXPECT_EQ(exchange(kPingRequest, timeout), 0);
  EXPECT_EQ(last_error(), msg(kCall, "Invalid event was received in UNIX socket - 0"));
  for (const auto wait : {timeout, 0ms}) {
    SCOPED_TRACE(wait.count());
    fake::reset();
    EXPECT_EQ(exchange(kPingRequest, wait), -1);
    EXPECT_EQ(last_error(), msg(kCall, "Unable to connect to UNIX socket - Resource temporarily unavailable"));
    EXPECT_FALSE(fake::contains(sink::android, "[Tx]"));
  }
  fake::reset();
  EXPECT_EQ(ping(timeout), -1);
  EXPECT_EQ(last_error(), msg(kPing, "kalvor_unix_send_msg failed"));
  kalvor_nl_event_info reply{};
  EXPECT_EQ(user_cmd(reply, timeout), -1);
  EXPECT_EQ(last_error(), msg(kUserCmd, "kalvor_unix_send_msg failed"));
}

// The first read takes what has come, which is not a whole reply.
TEST_F(MisbehavingDaemon, AnswersOneByteAtATime) {
  constexpr auto timeout = 2000ms;
  {
    daemon_process daemon(misbehaviour::byte_by_byte, ping_reply());
    EXPECT_EQ(exchange(kPingRequest, timeout), 0);
    EXPECT_GE(len_, 1u);
    EXPECT_LT(len_, 8u);
    EXPECT_EQ(static_cast<uint8_t>(reply_.data()[0]), 0x08);
    fake::reset();
    EXPECT_EQ(ping(timeout), -1);
    EXPECT_EQ(last_error(), msg(kPing, "Invalid event received in response"));
  }
  daemon_process daemon(misbehaviour::byte_by_byte, user_cmd_reply());
  kalvor_nl_event_info reply{};
  EXPECT_EQ(user_cmd(reply, timeout), 0);
  EXPECT_EQ(reply.param_mask, 0u) << "not even the event attribute is whole";
}

TEST_F(MisbehavingDaemon, Answers64KiB) {
  constexpr auto timeout = 2000ms;
  {
    daemon_process daemon(misbehaviour::answers_64k, ping_reply());
    EXPECT_EQ(exchange(kPingRequest, timeout), 0);
    EXPECT_GT(len_, 0u);
    EXPECT_LE(len_, 2048u);
    EXPECT_EQ(std::memcmp(reply_.data(), ping_reply().data(), 8), 0);
    EXPECT_EQ(ping(timeout), 0) << fake::android_transcript();
  }
  daemon_process daemon(misbehaviour::answers_64k, user_cmd_reply());
  fake::reset();
  kalvor_nl_event_info reply{};
  EXPECT_EQ(user_cmd(reply, timeout), 0);
  EXPECT_EQ(reply.param_mask, KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA);
  EXPECT_EQ(reply.user_cmd, 42u);
  EXPECT_EQ(reply.cmd_data.cmd_arg, 55u);
  // The filler reads as attributes of length 0x4141, longer than what is left.
  EXPECT_FALSE(fake::contains(sink::android, "unsupported attribute type"));
}

TEST_F(MisbehavingDaemon, ClosesHalfwayThroughItsReply) {
  constexpr auto timeout = 2000ms;
  {
    daemon_process daemon(misbehaviour::closes_halfway, ping_reply());
    EXPECT_EQ(exchange(kPingRequest, timeout), 0);
    EXPECT_EQ(len_, 4u);
    fake::reset();
    EXPECT_EQ(ping(timeout), -1);
    EXPECT_EQ(last_error(), msg(kPing, "Invalid event received in response"));
  }
  daemon_process daemon(misbehaviour::closes_halfway, user_cmd_reply());
  kalvor_nl_event_info reply{};
  EXPECT_EQ(user_cmd(reply, timeout), 0);
  // The event and the command code came whole; the command data did not.
  EXPECT_EQ(reply.param_mask, KALVOR_EVT_PARAM_USER_CMD);
  EXPECT_EQ(reply.event, unsigned{KALVOR_EVENT_USER_CMD});
  EXPECT_EQ(reply.user_cmd, 42u);
}

TEST_F(MisbehavingDaemon, AnswersGarbageThatDecodesToNothing) {
  constexpr auto timeout = 2000ms;
  daemon_process daemon(misbehaviour::garbage, {}, true);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    fake::reset();
    EXPECT_EQ(ping(timeout), -1);
    EXPECT_EQ(last_error(), msg(kPing, "Invalid event received in response"));
    kalvor_nl_event_info reply{};
    EXPECT_EQ(user_cmd(reply, timeout), 0);
    EXPECT_EQ(reply.param_mask, 0u);
  }
}

// Anything at all: every call comes back in time, with a result it can
// have, and a record that holds only what an attribute can set.
TEST_F(MisbehavingDaemon, AnswersRandomBytes) {
  constexpr auto timeout = 2000ms;
  daemon_process daemon(misbehaviour::garbage, {});
  constexpr uint32_t kKnownBits = 0x03ffu | KALVOR_EVT_PARAM_ADDR_MASK | KALVOR_EVT_PARAM_ADDR_CACHE;
  const uint32_t saved = util_log_mask;
  util_log_mask = 0;  // garbage makes many lines
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    switch (i % 3) {
      case 0: {
        const int rc = exchange(kPingRequest, timeout);
        EXPECT_EQ(rc, 0);
        EXPECT_GT(len_, 0u);
        EXPECT_LE(len_, 2048u);
        break;
      }
      case 1: {
        const int rc = ping(timeout);
        EXPECT_TRUE(rc == 0 || rc == -1);
        break;
      }
      default: {
        kalvor_nl_event_info reply{};
        EXPECT_EQ(user_cmd(reply, timeout), 0);
        EXPECT_EQ(reply.param_mask & ~kKnownBits, 0u);
        break;
      }
    }
  }
  util_log_mask = saved;
}

}  // namespace
