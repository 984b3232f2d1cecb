// SPDX-License-Identifier: Apache-2.0
// The netlink transport beside bare system calls:
//   - one daemon event from a sending process to the listener's read callback
//     (which reads it with kalvor_nl_recv_msg), against a bare select+recvmsg
//     receiver thread on the same kind of socket;
//   - the send and receive calls alone, on one thread, against bare
//     sendmsg and recvmsg;
//   - the daemon's cost per event sent, kalvor_nl_send_msg to port 0 (the
//     generic group, the NETLINK_USERSOCK group, and the event server's
//     connections when it runs: none, or a few clients that read), against
//     a bare sendmsg of the same datagram to the generic group;
//   - the time from kalvor_nl_listener_teardown to the end of the listener
//     thread (teardown plus join), against waking a bare thread blocked in
//     select through an eventfd, closing its socket and joining it.
//
// Sending to a netlink group needs CAP_NET_ADMIN, and the event socket's
// folder must be this program's own: it runs itself again under
// tests/run_isolated.sh (a private network and mount namespace) unless
// KALVOR_BENCH_ISOLATED is set, and where that cannot run it moves into a
// private network namespace of its own. Run it as root (or inside
// `unshare --user --map-root-user`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_isolate.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"
#include "unix_address.h"

namespace {

// Set when the program runs outside run_isolated.sh (it could not be
// started): main then makes a network namespace of its own.
bool needs_own_netns = false;

__attribute__((constructor)) void run_isolated(int argc, char **argv, char **) {
  const bool isolated = std::getenv("KALVOR_BENCH_ISOLATED") != nullptr;
  kalvor_bench::reexec_isolated(argc, argv, "bench_transport");
  needs_own_netns = !isolated;
}

// An event message as the daemon sends it: a link event with an address,
// a gateway, two DNS servers and a device name.
struct encoded_event {
  char *data = nullptr;
  uint32_t len = 0;
  encoded_event() {
    kalvor_nl_event_info info{};
    info.param_mask = KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_ADDR_INFO | KALVOR_EVT_PARAM_GTWY_INFO |
                      KALVOR_EVT_PARAM_DNSP_ADDR | KALVOR_EVT_PARAM_DNSS_ADDR | KALVOR_EVT_PARAM_DEV_NAME;
    info.event = 3;
    info.link = 1;
    std::memcpy(info.dev_name, "rmnet_data0", 11);
    if (kalvor_nl_encode_kalvor_event(&info, &data, &len) != 0) std::abort();
  }
  ~encoded_event() { std::free(data); }
};

void signal_fd(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) != sizeof one) std::abort();
}

void wait_fd(int fd) {
  uint64_t value = 0;
  if (read(fd, &value, sizeof value) != sizeof value) std::abort();
}

// A child process that multicasts one event message per request byte.
class sender_process {
 public:
  explicit sender_process(const encoded_event &event) {
    int cmd[2];
    if (pipe(cmd) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(cmd[1]);
      kalvor_nl_sk_info tx;
      if (kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) != 0) _exit(2);
      char c;
      while (read(cmd[0], &c, 1) == 1) {
        if (kalvor_nl_send_msg(tx.fd, 0, event.data, static_cast<uint16_t>(event.len)) != 0) _exit(3);
      }
      _exit(0);
    }
    close(cmd[0]);
    cmd_ = cmd[1];
  }
  ~sender_process() {
    close(cmd_);
    waitpid(pid_, nullptr, 0);
  }
  void send_one() const {
    const char c = 's';
    if (write(cmd_, &c, 1) != 1) std::abort();
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1;
};

int done_fd = -1;  // the receiver signals each datagram here

int listener_read_cb(int fd) {
  kalvor_nl_msg_buf *msg = nullptr;
  uint32_t len = 0;
  const int rc = kalvor_nl_recv_msg(fd, &msg, &len);
  benchmark::DoNotOptimize(len);
  kalvor_nl_release_msg(msg);
  signal_fd(done_fd);
  return rc;
}

