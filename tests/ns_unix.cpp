// SPDX-License-Identifier: Apache-2.0
// The command channel end to end: the request/reply exchange with its hex
// dumps, and the ping and user-command calls on top of it, against a small
// in-process server on this program's private command socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_unix.h"
#include "test_util.h"
#include "unix_address.h"

using fake::sink;
using bytes = std::vector<uint8_t>;

namespace {

sockaddr_un command_address(socklen_t &len) { return kalvor_tools::unix_address(KALVOR_CONNECT_SOCKET_PATH, len); }

// False has several causes: the time ran out, poll() failed or was interrupted, or stop_fd became
// readable. Stopping wins when both descriptors are ready. Testing revents against 0 instead of
// POLLIN lets a hang-up or an error on fd count as readable too, so the recv() that follows can
// find it out. A timeout_ms of -1 waits without limit.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  return poll(fds, 2, timeout_ms) > 0 && fds[0].revents != 0 && fds[1].revents == 0;
}

// A daemon stand-in on the command socket that serves one connection at a
// time in the way the test asks for.
class cmd_server {
 public:
  enum class behaviour {
    answer,             // read the request, send the reply, close
    never_answer,       // read the request, then hold the connection until the client leaves
    close_unanswered,   // read the request and close
    reset,              // close with the request unread: the client's read fails
    answer_on_release,  // read the request, answer once release_answer() was called
  };

  // The constructor returns with the socket already listening, so a test can connect at once; a
  // connection made before the thread gets to accept4() waits in the backlog. A socket file left
  // at the path has to go first, because bind() fails with an address in use when the path exists.
  explicit cmd_server(behaviour how, bytes reply = {}) : how_(how), reply_(std::move(reply)) {
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    sockaddr_un addr = command_address(len);
    // ADD_FAILURE() only records the failure: the fatal ASSERT macros return from the function and
    // cannot be used in a constructor.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(listen_fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << KALVOR_CONNECT_SOCKET_PATH << ": " << std::strerror(errno);
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // The thread comes last because run() polls both descriptors from its first step.
    thread_ = std::thread([this] { run(); });
  }

  // The order matters. A connection held by answer_on_release waits on the condition variable,
  // which stop_fd_ cannot wake, so the answer is released first or join() would hang. The
  // descriptors are closed only after the join, when the thread can no longer use them.
  ~cmd_server() {
    release_answer();
    // An eventfd takes writes of 8 bytes. Nobody reads the counter back, so stop_fd_ stays
    // readable and ends the wait inside serve() as well as the next one in run().
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(listen_fd_);
    close(stop_fd_);
    unlink(KALVOR_CONNECT_SOCKET_PATH);
  }

