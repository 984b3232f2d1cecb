// SPDX-License-Identifier: Apache-2.0
// The socket listener thread and the setup and teardown of a listener on a
// netlink socket: the table rules, serving descriptors in table order, the
// error lines, the prompt stop at teardown and the descriptors it leaves.
//
// Senders are forked children, forked before any listener thread runs; they
// multicast on NETLINK_GENERIC as the daemon does, and listeners that wait for
// them listen where this kernel lets them (the generic group, else the
// NETLINK_USERSOCK one, which those sends reach too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_atomic.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "listener_record.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

// ---- What the read callbacks saw -------------------------------------------

struct served {
  int fd;
  int value;  // the byte read, or the datagram's sequence number, or -1
};

std::mutex calls_mutex;
std::condition_variable calls_cv;
std::vector<served> calls;

void record(int fd, int value) {
  {
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls.push_back({fd, value});
  }
  calls_cv.notify_all();
}

std::vector<served> calls_so_far() {
  std::lock_guard<std::mutex> lock(calls_mutex);
  return calls;
}

void clear_calls() {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls.clear();
}

bool wait_for_calls(size_t n, std::chrono::milliseconds limit = 10s) {
  std::unique_lock<std::mutex> lock(calls_mutex);
  return calls_cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
}

using testutil::eventually;

// Reads one byte of a pipe.
int consume_cb(int fd) {
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  record(fd, n == 1 ? c : -1);
  return 0;
}

int failing_cb(int fd) {
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  record(fd, n == 1 ? c : -1);
  return -1;
}

// Reads one datagram, as the client's receive routine does.
int netlink_cb(int fd) {
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  if (kalvor_nl_recv_msg(fd, &msg, &len) != 0) {
    record(fd, -1);
    return -1;
  }
  struct nlmsghdr hdr {};
  if (len >= sizeof hdr) std::memcpy(&hdr, msg->msg_iov[0].iov_base, sizeof hdr);
  kalvor_nl_release_msg(msg);
  record(fd, static_cast<int>(hdr.nlmsg_seq));
  return 0;
}

// Holds the listener inside its callback until released, then reads.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_entered = false;
bool gate_open = false;

int gated_netlink_cb(int fd) {
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_entered = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lock, 10s, [] { return gate_open; });
  }
  return netlink_cb(fd);
}

// A callback that reads nothing: counts only.
std::atomic<int> quiet_calls{0};
int quiet_netlink_cb(int fd) {
  ++quiet_calls;
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  const int rc = kalvor_nl_recv_msg(fd, &msg, &len);
  kalvor_nl_release_msg(msg);
  return rc;
}

// ---- Processes, threads and descriptors --------------------------------------

int task_count() {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// A joined thread can still be listed for a moment: pthread_join returns when
// the thread has cleared its id, a little before the kernel removes the task.
// Waits (generously, for a loaded machine) until the count is expected and
// returns the last count seen.
int task_count_settles_at(int expected, int seconds = 20) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int n = task_count();
  while (n != expected && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = task_count();
  }
  return n;
}