void BM_EventToListenerCallback(benchmark::State &state) {
  const encoded_event event;
  const sender_process sender(event);  // forked before any thread starts
  done_fd = eventfd(0, EFD_CLOEXEC);
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  if (kalvor_nl_listener_init(&info, table, 1, &sk, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS, listener_read_cb) != 0) {
    state.SkipWithError("listener setup failed (needs CAP_NET_ADMIN)");
    return;
  }
  for (auto _ : state) {
    sender.send_one();
    wait_fd(done_fd);
  }
  kalvor_nl_listener_teardown(&info, &sk);
  pthread_join(info.thread, nullptr);
  close(done_fd);
  state.counters["bytes"] = event.len + 16;
}
BENCHMARK(BM_EventToListenerCallback)->UseRealTime();

// The baseline: a thread that waits in select on the socket and a stop
// eventfd, and reads each datagram into its own buffer with recvmsg.
struct bare_receiver {
  int sock = -1;
  int stop = -1;
};

void *bare_receiver_main(void *arg) {
  const auto *rx = static_cast<const bare_receiver *>(arg);
  uint8_t buf[KALVOR_NL_MSG_MAX_LEN];
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(rx->sock, &ready);
    FD_SET(rx->stop, &ready);
    if (select((rx->sock > rx->stop ? rx->sock : rx->stop) + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      // The teardown baseline closes the socket right after the wake-up; a
      // wait that begins after that fails with EBADF and means stop.
      if (errno == EBADF) return nullptr;
      continue;
    }
    if (FD_ISSET(rx->stop, &ready)) return nullptr;
    struct sockaddr_nl from {};
    struct iovec iov {
      buf, sizeof buf
    };
    struct msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(rx->sock, &msg, 0);
    benchmark::DoNotOptimize(n);
    signal_fd(done_fd);
  }
}

int bare_group_socket() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = KALVOR_NL_EVENT_GROUPS;  // port chosen by the kernel
  if (fd < 0 || bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void BM_EventToListenerCallback_Baseline(benchmark::State &state) {
  const encoded_event event;
  const sender_process sender(event);
  done_fd = eventfd(0, EFD_CLOEXEC);
  bare_receiver rx{bare_group_socket(), eventfd(0, EFD_CLOEXEC)};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, bare_receiver_main, &rx) != 0) std::abort();
  for (auto _ : state) {
    sender.send_one();
    wait_fd(done_fd);
  }
  signal_fd(rx.stop);
  pthread_join(thread, nullptr);
  close(rx.sock);
  close(rx.stop);
  close(done_fd);
  state.counters["bytes"] = event.len + 16;
}
BENCHMARK(BM_EventToListenerCallback_Baseline)->UseRealTime();

// The transport's own cost, without thread or process hops: one unicast
// datagram sent from a port-0 socket to this process's socket and read back
// on the same thread, through the library and through bare system calls.
void BM_SendRecv(benchmark::State &state) {
  const encoded_event event;
  kalvor_nl_sk_info rx{};
  if (kalvor_nl_open_sock(&rx, NETLINK_GENERIC, 0) != 0) {
    state.SkipWithError("socket setup failed");
    return;
  }
  const int tx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  for (auto _ : state) {
    if (kalvor_nl_send_msg(tx, rx.local_addr.nl_pid, event.data, static_cast<uint16_t>(event.len)) != 0) std::abort();
    kalvor_nl_msg_buf *msg = nullptr;
    uint32_t len = 0;
    if (kalvor_nl_recv_msg(rx.fd, &msg, &len) != 0) std::abort();
    benchmark::DoNotOptimize(len);
    kalvor_nl_release_msg(msg);
  }
  close(tx);
  close(rx.fd);
}
BENCHMARK(BM_SendRecv);