  // Returns a copy made under the lock, since the server thread may append a request at the same
  // time.
  std::vector<bytes> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  // Counted before the connection is served, so 0 after a refused call means that the server has
  // taken no connection.
  int accepted() const { return accepted_; }
  // True once the server has closed n connections.
  bool wait_closed(int n) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < deadline;) {
      if (closed_ >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The flag is set under the mutex, so the waiting thread cannot miss it between its check and
  // its sleep. It is never cleared: connections served later are answered without a wait.
  void release_answer() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  void run() {
    while (wait_readable(listen_fd_, stop_fd_, -1)) {
      int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      serve(conn);
      close(conn);
      // Counted after close(), so that wait_closed() returning true means the descriptor is really
      // gone.
      ++closed_;
    }
  }

  void serve(int conn) {
    // The reset case needs this wait too: closing before the request has arrived would look to the
    // client like an orderly end, not like a failed read.
    if (!wait_readable(conn, stop_fd_, 5000)) return;
    if (how_ == behaviour::reset) return;  // closing with unread data resets the connection
    uint8_t buf[4096];
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    {
      // The lock lives only in this small block. The answer_on_release case locks the same mutex
      // again, and a std::mutex locked twice by one thread would deadlock.
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.emplace_back(buf, buf + n);
    }
    switch (how_) {
      case behaviour::answer: send_reply(conn); break;
      case behaviour::never_answer:
        // When the client closes its end the connection becomes readable and recv() returns 0. The
        // wait also ends when the server is stopped, and after 10 s at the latest.
        if (wait_readable(conn, stop_fd_, 10000)) (void)recv(conn, buf, sizeof buf, 0);
        break;
      case behaviour::answer_on_release: {
        std::unique_lock<std::mutex> lock(mutex_);
        released_cv_.wait(lock, [this] { return released_; });
        // Unlocked before the send, so that requests() and release_answer() are not held up by
        // socket work.
        lock.unlock();
        send_reply(conn);
        break;
      }
      // Only close_unanswered gets here, as reset has returned before the read. The close itself
      // is done by run().
      default: break;
    }
  }

  void send_reply(int conn) {
    // The client may have timed out and gone by now, as in the tests that release the answer late.
    // Without MSG_NOSIGNAL the write to a closed peer would raise SIGPIPE and end the whole test
    // program.
    if (!reply_.empty()) (void)send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  }

  // The behaviour and the reply are set before the thread starts and do not change afterwards, so
  // they are read without the lock.
  behaviour how_;
  bytes reply_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  // Guards released_ and requests_, which the test thread and the server thread share; the two
  // counters above are atomic instead.
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<bytes> requests_;
  std::thread thread_;
};

bytes event_block(uint32_t event) {
  kalvor_nl_event_info ev{};
  ev.event = event;
  return testutil::event_block(ev);
}

bytes user_cmd_reply(uint32_t cmd, uint32_t txn_status) {
  kalvor_nl_event_info ev{};
  ev.event = KALVOR_EVENT_USER_CMD;
  ev.param_mask = KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA;
  ev.user_cmd = cmd;
  ev.cmd_data = {11, 22, txn_status, 44, 55};
  return testutil::event_block(ev);
}

using fake::android_lines;
using fake::line;

// Lines of the dumps with this tag, "[Tx] 0000: ...".
std::vector<std::string> dump_rows(const char *tag) {
  std::vector<std::string> rows;
  const std::string prefix = std::string("[") + tag + "] ";
  for (const auto &text : fake::texts(sink::android)) {
    if (text.rfind(prefix, 0) == 0) rows.push_back(text.substr(prefix.size()));
  }
  return rows;
}

// The rows a dump of data gives: "0000: 0061 0062".
std::vector<std::string> expected_rows(const bytes &data) {
  std::vector<std::string> rows;
  const size_t n = std::min<size_t>(data.size(), 2048);
  for (size_t i = 0; i < n; ++i) {
    char field[24];
    // A row starts at every sixteenth byte, the first at i = 0, so rows.back() below always
    // exists. The offset is hexadecimal: byte 16 opens the row "0010:".
    if (i % 16 == 0) {
      std::snprintf(field, sizeof field, "%04zX:", i);
      rows.emplace_back(field);
    }
    // Each byte is shown as four digits, 0x61 as " 0061".
    std::snprintf(field, sizeof field, " %04X", data[i]);
    rows.back() += field;
  }
  return rows;
}

constexpr const char *kCall = "kalvor_unix_ipc_send_msg";

std::string msg(const char *func, const std::string &text) { return std::string(func) + "(): " + text; }

class CommandChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    log_to_file = 1;
    function_debug = 0;
    // Without this a socket file left behind would make the tests without a daemon see a refused
    // connection instead of a missing file.
    unlink(KALVOR_CONNECT_SOCKET_PATH);
    // 4096 bytes are twice what the exchange may store, so a write past its limit of 2048 lands
    // inside the buffer and shows as a lost 0xAA.
    reply_buf_.assign(4096, 0xAA);
  }

  // One exchange with a reply buffer prefilled with 0xAA.
  int send_request(const bytes &request, int timeout_ms = 2000) {
    // The exchange takes the address of the buffer pointer, so it gets a local copy and reply_buf_
    // itself stays out of its reach.
    char *buf = reinterpret_cast<char *>(reply_buf_.data());
    rsp_len_ = 0;
    return kalvor_unix_ipc_send_msg(request.data(), static_cast<int>(request.size()), &buf, &rsp_len_, timeout_ms);
  }

  bytes reply_buf_;
  uint32_t rsp_len_ = 0;
};