// Waits until the task tid is gone from this process.
bool task_gone(pid_t tid, int seconds = 20) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (access(path.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using testutil::joined;

bool thread_alive(pthread_t thread) { return pthread_tryjoin_np(thread, nullptr) == EBUSY; }

struct pipe_fds {
  int r = -1;
  int w = -1;
  pipe_fds() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~pipe_fds() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void put(const char *bytes) const {
    ASSERT_EQ(write(w, bytes, std::strlen(bytes)), static_cast<ssize_t>(std::strlen(bytes)));
  }
};

// A child that multicasts one daemon event per request, from its own socket.
// It is forked at construction, so construct it before starting a listener.
class event_sender {
 public:
  event_sender() {
    int cmd[2], ack[2];
    if (pipe(cmd) != 0 || pipe(ack) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(cmd[1]);
      close(ack[0]);
      kalvor_nl_sk_info tx;
      if (kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) != 0) _exit(2);
      util_log_mask = 0;
      char c;
      while (read(cmd[0], &c, 1) == 1) {
        const char done = kalvor_nl_send_msg(tx.fd, 0, "event", 5) == 0 ? 'y' : 'n';
        if (write(ack[1], &done, 1) != 1) break;
      }
      _exit(0);
    }
    close(cmd[0]);
    close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
  }
  ~event_sender() {
    if (cmd_ >= 0) close(cmd_);
    if (ack_ >= 0) close(ack_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool send() const {
    char c = 's';
    if (write(cmd_, &c, 1) != 1) return false;
    return read(ack_, &c, 1) == 1 && c == 'y';
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1;
  int ack_ = -1;
};

// A child that multicasts events as fast as it can until it is killed.
class event_flood {
 public:
  event_flood() {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      kalvor_nl_sk_info tx;
      if (kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) != 0) _exit(2);
      util_log_mask = 0;
      for (;;) kalvor_nl_send_msg(tx.fd, 0, "flood", 5);
    }
  }
  ~event_flood() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool fd_set_empty(const fd_set &set) {
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    if (FD_ISSET(fd, &set)) return false;
  }
  return true;
}

std::vector<int> fd_set_members(const fd_set &set) {
  std::vector<int> out;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    if (FD_ISSET(fd, &set)) out.push_back(fd);
  }
  return out;
}

std::string sys_text(const char *text, int err) {
  return std::string(text) + " (" + std::to_string(err) + ")" + std::strerror(err);
}

// The thread sanitizer starts a helper thread of its own with the first
// thread of the process; start one first so task counts compare like with like.
// The warm-up thread must also be gone from the task list before the first
// test counts.
const bool threads_warmed = [] {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  return task_gone(tid);
}();

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    clear_calls();
    fds_ = testutil::open_fd_count();
    tasks_ = task_count();
  }
  // Every test leaves no thread and no descriptor behind. A joined thread
  // clears its id just before it is gone, so it may still be listed for a
  // moment (under qemu-user noticeably so): wait a bounded time for it.
  void TearDown() override {
    EXPECT_EQ(task_count_settles_at(tasks_), tasks_);
    EXPECT_EQ(testutil::open_fd_count(), fds_);
  }
  int fds_ = 0;
  int tasks_ = 0;
};

// ---- Table rules ---------------------------------------------------------------