void BM_SendRecv_Baseline(benchmark::State &state) {
  const encoded_event event;
  const int rx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  struct sockaddr_nl rx_addr {};
  rx_addr.nl_family = AF_NETLINK;
  rx_addr.nl_pid = static_cast<uint32_t>(getpid()) & 0x7fffffffu;
  if (bind(rx, reinterpret_cast<const struct sockaddr *>(&rx_addr), sizeof rx_addr) != 0) {
    state.SkipWithError("socket setup failed");
    return;
  }
  const int tx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  uint8_t out[KALVOR_NL_MSG_MAX_LEN] = {};
  const uint32_t total = (16 + event.len + 3) & ~3u;
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = total;
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  hdr.nlmsg_pid = rx_addr.nl_pid;
  uint8_t in[KALVOR_NL_MSG_MAX_LEN];
  for (auto _ : state) {
    ++hdr.nlmsg_seq;
    std::memcpy(out, &hdr, sizeof hdr);
    std::memcpy(out + sizeof hdr, event.data, event.len);
    struct sockaddr_nl to = rx_addr;
    struct iovec out_iov {
      out, total
    };
    struct msghdr out_msg {};
    out_msg.msg_name = &to;
    out_msg.msg_namelen = sizeof to;
    out_msg.msg_iov = &out_iov;
    out_msg.msg_iovlen = 1;
    if (sendmsg(tx, &out_msg, 0) <= 0) std::abort();
    struct sockaddr_nl from {};
    struct iovec in_iov {
      in, sizeof in
    };
    struct msghdr in_msg {};
    in_msg.msg_name = &from;
    in_msg.msg_namelen = sizeof from;
    in_msg.msg_iov = &in_iov;
    in_msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(rx, &in_msg, 0);
    benchmark::DoNotOptimize(n);
  }
  close(tx);
  close(rx);
}
BENCHMARK(BM_SendRecv_Baseline);

// ---- The daemon's cost per event sent ----------------------------------------------

// No socket is a member of either group: the figure is the sender's own (a
// member would add its wake-up to both sides). The event server's clients
// are threads of this process, each reading its connection as fast as it
// fills; the counter received is the share of the bytes sent that the
// slowest of them got (below 1 when the server dropped messages for a client
// that fell behind). A third bare side, reported apart, adds to the bare
// sendmsg a send of the datagram on each of as many connected UNIX stream
// sockets, read the same way: what handing an event to that many readers
// costs at least.
enum class send_setup { no_server, server_no_clients, server_clients };
constexpr int kServerClients = 3;

uint32_t datagram_len(const encoded_event &event) { return (16 + event.len + 3) & ~3u; }

// A library without the event channel (an older tree, built with these
// programs for a before/after run) has no event server: only the send
// without one runs there.
#ifdef KALVOR_EVENT_PATH_SOCKET
const char *const kEventSocketPath = KALVOR_EVENT_SOCKET_PATH;
bool start_event_server() { return kalvor_nl_event_server_start() == 0; }
void stop_event_server() { (void)kalvor_nl_event_server_stop(); }
#else
const char *const kEventSocketPath = "";
bool start_event_server() { return false; }
void stop_event_server() {}
#endif