// ---- The exchange -------------------------------------------------------------------

TEST_F(CommandChannel, RefusesBadArgumentsWithoutOpeningASocket) {
  // A server is listening here on purpose: without one, a call that wrongly went on to connect
  // would leave no trace in accepted().
  cmd_server server(cmd_server::behaviour::answer, event_block(KALVOR_EVENT_PING_RESP));
  const bytes request = event_block(KALVOR_EVENT_PING);
  char buffer[2048];
  char *buf = buffer;
  char *null_buf = nullptr;
  // A marker that no refused call may overwrite; 0 would not show a call that clears the length.
  uint32_t len = 77;
  struct bad_case {
    const char *name;
    const void *msg;
    int msglen;
    char **rsp_buf;
    uint32_t *rsp_len;
  } cases[] = {
      {"null request", nullptr, 8, &buf, &len},
      {"length 0", request.data(), 0, &buf, &len},
      {"negative length", request.data(), -1, &buf, &len},
      {"null reply buffer pointer", request.data(), 8, nullptr, &len},
      {"reply buffer pointer to null", request.data(), 8, &null_buf, &len},
      {"null reply length", request.data(), 8, &buf, nullptr},
  };
  // Taken after the server has opened its own descriptors, which live in this process and are
  // counted as well.
  const int fds_before = testutil::open_fd_count();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    EXPECT_EQ(kalvor_unix_ipc_send_msg(c.msg, c.msglen, c.rsp_buf, c.rsp_len, 100), -1);
    EXPECT_EQ(android_lines(), (std::vector<line>{{ANDROID_LOG_ERROR, msg(kCall, "Invalid input arguments")}}));
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(testutil::open_fd_count(), fds_before);
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(CommandChannel, NoDaemonFailsAtConnectAndDumpsNothing) {
  const bytes request = event_block(KALVOR_EVENT_PING);
  const int fds_before = testutil::open_fd_count();
  fake::reset();
  EXPECT_EQ(send_request(request), -1);
  // The whole log is compared, so this also shows that the request is not dumped when connect()
  // fails.
  EXPECT_EQ(android_lines(),
            (std::vector<line>{
                {ANDROID_LOG_INFO, msg(kCall, "Successfully created UNIX socket")},
                {ANDROID_LOG_ERROR, msg(kCall, "Unable to connect to UNIX socket - No such file or directory")}}));
  EXPECT_EQ(rsp_len_, 0u);
  EXPECT_EQ(testutil::open_fd_count(), fds_before);

  // A socket file nobody listens on any more.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  socklen_t len;
  sockaddr_un addr = command_address(len);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), len), 0);
  // Closing the socket does not remove its file. The path still exists, so connect() now reports a
  // refused connection rather than a missing file.
  close(stale);
  fake::reset();
  EXPECT_EQ(send_request(request), -1);
  EXPECT_TRUE(fake::contains(sink::android, msg(kCall, "Unable to connect to UNIX socket - Connection refused")));
  EXPECT_TRUE(dump_rows("Tx").empty());
  unlink(KALVOR_CONNECT_SOCKET_PATH);
}