TEST_F(Listener, InitAndAddfdRules) {
  kalvor_socklthrd_fd_entry table[3];
  kalvor_socklthrd_info info;
  std::memset(&info, 0xab, sizeof info);
  const kalvor_socklthrd_info untouched = info;

  EXPECT_EQ(kalvor_nl_socklthrd_init(nullptr, table, 3), -1);
  EXPECT_EQ(kalvor_nl_socklthrd_init(&info, nullptr, 3), -1);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 3), 0);
  EXPECT_EQ(info.fd_table, table);
  EXPECT_EQ(info.fd_capacity, 3u);
  EXPECT_EQ(info.fd_count, 0u);
  EXPECT_EQ(info.max_fd, 0);
  EXPECT_TRUE(fd_set_empty(info.read_set));
  // The thread field and the running flag are left alone.
  EXPECT_EQ(std::memcmp(&info.thread, &untouched.thread, sizeof info.thread), 0);
  EXPECT_EQ(std::memcmp(&info.running, &untouched.running, sizeof info.running), 0);

  // Refusals change nothing.
  kalvor_socklthrd_info no_table{};
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(nullptr, 3, consume_cb), -1);
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(&no_table, 3, consume_cb), -1);
  EXPECT_EQ(no_table.fd_count, 0u);
  const kalvor_socklthrd_info fresh = info;
  for (int fd : {-1, INT_MIN}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(kalvor_nl_socklthrd_addfd(&info, fd, consume_cb), -1);
    EXPECT_EQ(std::memcmp(&info, &fresh, sizeof info), 0);
  }

  // Descriptors are not checked for being open; duplicates and a null callback are taken.
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(&info, 7, consume_cb), 0);
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(&info, 3, nullptr), 0);
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(&info, 7, failing_cb), 0);
  EXPECT_EQ(info.fd_count, 3u);
  EXPECT_EQ(info.max_fd, 7);
  EXPECT_EQ(fd_set_members(info.read_set), (std::vector<int>{3, 7}));
  EXPECT_EQ(table[0].fd, 7);
  EXPECT_EQ(table[0].read_cb, consume_cb);
  EXPECT_EQ(table[1].fd, 3);
  EXPECT_EQ(table[1].read_cb, nullptr);
  EXPECT_EQ(table[2].fd, 7);
  EXPECT_EQ(table[2].read_cb, failing_cb);

  // A full table.
  kalvor_socklthrd_fd_entry table_copy[3];
  std::memcpy(table_copy, table, sizeof table);
  const kalvor_socklthrd_info full = info;
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(&info, 9, consume_cb), -1);
  EXPECT_EQ(std::memcmp(&info, &full, sizeof info), 0);
  EXPECT_EQ(std::memcmp(table, table_copy, sizeof table), 0);

  // The largest descriptor that fits the read set.
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  EXPECT_EQ(kalvor_nl_socklthrd_addfd(&info, FD_SETSIZE - 1, consume_cb), 0);
  EXPECT_EQ(info.max_fd, FD_SETSIZE - 1);
  EXPECT_EQ(fd_set_members(info.read_set), (std::vector<int>{FD_SETSIZE - 1}));

  EXPECT_TRUE(fake::records().empty()) << "refusals are silent";
}

TEST_F(Listener, StartRefusesWithoutADescriptor) {
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  EXPECT_EQ(kalvor_nl_socklthrd_start(nullptr), -1);
  EXPECT_EQ(kalvor_nl_socklthrd_start(&info), -1);  // no table
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  EXPECT_EQ(kalvor_nl_socklthrd_start(&info), -1);  // no descriptor
  EXPECT_FALSE(info.running);
  EXPECT_TRUE(fake::records().empty());
  // TearDown checks that no thread and no descriptor was made.
}

// ---- Setup failures ---------------------------------------------------------------

TEST_F(Listener, SetupFailures) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk;

  // Null record or table: nothing opened.
  sk.fd = -7;
  EXPECT_EQ(kalvor_nl_listener_init(nullptr, table, 1, &sk, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS, netlink_cb), -1);
  EXPECT_EQ(kalvor_nl_listener_init(&info, nullptr, 1, &sk, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS, netlink_cb), -1);
  EXPECT_EQ(sk.fd, -7);
  EXPECT_EQ(fake::count(sink::android, "cannot init sock listener thread\n"), 2);
  EXPECT_EQ(testutil::open_fd_count(), fds_);

  // The socket cannot be created: its own message comes first.
  fake::reset();
  EXPECT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, 4096, KALVOR_NL_EVENT_GROUPS, netlink_cb), -1);
  EXPECT_EQ(sk.fd, -1);
  std::vector<std::string> texts = fake::texts(sink::android);
  ASSERT_EQ(texts.size(), 2u) << fake::android_transcript();
  EXPECT_EQ(texts[0], sys_text("nl_open_sock: socket failed:", EPROTONOSUPPORT));
  EXPECT_EQ(texts[1], "cannot open nl routing sock\n");

  // Capacity 0: the socket is open and bound, then cannot be added. A
  // kernel that refuses the generic group takes the bind all the same, and
  // the refusal is logged first.
  const bool granted = testutil::generic_event_group_granted();
  fake::reset();
  EXPECT_EQ(kalvor_nl_listener_init(&info, table, 0, &sk, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS, netlink_cb), -1);
  texts = {"cannot add nl routing sock for reading\n"};
  if (!granted) texts.insert(texts.begin(), testutil::event_group_refused_line(NETLINK_GENERIC));
  EXPECT_EQ(fake::texts(sink::android), texts);
  EXPECT_EQ(info.fd_count, 0u);
  struct sockaddr_nl bound {};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(sk.fd, reinterpret_cast<struct sockaddr *>(&bound), &len), 0);
  EXPECT_EQ(bound.nl_pid, static_cast<uint32_t>(getpid()) & 0x7fffffffu);
  EXPECT_EQ(bound.nl_groups, granted ? KALVOR_NL_EVENT_GROUPS : 0u);
  // Teardown of a listener that never ran still closes the socket.
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  EXPECT_EQ(fcntl(sk.fd, F_GETFD), -1);
}