// Threads that each read one UNIX stream socket until it is shut down, and
// count what comes.
class stream_readers {
 public:
  // count connections to the event server (to_server), or count socket
  // pairs whose other ends writers() gives; ok() tells whether all were made.
  stream_readers(int count, bool to_server) : bytes_(static_cast<size_t>(count)) {
    socklen_t addr_len = 0;
    const sockaddr_un addr = kalvor_tools::unix_address(kEventSocketPath, addr_len);
    for (int i = 0; i < count; ++i) {
      int pair[2] = {-1, -1};
      if (to_server) {
        pair[0] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pair[0] >= 0 && connect(pair[0], reinterpret_cast<const sockaddr *>(&addr), addr_len) != 0) {
          close(pair[0]);
          pair[0] = -1;
        }
      } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        pair[0] = -1;
      } else {
        // The send buffer the server asks for on each connection.
        const int size = 8 << 20;
        if (setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
          (void)setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
      }
      if (pair[0] < 0) {
        ok_ = false;
        return;
      }
      fds_.push_back(pair[0]);
      if (pair[1] >= 0) writers_.push_back(pair[1]);
      const int fd = pair[0];
      threads_.emplace_back([this, fd, i] { read_all(fd, bytes_[static_cast<size_t>(i)]); });
    }
  }
  ~stream_readers() {
    // A shut-down socket ends the blocked read at once.
    for (const int fd : fds_) (void)shutdown(fd, SHUT_RDWR);
    for (auto &thread : threads_) thread.join();
    for (const int fd : fds_) close(fd);
    for (const int fd : writers_) close(fd);
  }
  stream_readers(const stream_readers &) = delete;
  stream_readers &operator=(const stream_readers &) = delete;

  [[nodiscard]] const std::vector<int> &writers() const { return writers_; }
  [[nodiscard]] bool ok() const { return ok_; }
  // The bytes each client has read so far.
  [[nodiscard]] std::vector<uint64_t> counts() const {
    std::vector<uint64_t> now;
    for (const auto &b : bytes_) now.push_back(b.load(std::memory_order_acquire));
    return now;
  }
  // The fewest bytes any client has read since since (counts() at that time).
  [[nodiscard]] uint64_t least_since(const std::vector<uint64_t> &since) const {
    uint64_t least = UINT64_MAX;
    for (size_t i = 0; i < bytes_.size() && i < since.size(); ++i) {
      least = std::min(least, bytes_[i].load(std::memory_order_acquire) - since[i]);
    }
    return least == UINT64_MAX ? 0 : least;
  }

 private:
  static void read_all(int fd, std::atomic<uint64_t> &bytes) {
    static thread_local uint8_t buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
      if (n > 0) bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
  }

  bool ok_ = true;
  std::vector<std::atomic<uint64_t>> bytes_;
  std::vector<int> fds_;
  std::vector<int> writers_;
  std::vector<std::thread> threads_;
};

// Waits, up to a second, until every client has read target bytes since since.
void wait_for_readers(const stream_readers &readers, const std::vector<uint64_t> &since, uint64_t target) {
  for (int i = 0; i < 1000 && readers.least_since(since) < target; ++i) usleep(1000);
}

void BM_SendMulticast(benchmark::State &state, send_setup setup) {
  const encoded_event event;
  kalvor_nl_sk_info tx{};
  if (kalvor_nl_open_sock(&tx, NETLINK_GENERIC, 0) != 0) {
    state.SkipWithError("socket setup failed");
    return;
  }
  const bool serve = setup != send_setup::no_server;
  if (serve && !start_event_server()) {
    close(tx.fd);
    state.SkipWithError("the event server did not start");
    return;
  }
  {
    const bool with_clients = setup == send_setup::server_clients;
    stream_readers readers(with_clients ? kServerClients : 0, true);
    auto send_one = [&] { return kalvor_nl_send_msg(tx.fd, 0, event.data, static_cast<uint16_t>(event.len)) == 0; };
    // A message reaches a client only once the server has taken its
    // connection: one goes out each millisecond until every client has had one.
    const std::vector<uint64_t> at_start = readers.counts();
    bool ready = readers.ok();
    for (int i = 0; ready && with_clients && readers.least_since(at_start) == 0 && i < 1000; ++i) {
      ready = send_one();
      usleep(1000);
    }
    if (!ready || (with_clients && readers.least_since(at_start) == 0)) {
      state.SkipWithError("the event server's clients did not connect");
    } else {
      const std::vector<uint64_t> before = readers.counts();
      for (auto _ : state) {
        if (!send_one()) {
          state.SkipWithError("kalvor_nl_send_msg failed");
          break;
        }
      }
      if (with_clients) {
        const uint64_t expected = static_cast<uint64_t>(state.iterations()) * datagram_len(event);
        wait_for_readers(readers, before, expected);
        state.counters["received"] = static_cast<double>(readers.least_since(before)) / static_cast<double>(expected);
      }
    }
  }
  if (serve) stop_event_server();
  close(tx.fd);
}
BENCHMARK_CAPTURE(BM_SendMulticast, no_server, send_setup::no_server);
#ifdef KALVOR_EVENT_PATH_SOCKET
BENCHMARK_CAPTURE(BM_SendMulticast, server_no_clients, send_setup::server_no_clients);
BENCHMARK_CAPTURE(BM_SendMulticast, server_3_clients, send_setup::server_clients);
#endif