TEST_F(CommandChannel, SuccessfulExchangeLogsInOrder) {
  cmd_server server(cmd_server::behaviour::answer, event_block(KALVOR_EVENT_PING_RESP));
  const bytes request = event_block(KALVOR_EVENT_PING);
  fake::reset();
  ASSERT_EQ(send_request(request), 0);
  ASSERT_EQ(rsp_len_, 8u);
  EXPECT_EQ(testutil::hex(reply_buf_.data(), 8), "08 00 00 10 0E 00 00 00");
  // The byte after the reply keeps its fill: nothing, not even a terminating zero, is written
  // behind the received data.
  EXPECT_EQ(reply_buf_[8], 0xAA);
  EXPECT_EQ(server.requests(), std::vector<bytes>{request});

  const char *dump = "kalvor_util_print_packet";
  // The order is part of the check: the request is dumped after the connect and before the line
  // that reports the send, the reply after the line that reports its receipt.
  EXPECT_EQ(android_lines(), (std::vector<line>{
                                 {ANDROID_LOG_INFO, msg(kCall, "Successfully created UNIX socket")},
                                 {ANDROID_LOG_INFO, msg(kCall, "Successfully connected to UNIX socket")},
                                 {ANDROID_LOG_DEBUG, msg(dump, "Packet length is 8, printing first 8 bytes")},
                                 {ANDROID_LOG_DEBUG, "[Tx] 0000: 0008 0000 0000 0010 000D 0000 0000 0000"},
                                 {ANDROID_LOG_INFO, msg(kCall, "Successfully sent message to UNIX socket")},
                                 {ANDROID_LOG_INFO, msg(kCall, "Successfully received a message from UNIX socket")},
                                 {ANDROID_LOG_DEBUG, msg(dump, "Packet length is 8, printing first 8 bytes")},
                                 {ANDROID_LOG_DEBUG, "[Rx] 0000: 0008 0000 0000 0010 000E 0000 0000 0000"},
                             }));
  // The diagnostic service gets the same lines from descriptors of this module.
  for (const auto &r : fake::records()) {
    if (r.where == sink::diag) {
      EXPECT_EQ(r.site_file, "src/kalvor_unix.cpp");
    }
  }
}

TEST_F(CommandChannel, DumpsRowsOfSixteenBytesAndAtMost2048) {
  // The lengths sit on the edges. 16 bytes fill one row and 17 open a second at offset 0x10. 2048
  // bytes give 2048 / 16 = 128 rows, the last at 2032 = 0x07F0, and 3000 bytes must give the same
  // rows because the dump stops at 2048.
  struct dump_case {
    size_t request_len;
    size_t rows;
    const char *last_offset;
  } cases[] = {{1, 1, "0000:"}, {16, 1, "0000:"}, {17, 2, "0010:"}, {2048, 128, "07F0:"}, {3000, 128, "07F0:"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request_len);
    bytes request(c.request_len);
    // The value wraps at 256: i = 1 gives 0x100, stored as 00, and i = 74 gives 0x2FF, stored as
    // FF. Only the two longest cases reach the FF.
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7 + 0xF9);  // 00, FF and more
    cmd_server server(cmd_server::behaviour::answer, request);  // echoes the same bytes back
    fake::reset();
    ASSERT_EQ(send_request(request), 0);
    const std::string shown = std::to_string(std::min<size_t>(c.request_len, 2048));
    EXPECT_TRUE(fake::contains(sink::android, "kalvor_util_print_packet(): Packet length is " +
                                                  std::to_string(c.request_len) + ", printing first " + shown +
                                                  " bytes"));
    const auto tx = dump_rows("Tx");
    ASSERT_EQ(tx.size(), c.rows);
    EXPECT_EQ(tx, expected_rows(request));
    EXPECT_EQ(tx.back().substr(0, 5), c.last_offset);
    // The reply is read once, at most 2048 bytes; the buffer beyond is untouched.
    const size_t got = std::min<size_t>(c.request_len, 2048);
    EXPECT_EQ(rsp_len_, got);
    EXPECT_EQ(bytes(reply_buf_.begin(), reply_buf_.begin() + static_cast<long>(got)),
              bytes(request.begin(), request.begin() + static_cast<long>(got)));
    EXPECT_EQ(reply_buf_[got], 0xAA);
    // For the 3000-byte case the request line says 3000, but the reply line says 2048 twice, since
    // its length is what was read and not what the server sent.
    EXPECT_TRUE(fake::contains(sink::android, "kalvor_util_print_packet(): Packet length is " + shown +
                                                  ", printing first " + shown + " bytes"));
    EXPECT_EQ(dump_rows("Rx"), expected_rows(bytes(request.begin(), request.begin() + static_cast<long>(got))));
  }
  // 00 and FF come out as 0000 and 00FF.
  EXPECT_EQ(expected_rows({0x00, 0xFF})[0], "0000: 0000 00FF");
}