// The thread cannot be started when no descriptor is left for its wake-up
// eventfd; the socket stays open, and nothing else is left behind.
TEST_F(Listener, SetupFailsWhenTheListenerCannotStart) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const auto protocol = static_cast<uint32_t>(testutil::event_group_protocol());
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fake::reset();
    const int before = task_count();
    // The socket takes the last descriptor allowed.
    struct rlimit original {};
    getrlimit(RLIMIT_NOFILE, &original);
    struct rlimit limit = original;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    kalvor_socklthrd_fd_entry table[1];
    kalvor_socklthrd_info info{};
    kalvor_nl_sk_info sk;
    if (kalvor_nl_listener_init(&info, table, 1, &sk, protocol, KALVOR_NL_EVENT_GROUPS, netlink_cb) != -1) _exit(3);
    if (sk.fd != lowest_free || fcntl(sk.fd, F_GETFD) == -1) _exit(4);
    const std::vector<std::string> said{
        "kalvor_nl_socklthrd_start(): short of a descriptor for the wake-up eventfd: "
        "errno=[" +
            std::to_string(EMFILE) + "," + std::strerror(EMFILE) + "]\n",
        "cannot start sock listener thread\n"};
    if (fake::texts(sink::android) != said) _exit(5);
    if (info.wake_fd != -1) _exit(6);
    if (dup(0) != -1 || errno != EMFILE) _exit(7);  // nothing else was opened meanwhile
    setrlimit(RLIMIT_NOFILE, &original);
    if (task_count() != before) _exit(8);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Serving a netlink socket -----------------------------------------------------

TEST_F(Listener, ServesDaemonEventsAndStopsAtTeardown) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  event_sender sender;
  const auto protocol = static_cast<uint32_t>(testutil::event_group_protocol());
  const int base_fds = testutil::open_fd_count();
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};

  for (int run = 0; run < 2; ++run) {  // the same records, set up again after the join
    SCOPED_TRACE(run);
    clear_calls();
    ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, protocol, KALVOR_NL_EVENT_GROUPS, netlink_cb), 0);
    EXPECT_EQ(table[0].fd, sk.fd);
    EXPECT_EQ(table[0].read_cb, netlink_cb);
    EXPECT_EQ(info.fd_count, 1u);
    EXPECT_EQ(info.fd_capacity, 1u);
    EXPECT_EQ(info.max_fd, sk.fd);
    EXPECT_EQ(fd_set_members(info.read_set), std::vector<int>{sk.fd});
    EXPECT_TRUE(thread_alive(info.thread));
    // The wake-up descriptor stays out of the caller's table and set.
    ASSERT_GE(info.wake_fd, 0);
    EXPECT_NE(info.wake_fd, sk.fd);
    EXPECT_NE(fcntl(info.wake_fd, F_GETFD) & FD_CLOEXEC, 0);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send());
    ASSERT_TRUE(wait_for_calls(3));
    const auto seen = calls_so_far();
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].fd, sk.fd);
      EXPECT_EQ(seen[i].value, run * 3 + i + 1) << "sequence numbers of the sending process";
    }

    const int sock = sk.fd;
    EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
    EXPECT_EQ(table[0].fd, 0);
    EXPECT_EQ(table[0].read_cb, nullptr);
    EXPECT_EQ(info.fd_count, 1u);
    EXPECT_EQ(info.max_fd, sock);
    EXPECT_EQ(fd_set_members(info.read_set), std::vector<int>{sock});
    EXPECT_FALSE(kalvor::atomic_view<bool>(info.running).load());
    // No datagram arrives any more, and yet the thread ends.
    ASSERT_TRUE(joined(info.thread));
    EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "the socket is closed";
    EXPECT_EQ(info.wake_fd, -1);
    EXPECT_EQ(testutil::open_fd_count(), base_fds);
    EXPECT_EQ(calls_so_far().size(), 3u);
  }
  EXPECT_FALSE(fake::contains(sink::android, "select returned")) << fake::android_transcript();
}