// The same datagram as kalvor_nl_send_msg builds it (header, sequence
// number, padding), with one sendmsg to the generic group, then one send on
// each of readers' sockets.
void bare_multicast(benchmark::State &state, const stream_readers &readers) {
  const encoded_event event;
  const int tx = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (tx < 0 || !readers.ok()) {
    if (tx >= 0) close(tx);
    state.SkipWithError("socket setup failed");
    return;
  }
  uint8_t out[KALVOR_NL_MSG_MAX_LEN] = {};
  const uint32_t total = datagram_len(event);
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = total;
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  hdr.nlmsg_pid = static_cast<uint32_t>(getpid()) & 0x7fffffffu;
  const std::vector<uint64_t> before = readers.counts();
  for (auto _ : state) {
    ++hdr.nlmsg_seq;
    std::memcpy(out, &hdr, sizeof hdr);
    std::memcpy(out + sizeof hdr, event.data, event.len);
    struct sockaddr_nl to {};
    to.nl_family = AF_NETLINK;
    to.nl_groups = KALVOR_NL_EVENT_GROUPS;
    struct iovec iov = {out, total};
    struct msghdr msg {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    bool ok = sendmsg(tx, &msg, 0) > 0;
    // As the server does: never wait; what does not fit is lost for that reader.
    for (const int fd : readers.writers()) {
      ok = ok && (send(fd, out, total, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN);
    }
    if (!ok) {
      state.SkipWithError("a send failed");
      break;
    }
  }
  if (!readers.writers().empty()) {
    const uint64_t expected = static_cast<uint64_t>(state.iterations()) * total;
    wait_for_readers(readers, before, expected);
    state.counters["received"] = static_cast<double>(readers.least_since(before)) / static_cast<double>(expected);
  }
  close(tx);
}

void BM_SendMulticast_Baseline(benchmark::State &state) { bare_multicast(state, stream_readers(0, false)); }
BENCHMARK(BM_SendMulticast_Baseline);

void BM_SendMulticastBareStreams(benchmark::State &state) {
  bare_multicast(state, stream_readers(kServerClients, false));
}
BENCHMARK(BM_SendMulticastBareStreams);

int idle_cb(int) { return 0; }

// Gives a freshly started thread time to reach its wait.
void let_thread_settle() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

void BM_TeardownToListenerEnd(benchmark::State &state) {
  kalvor_socklthrd_fd_entry table[1];
  kalvor_socklthrd_info info{};
  kalvor_nl_sk_info sk{};
  for (auto _ : state) {
    state.PauseTiming();
    if (kalvor_nl_listener_init(&info, table, 1, &sk, NETLINK_GENERIC, KALVOR_NL_EVENT_GROUPS, idle_cb) != 0) {
      state.SkipWithError("listener setup failed");
      break;
    }
    let_thread_settle();
    state.ResumeTiming();
    kalvor_nl_listener_teardown(&info, &sk);
    pthread_join(info.thread, nullptr);
  }
}
BENCHMARK(BM_TeardownToListenerEnd)->UseRealTime();

void BM_TeardownToListenerEnd_Baseline(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    bare_receiver rx{bare_group_socket(), eventfd(0, EFD_CLOEXEC)};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, bare_receiver_main, &rx) != 0) std::abort();
    let_thread_settle();
    state.ResumeTiming();
    // What teardown and the join have to do at least: wake, close the socket, join.
    signal_fd(rx.stop);
    close(rx.sock);
    pthread_join(thread, nullptr);
    state.PauseTiming();
    close(rx.stop);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TeardownToListenerEnd_Baseline)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // A private network namespace: its own netlink groups and ports.
  if (needs_own_netns && unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "note: no private network namespace (%s); using the current one\n", std::strerror(errno));
  }
  util_log_mask = 0;  // measure the transport, not the log sinks
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