TEST_F(CommandChannel, DaemonThatNeverAnswersTimesOut) {
  cmd_server server(cmd_server::behaviour::never_answer);
  const int fds_before = testutil::open_fd_count();
  // A time-out is not an error of the exchange: it returns 0 and the length of 0 is what tells the
  // caller that no reply came.
  EXPECT_EQ(send_request(event_block(KALVOR_EVENT_PING), 100), 0);
  EXPECT_EQ(rsp_len_, 0u);
  EXPECT_EQ(android_lines().back(),
            (line{ANDROID_LOG_ERROR, msg(kCall, "Invalid event was received in UNIX socket - 0")}));
  EXPECT_TRUE(dump_rows("Rx").empty());
  // The server holds its end until the client has closed the connection.
  ASSERT_TRUE(server.wait_closed(1));
  // Client and server share one process, so the connection accepted by the server counts here too.
  // Counting before wait_closed() could find one descriptor too many.
  EXPECT_EQ(testutil::open_fd_count(), fds_before);
}

// The return value and the length are the same as after a time-out; only the last log line tells
// the two apart.
TEST_F(CommandChannel, DaemonThatClosesGivesLengthZero) {
  cmd_server server(cmd_server::behaviour::close_unanswered);
  EXPECT_EQ(send_request(event_block(KALVOR_EVENT_PING)), 0);
  EXPECT_EQ(rsp_len_, 0u);
  EXPECT_EQ(android_lines().back(), (line{ANDROID_LOG_ERROR, msg(kCall, "Server closed UNIX socket")}));
}

TEST_F(CommandChannel, FailedReadStoresAllBitsSet) {
  cmd_server server(cmd_server::behaviour::reset);
  EXPECT_EQ(send_request(event_block(KALVOR_EVENT_PING)), 0);
  // The -1 of the failed recv() ends up in an unsigned length. A caller must test for this value
  // before it uses the length as a size.
  EXPECT_EQ(rsp_len_, 0xFFFFFFFFu);
  EXPECT_EQ(android_lines().back(),
            (line{ANDROID_LOG_ERROR, msg(kCall, "Error in recv in UNIX socket - Connection reset by peer")}));
}

// Does nothing, but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt poll().
void on_usr1(int) {}

TEST_F(CommandChannel, SignalDuringTheWaitPollsAgainForWhatIsLeft) {
  struct sigaction sa {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // The signal comes 600 ms into a 1000 ms wait, the reply 600 ms after the
  // signal: a wait that went on with the whole time-out would see it.
  cmd_server server(cmd_server::behaviour::answer_on_release, event_block(KALVOR_EVENT_PING_RESP));
  const pthread_t caller = pthread_self();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    pthread_kill(caller, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    server.release_answer();
  });
  const auto start = std::chrono::steady_clock::now();
  const int rc = send_request(event_block(KALVOR_EVENT_PING), 1000);
  const auto took = std::chrono::steady_clock::now() - start;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rsp_len_, 0u) << "the reply came after the time-out";
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(1150));
  const auto lines = android_lines();
  // An interruption is no error: no error line, one line that says so.
  const line polled_error{ANDROID_LOG_ERROR,
                          msg(kCall, "Error occurred while polling UNIX socket - Interrupted system call")};
  const line poll_again{ANDROID_LOG_INFO, msg(kCall, "Polling UNIX socket again - Interrupted system call")};
  EXPECT_EQ(std::find(lines.begin(), lines.end(), polled_error), lines.end()) << fake::android_transcript();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), poll_again), 1) << fake::android_transcript();
  EXPECT_EQ(lines.back(), (line{ANDROID_LOG_ERROR, msg(kCall, "Invalid event was received in UNIX socket - 0")}));
}

std::atomic<int> alarms{0};
// The signal goes to the process and may be handled on a thread other than the caller's, so the
// count is atomic; only the number matters, hence the relaxed order.
void on_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