TEST_F(Listener, TeardownWhileACallbackRuns) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  event_sender sender;
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_entered = false;
    gate_open = false;
  }
  const auto protocol = static_cast<uint32_t>(testutil::event_group_protocol());
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, protocol, KALVOR_NL_EVENT_GROUPS, gated_netlink_cb), 0);
  const int sock = sk.fd;
  ASSERT_TRUE(sender.send());
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [] { return gate_entered; }));
  }
  // Teardown from another thread returns only once the socket is closed,
  // so it waits for the pass: the running callback may still read its
  // descriptor, and that number cannot be taken by anything else meanwhile.
  std::atomic<bool> returned{false};
  std::atomic<int> rc{1};
  std::atomic<bool> open_at_return{true};
  std::thread owner([&] {
    rc = kalvor_nl_listener_teardown(&info, &sk);
    open_at_return = fcntl(sock, F_GETFD) != -1;
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return !kalvor::atomic_view<bool>(info.running).load(); }));
  EXPECT_TRUE(eventually([&] {
    return kalvor::atomic_view<int>(table[0].fd).load() == 0 &&
           kalvor::atomic_view<kalvor_socklthrd_read_cb>(table[0].read_cb).load() == nullptr;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "teardown returned while the callback still ran";
  EXPECT_NE(fcntl(sock, F_GETFD), -1);
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  owner.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_FALSE(open_at_return.load()) << "the socket was still open when teardown returned";
  // The port is free at once: a new socket gets the process's own port.
  fake::reset();
  kalvor_nl_sk_info again{};
  ASSERT_EQ(kalvor_nl_open_sock(&again, protocol, KALVOR_NL_EVENT_GROUPS), 0);
  EXPECT_EQ(again.local_addr.nl_pid, static_cast<uint32_t>(getpid()) & 0x7fffffffu);
  EXPECT_TRUE(fake::texts(sink::android).empty()) << fake::android_transcript();
  close(again.fd);
  ASSERT_TRUE(joined(info.thread));
  const auto seen = calls_so_far();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].fd, sock);
  EXPECT_EQ(seen[0].value, 1) << "the callback read its datagram";
  EXPECT_FALSE(fake::contains(sink::android, "Error on read callback")) << fake::android_transcript();
}

// A callback may tear its own listener down.
kalvor_socklthrd_info self_info;
kalvor_nl_sk_info self_sk;
std::atomic<int> self_teardown_result{1};
std::atomic<bool> self_fd_open_after{false};

int self_teardown_cb(int fd) {
  char c;
  [[maybe_unused]] ssize_t n = read(fd, &c, 1);
  self_teardown_result = kalvor_nl_listener_teardown(&self_info, &self_sk);
  self_fd_open_after = fcntl(fd, F_GETFD) != -1;
  record(fd, c);
  return 0;
}