// Periodic signals, as from an interval timer of the host, installed without
// SA_RESTART: a ping to a daemon that never answers still ends on time.
TEST_F(CommandChannel, PeriodicSignalsDoNotStretchThePingTimeout) {
  util_log_mask = 0;  // hundreds of interrupted waits need no transcript
  // Here never_answer would not do: it holds the connection in a poll(), and an alarm handled on
  // the server thread would end that wait and close the connection early. The wait on the
  // condition variable goes on after a signal.
  cmd_server server(cmd_server::behaviour::answer_on_release, event_block(KALVOR_EVENT_PING_RESP));
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  alarms = 0;
  const itimerval every_100ms{{0, 100000}, {0, 100000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_100ms, nullptr), 0);
  // A wait that started over after every signal would never end: a watchdog
  // stops the signals after 5 s, so that the test fails instead of hanging.
  std::atomic<bool> done{false};
  // 500 steps of 10 ms make the 5 s. Setting done ends the loop after the current step, so a
  // passing test does not wait for the full time.
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  const int rc = kalvor_client_send_ping_msg(500);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  watchdog.join();
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  // Restored only once the timer is off, since a late SIGALRM under its default action would end
  // the test program.
  sigaction(SIGALRM, &old, nullptr);
  server.release_answer();

  EXPECT_EQ(rc, -1);
  EXPECT_GE(alarms.load(), 3) << "the wait must have been interrupted";
  EXPECT_GE(took, std::chrono::milliseconds(500));
  // The margin is half a timer period, so even one wait prolonged by a full 100 ms interval would
  // fail.
  EXPECT_LT(took, std::chrono::milliseconds(550));
}

// ---- Ping and user commands ------------------------------------------------------------

constexpr const char *kPing = "kalvor_client_send_ping_msg";
constexpr const char *kUserCmd = "kalvor_client_send_user_cmd";

// The values can be recognised in the request bytes: 1234 is 0x04D2 and travels as D2 04 00 00,
// 0xCAFE as FE CA 00 00.
const kalvor_cmd_data kCmdData = {1234, 7, 0, 3, 0xCAFE};

int user_cmd(kalvor_nl_event_info &reply, int timeout_ms = 2000) {
  return kalvor_client_send_user_cmd(42, &kCmdData, &reply, timeout_ms);
}

TEST_F(CommandChannel, PingSucceedsOnlyOnEvent14) {
  {
    cmd_server server(cmd_server::behaviour::answer, event_block(KALVOR_EVENT_PING_RESP));
    EXPECT_EQ(kalvor_client_send_ping_msg(2000), 0);
    EXPECT_EQ(server.requests(), std::vector<bytes>{testutil::from_hex("08 00 00 10 0D 00 00 00")});
    // A successful ping logs nothing under its own name; only the exchange below it leaves lines.
    EXPECT_EQ(fake::count(sink::android, kPing), 0) << fake::android_transcript();
  }
  // The neighbours of 14 on both sides and a distant event: a comparison by range would let one of
  // them pass.
  for (uint32_t event : {15u, 13u, 1u}) {
    SCOPED_TRACE(event);
    cmd_server server(cmd_server::behaviour::answer, event_block(event));
    fake::reset();
    EXPECT_EQ(kalvor_client_send_ping_msg(2000), -1);
    EXPECT_EQ(android_lines().back(), (line{ANDROID_LOG_ERROR, msg(kPing, "Invalid event received in response")}));
  }
}