TEST_F(Listener, ACallbackTearsItsOwnListenerDown) {
  pipe_fds p;
  kalvor_socklthrd_fd_entry table[1];
  self_info = {};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&self_info, table, 1), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&self_info, p.r, self_teardown_cb), 0);
  self_sk = {};
  self_sk.fd = p.r;
  ASSERT_EQ(kalvor_nl_socklthrd_start(&self_info), 0);
  p.put("q");
  ASSERT_TRUE(joined(self_info.thread));
  EXPECT_EQ(self_teardown_result.load(), 0);
  EXPECT_TRUE(self_fd_open_after.load()) << "closed only after the pass";
  EXPECT_EQ(fcntl(p.r, F_GETFD), -1);
  p.r = -1;
  EXPECT_EQ(calls_so_far().size(), 1u);
}

// ---- Serving several descriptors -----------------------------------------------

TEST_F(Listener, ServesEveryDescriptorInTableOrderOncePerPass) {
  pipe_fds a, b;
  kalvor_socklthrd_fd_entry table[2];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 2), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, a.r, consume_cb), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, b.r, consume_cb), 0);
  a.put("123");
  b.put("x");
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);

  // Pass 1 serves a and b once each, passes 2 and 3 serve what is left of a.
  ASSERT_TRUE(wait_for_calls(4));
  std::vector<served> seen = calls_so_far();
  ASSERT_EQ(seen.size(), 4u);
  const int order[] = {a.r, b.r, a.r, a.r};
  const char bytes[] = {'1', 'x', '2', '3'};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].fd, order[i]) << i;
    EXPECT_EQ(seen[i].value, bytes[i]) << i;
  }
  // Every pass waits on every descriptor: the second one alone, then the first.
  b.put("y");
  ASSERT_TRUE(wait_for_calls(5));
  a.put("4");
  ASSERT_TRUE(wait_for_calls(6));
  seen = calls_so_far();
  EXPECT_EQ(seen[4].fd, b.r);
  EXPECT_EQ(seen[4].value, 'y');
  EXPECT_EQ(seen[5].fd, a.r);
  EXPECT_EQ(seen[5].value, '4');

  // A listener started without the netlink setup stops just as promptly.
  kalvor_nl_sk_info sk{};
  sk.fd = a.r;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  a.r = -1;  // closed by teardown
  EXPECT_EQ(table[0].fd, 0);
  EXPECT_EQ(table[0].read_cb, nullptr);
  EXPECT_EQ(table[1].fd, b.r) << "only the socket's entry is blanked";
  EXPECT_EQ(table[1].read_cb, consume_cb);
  ASSERT_TRUE(joined(info.thread));
  EXPECT_EQ(calls_so_far().size(), 6u);
  EXPECT_TRUE(fake::records().empty()) << fake::android_transcript();
}

TEST_F(Listener, ErrorLinesAndTheLoopGoesOn) {
  pipe_fds unread, failing, good;
  kalvor_socklthrd_fd_entry table[3];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 3), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, unread.r, nullptr), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, failing.r, failing_cb), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, good.r, consume_cb), 0);
  failing.put("f");
  good.put("g");
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  ASSERT_TRUE(wait_for_calls(2));
  // Nothing reads the descriptor without a callback: it is reported at every pass.
  unread.put("u");
  constexpr const char *kNoCallback = "No function available to processpackets. This should not happen";
  ASSERT_TRUE(eventually([&] { return fake::count(sink::android, kNoCallback) >= 3; }));
  good.put("h");
  ASSERT_TRUE(wait_for_calls(3));

  const std::vector<served> seen = calls_so_far();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].fd, failing.r);
  EXPECT_EQ(seen[1].fd, good.r);
  EXPECT_EQ(seen[2].fd, good.r);
  EXPECT_EQ(seen[2].value, 'h');
  EXPECT_EQ(fake::count(sink::android, "Error on read callback[1] fd=" + std::to_string(failing.r) + "\n"), 1)
      << fake::android_transcript();
  for (const auto &r : fake::records()) {
    if (r.where == sink::android) {
      EXPECT_EQ(r.priority, 6) << r.text;
    }
  }

  kalvor_nl_sk_info sk{};
  sk.fd = unread.r;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  unread.r = -1;
  ASSERT_TRUE(joined(info.thread));
  EXPECT_EQ(calls_so_far().size(), 3u);
}

// The log file's prefix names the function that logged: the listener's lines
// carry the thread body's name, never that of a helper inside it.
TEST_F(Listener, LogLinesNameTheThreadBody) {
  const testutil::log_file_capture log(KALVOR_LOG_ERROR);
  ASSERT_TRUE(log.ok());
  pipe_fds unread, failing;
  kalvor_socklthrd_fd_entry table[2];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 2), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, unread.r, nullptr), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, failing.r, failing_cb), 0);
  unread.put("u");
  failing.put("f");
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  ASSERT_TRUE(wait_for_calls(1));
  kalvor_nl_sk_info sk{};
  sk.fd = unread.r;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  unread.r = -1;
  ASSERT_TRUE(joined(info.thread));
  const std::string text = log.text();
  EXPECT_NE(text.find(" kalvor_nl_socklthrd_main: No function available to processpackets"), std::string::npos) << text;
  EXPECT_NE(text.find(" kalvor_nl_socklthrd_main: Error on read callback[1] fd=" + std::to_string(failing.r)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("listener_"), std::string::npos) << text;
}

void on_signal(int) {}

TEST_F(Listener, ASignalInterruptsTheWaitOnly) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  pipe_fds p;
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, p.r, consume_cb), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  const std::string interrupted =
      "select returned with errno=[" + std::to_string(EINTR) + "," + std::strerror(EINTR) + "]\n";
  // Until a signal lands while the thread waits.
  EXPECT_TRUE(eventually([&] {
    pthread_kill(info.thread, SIGUSR1);
    return fake::contains(sink::android, interrupted);
  }));
  EXPECT_TRUE(thread_alive(info.thread));
  p.put("s");
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls_so_far()[0].value, 's');

  kalvor_nl_sk_info sk{};
  sk.fd = p.r;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  p.r = -1;
  ASSERT_TRUE(joined(info.thread));
  sigaction(SIGUSR1, &previous, nullptr);
}

std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed wait while the listener is meant to run ends the process.
TEST(ListenerDeath, SelectFailureWhileRunningIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::remove(KALVOR_LOG_FILE_PATH);
  EXPECT_EXIT(
      {
        pthread_mutex_lock(&logging_mutex);
        logging_fd = std::fopen(KALVOR_LOG_FILE_PATH, "w");
        pthread_mutex_unlock(&logging_mutex);
        // A descriptor that is not open, within the kernel's descriptor table
        // (select ignores numbers beyond it) and above the lowest free one,
        // which the listener's own eventfd takes.
        constexpr int kNotOpen = 60;
        if (fcntl(kNotOpen, F_GETFD) != -1) _exit(2);
        kalvor_socklthrd_fd_entry table[1];
        kalvor_socklthrd_info info{};
        kalvor_nl_socklthrd_init(&info, table, 1);
        kalvor_nl_socklthrd_addfd(&info, kNotOpen, consume_cb);
        kalvor_nl_socklthrd_start(&info);
        std::this_thread::sleep_for(20s);
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "kalvor_nl_socklthrd_main: select failed!");
  const std::string log = read_file(KALVOR_LOG_FILE_PATH);
  EXPECT_NE(log.find("kalvor_nl_socklthrd_main: select returned with errno=[" + std::to_string(EBADF) + "," +
                     std::strerror(EBADF) + "]\n"),
            std::string::npos)
      << log;
}

TEST(ListenerDeath, TeardownNeedsBothRecords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  EXPECT_DEATH(kalvor_nl_listener_teardown(nullptr, &sk),
               "src/kalvor_netlink\\.cpp, [0-9]+: assertion \\(a\\) failed!");
  EXPECT_DEATH(kalvor_nl_listener_teardown(&info, nullptr),
               "src/kalvor_netlink\\.cpp, [0-9]+: assertion \\(a\\) failed!");
}

TEST_F(Listener, TeardownCloseFailureStillStopsTheListener) {
  pipe_fds p;
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, p.r, consume_cb), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  kalvor_nl_sk_info sk{};
  sk.fd = -1;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), -1);
  EXPECT_EQ(fake::texts(sink::android), std::vector<std::string>{"cannot close nl routing sock\n"});
  EXPECT_FALSE(kalvor::atomic_view<bool>(info.running).load());
  EXPECT_EQ(table[0].fd, p.r) << "no entry matched";
  ASSERT_TRUE(joined(info.thread));
  // A second teardown finds nothing to wake and touches no descriptor.
  sk.fd = -1;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), -1);
  EXPECT_NE(fcntl(p.r, F_GETFD), -1);
}