TEST_F(CommandChannel, UserCommandSendsCodeAndDataAndDecodesIntoTheCallersRecord) {
  cmd_server server(cmd_server::behaviour::answer, user_cmd_reply(42, 9));
  kalvor_nl_event_info reply{};
  reply.mtu = 1500;  // not in the reply: stays as it was
  // Unlike mtu, the mask must not keep old bits: the call replaces it with the parameters the
  // reply really has.
  reply.param_mask = 0xFFFF;
  ASSERT_EQ(user_cmd(reply), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each attribute starts with its own length, low byte first. The last one has 0x18 = 24 bytes: a
  // header of 4 and five values of 4.
  EXPECT_EQ(testutil::hex(requests[0].data(), requests[0].size()),
            "08 00 00 10 0F 00 00 00 "                                                   // event 15
            "08 00 08 10 2A 00 00 00 "                                                   // user command 42
            "18 00 09 10 D2 04 00 00 07 00 00 00 00 00 00 00 03 00 00 00 FE CA 00 00");  // command data
  EXPECT_EQ(reply.param_mask, KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA);
  EXPECT_EQ(reply.event, static_cast<uint32_t>(KALVOR_EVENT_USER_CMD));
  EXPECT_EQ(reply.user_cmd, 42u);
  EXPECT_EQ(reply.cmd_data.txn_status, 9u);
  EXPECT_EQ(reply.cmd_data.cmd_arg, 55u);
  EXPECT_EQ(reply.mtu, 1500u);
}

TEST_F(CommandChannel, UserCommandDoesNotExamineTheReplyEvent) {
  cmd_server server(cmd_server::behaviour::answer, event_block(KALVOR_EVENT_PING_RESP));
  kalvor_nl_event_info reply{};
  EXPECT_EQ(user_cmd(reply), 0);
  EXPECT_EQ(reply.event, static_cast<uint32_t>(KALVOR_EVENT_PING_RESP));
  // The reply has no attribute besides the event, so the result is 0 although no command data came
  // back. A caller has to look at the mask.
  EXPECT_EQ(reply.param_mask, 0u);
}

TEST_F(CommandChannel, UserCommandRefusesNullArgumentsAndSendsNothing) {
  cmd_server server(cmd_server::behaviour::answer, user_cmd_reply(42, 0));
  kalvor_nl_event_info reply{};
  EXPECT_EQ(kalvor_client_send_user_cmd(42, nullptr, &reply, 100), -1);
  EXPECT_EQ(kalvor_client_send_user_cmd(42, &kCmdData, nullptr, 100), -1);
  EXPECT_EQ(fake::count(sink::android, msg(kUserCmd, "Invalid input arguments")), 2);
  EXPECT_EQ(server.accepted(), 0);
}

// Both calls, so that each failing exchange is checked for each.
struct call_case {
  const char *func;
  // One signature for both calls, so that the tests can loop over them. The ping has no record to
  // fill and ignores the first argument.
  int (*call)(kalvor_nl_event_info &reply, int timeout_ms);
};
const call_case kCalls[] = {
    {kPing, [](kalvor_nl_event_info &, int timeout_ms) { return kalvor_client_send_ping_msg(timeout_ms); }},
    {kUserCmd, [](kalvor_nl_event_info &reply, int timeout_ms) { return user_cmd(reply, timeout_ms); }},
};

// The exchange itself returns 0 in both cases; the calls on top of it must turn the length of 0
// into -1.
TEST_F(CommandChannel, NoReplyFailsBothCalls) {
  struct no_reply_case {
    const char *name;
    cmd_server::behaviour how;
    const char *cause;  // the exchange's own line
  } cases[] = {
      {"closed", cmd_server::behaviour::close_unanswered, "Server closed UNIX socket"},
      {"timed out", cmd_server::behaviour::never_answer, "Invalid event was received in UNIX socket - 0"},
  };
  for (const auto &c : cases) {
    for (const auto &call : kCalls) {
      SCOPED_TRACE(std::string(c.name) + " " + call.func);
      cmd_server server(c.how);
      fake::reset();
      kalvor_nl_event_info reply{};
      // Decoding a reply replaces the mask, so this pattern surviving shows that the user command
      // decoded nothing.
      reply.param_mask = 0x5A5A;
      EXPECT_EQ(call.call(reply, 100), -1);
      const auto lines = android_lines();
      ASSERT_GE(lines.size(), 2u);
      // The exchange logs the cause first and the call adds its own line after it, so the cause is
      // the last line but one.
      EXPECT_EQ(lines[lines.size() - 2], (line{ANDROID_LOG_ERROR, msg(kCall, c.cause)}));
      EXPECT_EQ(lines.back(), (line{ANDROID_LOG_ERROR, msg(call.func, "Client closed socket")}));
      EXPECT_EQ(reply.param_mask, 0x5A5Au);
    }
  }
}

TEST_F(CommandChannel, NoDaemonFailsBothCalls) {
  for (const auto &call : kCalls) {
    SCOPED_TRACE(call.func);
    fake::reset();
    kalvor_nl_event_info reply{};
    EXPECT_EQ(call.call(reply, 100), -1);
    // Here the exchange itself returns -1, so the calls log a different line than for a connection
    // that brought no reply.
    EXPECT_EQ(android_lines().back(), (line{ANDROID_LOG_ERROR, msg(call.func, "kalvor_unix_send_msg failed")}));
  }
}

// A failed read on the connection is a failure of both calls, never an empty
// success, and the reply record stays untouched.
TEST_F(CommandChannel, FailedReadFailsBothCalls) {
  for (const auto &call : kCalls) {
    SCOPED_TRACE(call.func);
    // The length stored is then 0xFFFFFFFF. Taken as a size, it would send the decoder far beyond
    // the reply buffer.
    cmd_server server(cmd_server::behaviour::reset);
    fake::reset();
    kalvor_nl_event_info reply{};
    reply.param_mask = 0x5A5A;
    EXPECT_EQ(call.call(reply, 2000), -1);
    const auto lines = android_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              (line{ANDROID_LOG_ERROR, msg(kCall, "Error in recv in UNIX socket - Connection reset by peer")}));
    EXPECT_EQ(lines.back(), (line{ANDROID_LOG_ERROR, msg(call.func, "Error in recv")}));
    EXPECT_EQ(reply.param_mask, 0x5A5Au);
  }
}

TEST_F(CommandChannel, MalformedRepliesGetTheirResults) {
  bytes oversized = user_cmd_reply(42, 3);
  bytes ping_oversized = event_block(KALVOR_EVENT_PING_RESP);
  // The read stops at 2048 bytes, so the decoder sees whole attributes followed by filler. Read as
  // an attribute length the filler is 0x4141 = 16705, more than remains, and the attributes before
  // it still count.
  oversized.resize(3000, 0x41);
  ping_oversized.resize(3000, 0x41);
  bytes truncated_ping = event_block(KALVOR_EVENT_PING_RESP);
  // 6 of 8 bytes: the attribute header is whole, but its value is cut in half, so no event is
  // decoded.
  truncated_ping.resize(6);
  bytes truncated_cmd = user_cmd_reply(42, 3);
  // Of the 40 bytes the first 16 hold the event and the user command whole. The 14 left are too
  // few for the 24 of the command data, so only the user-command bit is expected.
  truncated_cmd.resize(30);  // the command-data attribute is cut
  // The first two characters, 0x68 and 0x65, read as a length of 0x6568 = 25960, far more than the
  // 36 bytes of the text.
  const std::string text = "hello, this is not an event message\n";
  const bytes not_event(text.begin(), text.end());

  struct reply_case {
    const char *name;
    bytes reply;
    int ping_result;
    // 0 in every case: the user command does not report a malformed reply through its result, and
    // only cmd_mask shows how much was decoded.
    int cmd_result;
    uint32_t cmd_mask;  // param_mask of the user command's record afterwards
  } cases[] = {
      {"truncated ping", truncated_ping, -1, 0, 0},
      {"truncated user command", truncated_cmd, -1, 0, KALVOR_EVT_PARAM_USER_CMD},
      {"oversized ping", ping_oversized, 0, 0, 0},
      {"oversized user command", oversized, -1, 0, KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA},
      {"not an event message", not_event, -1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One server answers both calls below with the same bytes, each on a connection of its own.
    cmd_server server(cmd_server::behaviour::answer, c.reply);
    fake::reset();
    EXPECT_EQ(kalvor_client_send_ping_msg(2000), c.ping_result);
    if (c.ping_result != 0) {
      EXPECT_EQ(android_lines().back(), (line{ANDROID_LOG_ERROR, msg(kPing, "Invalid event received in response")}));
    }
    kalvor_nl_event_info reply{};
    EXPECT_EQ(user_cmd(reply), c.cmd_result);
    EXPECT_EQ(reply.param_mask, c.cmd_mask);
  }
}

}  // namespace