TEST_F(Listener, OneThreadPerRecord) {
  pipe_fds p;
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  ASSERT_EQ(kalvor_nl_socklthrd_init(&info, table, 1), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_addfd(&info, p.r, consume_cb), 0);
  ASSERT_EQ(kalvor_nl_socklthrd_start(&info), 0);
  const pthread_t first = info.thread;
  const int wake_fd = info.wake_fd;
  EXPECT_EQ(kalvor_nl_socklthrd_start(&info), -1);
  EXPECT_TRUE(pthread_equal(info.thread, first));
  EXPECT_EQ(info.wake_fd, wake_fd);
  EXPECT_EQ(task_count_settles_at(tasks_ + 1), tasks_ + 1);
  kalvor_nl_sk_info sk{};
  sk.fd = p.r;
  EXPECT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0);
  p.r = -1;
  ASSERT_TRUE(joined(info.thread));
}

// ---- Many listeners ---------------------------------------------------------------

TEST_F(Listener, TenThousandCyclesLeaveNoDescriptor) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  const auto protocol = static_cast<uint32_t>(testutil::event_group_protocol());
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, protocol, KALVOR_NL_EVENT_GROUPS, netlink_cb), 0)
        << "cycle " << i;
    // Every other cycle lets the thread reach its wait first, so both the
    // wake-up and the late wait are exercised.
    if (i % 2 == 1) std::this_thread::sleep_for(100us);
    ASSERT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0) << "cycle " << i;
    ASSERT_TRUE(joined(info.thread)) << "cycle " << i;
  }
  EXPECT_EQ(testutil::open_fd_count(), fds_);
  // A teardown that lands between the thread's flag check and its wait makes
  // the wait find the socket closed: that must only end the thread.
  const std::string closed =
      "select returned with errno=[" + std::to_string(EBADF) + "," + std::strerror(EBADF) + "]\n";
  int late_waits = 0;
  for (const auto &text : fake::texts(sink::android)) {
    EXPECT_EQ(text, closed);
    ++late_waits;
  }
  std::printf("waits begun after teardown: %d of 10000\n", late_waits);
}

// Teardown lands at every point of the listener's loop, while datagrams keep
// arriving: the process must never stop, and every thread must end.
TEST_F(Listener, StressOfCyclesUnderTrafficNeverStopsTheProcess) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  event_flood flood;
  const auto protocol = static_cast<uint32_t>(testutil::event_group_protocol());
  util_log_mask = 0;  // before any listener thread reads it
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  quiet_calls = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(kalvor_nl_listener_init(&info, table, 1, &sk, protocol, KALVOR_NL_EVENT_GROUPS, quiet_netlink_cb), 0)
        << "cycle " << i;
    if (i % 8 == 0) {
      // Now and then tear down only once the thread is busy with datagrams.
      const int before = quiet_calls.load();
      eventually([&] { return quiet_calls.load() > before; }, 2s);
    } else if (i % 8 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    }
    ASSERT_EQ(kalvor_nl_listener_teardown(&info, &sk), 0) << "cycle " << i;
    ASSERT_TRUE(joined(info.thread)) << "cycle " << i;
  }
  EXPECT_GT(quiet_calls.load(), 0) << "the flood must have reached the listeners";
}

}  // namespace
