// SPDX-License-Identifier: Apache-2.0
// kalvorctl events: every daemon event as it arrives, one line each, and
// optionally a recording that kalvor-simd replays.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "event_script.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"

namespace kalvorctl {
namespace {

// The daemon's event numbers.
constexpr int kFirstEvent = 1;
constexpr int kLastEvent = KALVOR_EVENT_MAX;

// Events the callback may queue ahead of a slow standard output; more are
// dropped and counted.
constexpr size_t kQueueCapacity = 1024;
// A stop gives up on output that has taken nothing for this long.
constexpr int64_t kStallUs = 1000000;

struct queued_event {
  kalvor_nl_event_info info;
  struct timespec arrival;
  uint64_t lost;  // not 0: no event, the library's notice of this many lost
};

// The callback runs on the library's listener thread with the client mutex
// held, so it only copies the event into this bounded queue; a thread of our
// own prints it. A stalled standard output then costs queued events (counted)
// but never holds the listener, and stopping releases the client at once.
struct events_state {
  bool json = false;
  bool timestamp = false;
  bool multiline = false;
  uint64_t count = 0;                 // 0: no limit
  std::vector<uint32_t> only_events;  // --event: empty for all
  std::string only_dev;               // --dev: empty for all
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<queued_event> ring = std::vector<queued_event>(kQueueCapacity);
  size_t head = 0;
  size_t queued = 0;
  bool closing = false;   // no more events come: print what is queued, then end
  uint64_t received = 0;  // events the callback took
  uint64_t dropped = 0;   // events the full queue had no room for
  // Lost events whose notice found the queue full.
  uint64_t lost_unqueued = 0;
  // The printer's, read by the stopping thread.
  std::atomic<uint64_t> printed{0};
  std::atomic<bool> output_failed{false};
  std::atomic<int64_t> progress_us{0};
  std::atomic<bool> done{false};
};

// Whether an event passes --event and --dev; the fields read only are those
// the state never changes after the start.
bool wanted(const events_state &state, const kalvor_nl_event_info &info) {
  if (!state.only_events.empty() &&
      std::find(state.only_events.begin(), state.only_events.end(), info.event) == state.only_events.end()) {
    return false;
  }
  if (state.only_dev.empty()) return true;
  if ((info.param_mask & KALVOR_EVT_PARAM_DEV_NAME) == 0) return false;
  return std::string(info.dev_name, strnlen(info.dev_name, KALVOR_DEV_NAME_LEN)) == state.only_dev;
}

void on_event(uint32_t, const kalvor_nl_event_info *info, void *data) {
  auto *state = static_cast<events_state *>(data);
  if (!wanted(*state, *info)) return;
  const struct timespec arrival = wall_clock();
  bool last = false;
  {
    const std::lock_guard lock(state->mutex);
    if (state->count != 0 && state->received >= state->count) return;
    ++state->received;
    last = state->count != 0 && state->received == state->count;
    if (state->queued == state->ring.size()) {
      ++state->dropped;
    } else {
      state->ring[(state->head + state->queued) % state->ring.size()] = {*info, arrival, 0};
      ++state->queued;
    }
  }
  state->ready.notify_one();
  if (last) kill(getpid(), SIGUSR1);
}

// The daemon never sends event 0: a record without an event number came
// from a block whose attributes the library could not decode.
constexpr char kUndecodedMark[] = " not-decoded (no event attribute the library decodes; --record keeps the bytes)";

// The library's notice of events lost to an overrun, queued in order with
// the events; with no room left it goes with the next notice that fits (and
// the summary has them all).
void on_lost(uint64_t lost, void *data) {
  auto *state = static_cast<events_state *>(data);
  {
    const std::lock_guard lock(state->mutex);
    state->lost_unqueued += lost;
    if (state->queued == state->ring.size()) return;
    state->ring[(state->head + state->queued) % state->ring.size()] = {{}, wall_clock(), state->lost_unqueued};
    state->lost_unqueued = 0;
    ++state->queued;
  }
  state->ready.notify_one();
}

std::string lost_output(const events_state &state, const queued_event &ev) {
  if (state.json) {
    const json out = {{"kind", "lost"}, {"count", ev.lost}, {"reason", "socket overrun"}};
    return json_line(state.timestamp ? with_timestamp(out, ev.arrival) : out) + "\n";
  }
  const std::string text = "lost " + std::to_string(ev.lost) + " events (socket overrun)\n";
  return state.timestamp ? stamp_prefix(ev.arrival) + text : text;
}

std::string event_output(const events_state &state, const queued_event &ev) {
  if (ev.lost != 0) return lost_output(state, ev);
  const bool undecoded = ev.info.event == 0;
  if (state.json) {
    json out = {{"kind", "event"}};
    out.update(event_json(ev.info));
    if (undecoded) out["undecoded"] = true;
    return json_line(state.timestamp ? with_timestamp(out, ev.arrival) : out) + "\n";
  }
  std::string text = state.multiline ? event_text_multiline(ev.info) : event_text(ev.info);
  if (undecoded) text.insert(text.find('\n'), kUndecodedMark);
  return state.timestamp ? stamp_lines(text, stamp_prefix(ev.arrival)) : text;
}

// The printer thread: takes the queue in order and writes each event with
// write(2) on standard output, outside every lock.
void print_events(events_state &state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.ready.wait(lock, [&state] { return state.queued > 0 || state.closing; });
    if (state.queued == 0) break;
    const queued_event ev = state.ring[state.head];
    state.head = (state.head + 1) % state.ring.size();
    --state.queued;
    lock.unlock();
    if (!state.output_failed.load()) {
      try {
        if (write_all(STDOUT_FILENO, event_output(state, ev))) {
          if (ev.lost == 0) state.printed.fetch_add(1);
        } else {
          if (errno == EPIPE) end_on_closed_output();
          state.output_failed.store(true);
          error("cannot write to standard output: %s; events are no longer printed", std::strerror(errno));
        }
      } catch (const std::exception &e) {
        error("cannot print an event: %s", e.what());
      }
    }
    state.progress_us.store(monotonic_us());
    lock.lock();
  }
  state.done.store(true);
}

// Who may send the events, as the library believes them: root, this
// process's uids, and the owner of the daemon's command socket.
struct sender_trust {
  uid_t uid = 0;
  uid_t euid = 0;
  bool has_daemon_uid = false;
  uid_t daemon_uid = 0;
};

sender_trust trust_now() {
  sender_trust trust{getuid(), geteuid(), false, 0};
  struct stat st {};
  // Not followed, as the library does: a link would let whoever made it name the owner.
  if (lstat(KALVOR_CONNECT_SOCKET_PATH, &st) == 0 && S_ISSOCK(st.st_mode)) {
    trust.has_daemon_uid = true;
    trust.daemon_uid = st.st_uid;
  }
  return trust;
}

bool trusted(const sender_trust &trust, uid_t uid) {
  return uid == 0 || uid == trust.uid || uid == trust.euid || (trust.has_daemon_uid && uid == trust.daemon_uid);
}

// --record: every event message as it arrives, in kalvor-simd's script
// format. It reads a channel of its own on the client's path (the netlink
// group, or a connection to the event socket), beside the client's, because
// the client gets the decoded record only, and a faithful recording needs
// the bytes (carried bytes, unknown or short attributes).
struct recorder {
  int event_path = KALVOR_EVENT_PATH_NONE;
  int sock_fd = -1;  // on the socket path -1 while the daemon is away
  int file_fd = -1;
  int stop_fd = -1;  // an eventfd: stop after what is queued on the socket
  std::string path;
  sender_trust trust;
  std::vector<uint8_t> stream;  // the socket path: bytes of a message not yet whole
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> unicasts{0};
  std::atomic<uint64_t> forged{0};      // to the group, from a sender the library does not believe
  std::atomic<uint64_t> reconnects{0};  // the socket path: the daemon closed the connection
  bool have_first = false;
  int64_t first_us = 0;
  int64_t last_ms = 0;  // the previous event's arrival, ms after the first
  std::atomic<bool> write_failed{false};
  std::atomic<int64_t> progress_us{0};
  std::atomic<bool> done{false};
};

// The lines for one datagram: for each event message the sleep since the
// previous one, the arrival time and the event line.
std::string record_datagram(recorder &rec, const uint8_t *data, size_t len, const struct timespec &arrival,
                            int64_t arrival_us) {
  // Gaps count from the first event in whole milliseconds, so that rounding
  // never adds up over a long recording.
  if (!rec.have_first) {
    rec.have_first = true;
    rec.first_us = arrival_us;
  }
  const int64_t at_ms = (arrival_us - rec.first_us) / 1000;
  std::string out;
  if (rec.recorded.load() > 0 || at_ms > rec.last_ms) out += "sleep " + std::to_string(at_ms - rec.last_ms) + "\n";
  rec.last_ms = at_ms;
  out += "# " + time_text(arrival, true) + "\n";
  size_t off = 0;
  bool any = false;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, data + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > len - off) {
      out += "# " + std::to_string(len - off) + " byte(s) that are no complete netlink message: " +
             event_script::hex(data + off, std::min<size_t>(len - off, 64)) + "\n";
      break;
    }
    const uint8_t *block = data + off + sizeof hdr;
    const size_t block_len = hdr.nlmsg_len - sizeof hdr;
    if (hdr.nlmsg_type != KALVOR_NL_EVENT) {
      out += "# a netlink message of type " + std::to_string(hdr.nlmsg_type) + " (" + std::to_string(hdr.nlmsg_len) +
             " bytes), not an event message\n";
    } else {
      const auto lines = event_script::record_block(block, block_len);
      for (const auto &comment : lines.comments) out += comment + "\n";
      if (!lines.line.empty()) out += lines.line + "\n";
      any = true;
    }
    off += NLMSG_ALIGN(hdr.nlmsg_len);
    if (off > len) break;
  }
  if (any) rec.recorded.fetch_add(1);
  return out;
}

// Where a datagram came from: the event group (else our port alone), and the
// sender's uid when the kernel attached it.
struct datagram_origin {
  bool to_group = false;
  bool has_uid = false;
  uid_t uid = 0;
};

datagram_origin origin_of(struct msghdr &msg) {
  datagram_origin origin;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct nl_pktinfo))) {
      struct nl_pktinfo info {};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // Group numbers count from 1: bit n - 1 of the mask.
      origin.to_group = info.group != 0 && info.group <= 32 && ((KALVOR_NL_EVENT_GROUPS >> (info.group - 1)) & 1u) != 0;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
               c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred {};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      origin.has_uid = true;
      origin.uid = cred.uid;
    }
  }
  return origin;
}

// The recording's own socket on the event group of the client's netlink
// path, with the group and the sender's credentials on every datagram; -1
// with a message on failure.
int open_group_socket(int protocol, const char *name) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = KALVOR_NL_EVENT_GROUPS;
  const int on = 1;
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      setsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    error("cannot open the recording's %s socket on the event group: %s", name, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  // A kernel may take the bind and drop the group.
  struct sockaddr_nl bound {};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &len) != 0 ||
      (bound.nl_groups & KALVOR_NL_EVENT_GROUPS) == 0) {
    error("the kernel did not let the recording's %s socket join the event group 0x%08x", name, KALVOR_NL_EVENT_GROUPS);
    close(fd);
    return -1;
  }
  return fd;
}

// A connection of the recording's own to the daemon's event socket, served
// by a sender the library believes; -1 with why filled in.
int connect_event_socket(const sender_trust &trust, std::string &why) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_EVENT_SOCKET_PATH);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Non-blocking: a server whose queue is full answers at once.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    why = std::string("connect to " KALVOR_EVENT_SOCKET_PATH ": ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  struct ucred peer {};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len < sizeof peer) {
    why = std::string("the credentials of its server: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!trusted(trust, peer.uid)) {
    why = KALVOR_EVENT_SOCKET_PATH " is served by uid " + std::to_string(peer.uid) + ", which is not the daemon's";
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the recording's channel on the client's path into rec.sock_fd; false
// with a message on failure.
bool open_recording_channel(recorder &rec) {
  rec.trust = trust_now();
  switch (rec.event_path) {
    case KALVOR_EVENT_PATH_GENERIC: rec.sock_fd = open_group_socket(NETLINK_GENERIC, "NETLINK_GENERIC"); break;
    case KALVOR_EVENT_PATH_USERSOCK: rec.sock_fd = open_group_socket(NETLINK_USERSOCK, "NETLINK_USERSOCK"); break;
    case KALVOR_EVENT_PATH_SOCKET: {
      std::string why;
      rec.sock_fd = connect_event_socket(rec.trust, why);
      if (rec.sock_fd < 0) error("cannot connect the recording to the daemon's event socket: %s", why.c_str());
      break;
    }
    default: error("the client listens on no path the recording knows (%d)", rec.event_path); break;
  }
  return rec.sock_fd >= 0;
}

// The socket path: records the whole messages at the front of rec.stream
// and keeps the rest; false when the bytes are no netlink messages.
bool record_stream(recorder &rec, const struct timespec &arrival, int64_t arrival_us, std::string &text) {
  size_t off = 0;
  while (rec.stream.size() - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, rec.stream.data() + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > KALVOR_NL_MSG_MAX_LEN) return false;
    const size_t whole = NLMSG_ALIGN(hdr.nlmsg_len);
    if (rec.stream.size() - off < whole) break;
    if (hdr.nlmsg_type == NLMSG_OVERRUN) {
      uint32_t lost = 0;
      if (hdr.nlmsg_len >= sizeof hdr + sizeof lost)
        std::memcpy(&lost, rec.stream.data() + off + sizeof hdr, sizeof lost);
      rec.overruns.fetch_add(1);
      text += "# " + time_text(arrival, true) + ": the daemon's event socket dropped " + std::to_string(lost) +
              " event(s) here: the connection was full\n";
    } else {
      text += record_datagram(rec, rec.stream.data() + off, hdr.nlmsg_len, arrival, arrival_us);
    }
    off += whole;
  }
  rec.stream.erase(rec.stream.begin(), rec.stream.begin() + static_cast<std::ptrdiff_t>(off));
  return true;
}

// The socket path: the connection is gone; the recording says so, and the
// recorder connects again every second, as the client's listener does.
std::string stream_lost(recorder &rec, const struct timespec &arrival, const char *why) {
  close(rec.sock_fd);
  rec.sock_fd = -1;
  rec.stream.clear();
  rec.reconnects.fetch_add(1);
  return "# " + time_text(arrival, true) + ": " + why + "; events are missing until the recording is connected again\n";
}

constexpr int kReconnectMs = 1000;
constexpr int64_t kStopGraceUs = 500000;

void record_events(recorder &rec) {
  std::vector<uint8_t> buf(65536);
  const bool stream = rec.event_path == KALVOR_EVENT_PATH_SOCKET;
  bool stopping = false;
  int64_t reconnect_at_us = 0;
  int64_t stream_grace_until_us = 0;
  while (!rec.write_failed.load()) {
    if (stream && rec.sock_fd < 0) {
      if (stopping) break;
      if (monotonic_us() >= reconnect_at_us) {
        rec.trust = trust_now();
        std::string why;
        rec.sock_fd = connect_event_socket(rec.trust, why);
        reconnect_at_us = monotonic_us() + int64_t{kReconnectMs} * 1000;
      }
    }
    struct pollfd fds[2] = {{rec.sock_fd, POLLIN, 0}, {rec.stop_fd, POLLIN, 0}};
    const int wait_ms =
        rec.sock_fd >= 0 ? -1 : static_cast<int>(std::max<int64_t>(0, (reconnect_at_us - monotonic_us()) / 1000) + 1);
    if (!stopping && poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) stopping = true;
    if (rec.sock_fd < 0) continue;
    if (stream) {
      const ssize_t n = recv(rec.sock_fd, buf.data(), buf.size(), MSG_DONTWAIT);
      const struct timespec arrival = wall_clock();
      const int64_t arrival_us = monotonic_us();
      std::string text;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The daemon writes to one connection after the other: what the
          // listener's connection brought may still be on its way to this
          // one. A stop waits a little for it, never longer than that.
          if (stopping && (stream_grace_until_us == 0 || monotonic_us() < stream_grace_until_us)) {
            if (stream_grace_until_us == 0) stream_grace_until_us = monotonic_us() + kStopGraceUs;
            struct pollfd more = {rec.sock_fd, POLLIN, 0};
            if (poll(&more, 1, static_cast<int>(kStopGraceUs / 1000)) > 0) continue;
          }
          if (stopping) break;
          continue;
        }
        text = stream_lost(rec, arrival, (std::string("the event socket failed: ") + std::strerror(errno)).c_str());
      } else if (n == 0) {
        text = stream_lost(rec, arrival, "the daemon closed the event socket");
      } else {
        rec.stream.insert(rec.stream.end(), buf.data(), buf.data() + n);
        if (!record_stream(rec, arrival, arrival_us, text)) {
          text += stream_lost(rec, arrival, "the event socket carried something that is no netlink message");
        }
      }
      if (!text.empty() && !write_all(rec.file_fd, text)) {
        rec.write_failed.store(true);
        error("cannot write to %s: %s; recording stopped", rec.path.c_str(), std::strerror(errno));
      }
      rec.progress_us.store(monotonic_us());
      continue;
    }
    struct iovec iov {
      buf.data(), buf.size()
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct nl_pktinfo)) + CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(rec.sock_fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    const struct timespec arrival = wall_clock();
    const int64_t arrival_us = monotonic_us();
    std::string text;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) break;
        continue;
      }
      if (errno != ENOBUFS) {
        error("the recording's socket failed: %s; recording stopped", std::strerror(errno));
        break;
      }
      rec.overruns.fetch_add(1);
      text = "# " + time_text(arrival, true) + ": the receive buffer overran: the kernel dropped events here\n";
    } else if (const datagram_origin origin = origin_of(msg); !origin.to_group) {
      // Any local process may send to our port; only the group is the daemon's.
      rec.unicasts.fetch_add(1);
      continue;
    } else if (!origin.has_uid || !trusted(rec.trust, origin.uid)) {
      // The group takes anyone's datagrams on NETLINK_USERSOCK, and those of any
      // process with CAP_NET_ADMIN on NETLINK_GENERIC: the client drops them too.
      rec.forged.fetch_add(1);
      continue;
    } else if (static_cast<size_t>(n) > buf.size()) {
      text = "# " + time_text(arrival, true) + ": a datagram of " + std::to_string(n) + " bytes, too long to record\n";
    } else {
      text = record_datagram(rec, buf.data(), static_cast<size_t>(n), arrival, arrival_us);
    }
    // One write per event: what is in the file stays there after a crash.
    if (!write_all(rec.file_fd, text)) {
      rec.write_failed.store(true);
      error("cannot write to %s: %s; recording stopped", rec.path.c_str(), std::strerror(errno));
    }
    rec.progress_us.store(monotonic_us());
  }
  rec.done.store(true);
}

// After a stop: waits while the printer and the recorder still make progress;
// true when both ended. A stop signal meanwhile gives up at once.
bool wait_for_workers(const sigset_t &stop, const events_state &state, const recorder *rec) {
  const int64_t since = monotonic_us();
  auto stalled = [since](const std::atomic<bool> &done, const std::atomic<int64_t> &progress) {
    return !done.load() && monotonic_us() - std::max(since, progress.load()) > kStallUs;
  };
  for (;;) {
    const bool printer_busy = !state.done.load();
    const bool recorder_busy = rec != nullptr && !rec->done.load();
    if (!printer_busy && !recorder_busy) return true;
    if ((!printer_busy || stalled(state.done, state.progress_us)) &&
        (!recorder_busy || stalled(rec->done, rec->progress_us))) {
      return false;
    }
    const struct timespec step { 0, 20000000L };
    const int sig = sigtimedwait(&stop, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return false;
  }
}

volatile sig_atomic_t g_exit_status = kExitFailed;

void exit_now(int) { _exit(g_exit_status); }

struct events_options {
  int64_t count = 0;
  int32_t timeout_ms = -1;
  bool timestamp = false;
  bool multiline = false;
  std::string record_path;
  std::vector<std::string> only_events;  // as given, each "N" or "N,N,..."
  std::string only_dev;
  std::string path;  // --path: KALVOR_EVENT_PATH for the registration; empty leaves it as it is
};

// Descriptors the library's listener takes (measured: its socket on the
// event path and one more), and those a recording adds (file, socket,
// eventfd). The library ends the process when its listener cannot get them,
// so they are checked first.
constexpr int kListenerDescriptors = 2;
constexpr int kRecordDescriptors = 3;

// Whether n more descriptors can be opened now.
bool descriptors_free(int n) {
  std::vector<int> fds;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ok = false;
      break;
    }
    fds.push_back(fd);
  }
  for (const int fd : fds) close(fd);
  return ok;
}

// Opens the recording without following a symlink and without truncating a
// file that is not ours alone; a FIFO waits for its reader, but no longer
// than the time-out or a stop signal. -1 with a message on failure.
int open_recording(const std::string &path, const sigset_t &stop,
                   const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  bool said_waiting = false;
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENXIO) {
      // A FIFO with no reader yet.
      if (!said_waiting) {
        note("waiting for a reader of the FIFO %s%s", path.c_str(), deadline ? "" : "; Ctrl-C stops");
        said_waiting = true;
      }
      const int left = remaining_ms(deadline);
      if (left == 0) {
        error("%s is a FIFO that nobody reads: timed out waiting for a reader", path.c_str());
        return -1;
      }
      const int step_ms = left < 0 ? 50 : std::min(left, 50);
      const struct timespec step { 0, static_cast<long>(step_ms) * 1000000L };
      const int sig = sigtimedwait(&stop, nullptr, &step);
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
        error("stopped while waiting for a reader of the FIFO %s", path.c_str());
        return -1;
      }
      continue;
    }
    if (fd < 0) {
      error("cannot open %s for the recording: %s%s", path.c_str(), std::strerror(errno),
            errno == ELOOP ? " (it is a symbolic link, which a recording never follows)" : "");
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      error("cannot check %s: %s", path.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
    if (S_ISREG(st.st_mode)) {
      // Emptied only when it is ours and has no other name: never another
      // user's file, nor one reached through a hard link.
      if (st.st_uid != geteuid() || st.st_nlink > 1) {
        error("%s is an existing file %s; not overwriting it: remove it, or record to a new file", path.c_str(),
              st.st_uid != geteuid() ? "of another user" : "with other names (hard links)");
        close(fd);
        return -1;
      }
      if (ftruncate(fd, 0) != 0) {
        error("cannot empty %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
      }
    }
    // Blocking from here: a reader that stops is noticed as a stall.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error("cannot set up %s: %s", path.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
    return fd;
  }
}

// Where a path listens, for the note that names it.
std::string path_place(int path) {
  char text[80];
  switch (path) {
    case KALVOR_EVENT_PATH_GENERIC:
      std::snprintf(text, sizeof text, "NETLINK_GENERIC group 0x%08x", KALVOR_NL_EVENT_GROUPS);
      return text;
    case KALVOR_EVENT_PATH_USERSOCK:
      std::snprintf(text, sizeof text, "NETLINK_USERSOCK group 0x%08x", KALVOR_NL_EVENT_GROUPS);
      return text;
    case KALVOR_EVENT_PATH_SOCKET: return KALVOR_EVENT_SOCKET_PATH;
    default: return "path " + std::to_string(path);
  }
}

int run_events(const common_options &options, const events_options &opts) {
  // The library's error lines say why a registration failed, and which
  // datagrams it dropped: shown unless --log-level says otherwise.
  library_log log(options, tools::log_level::error);
  const uint64_t count = static_cast<uint64_t>(opts.count);
  const int32_t timeout_ms = opts.timeout_ms;
  const std::string &record_path = opts.record_path;
  std::vector<uint32_t> only_events;
  for (const auto &list : opts.only_events) {
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const auto value = event_script::parse_number(word, UINT32_MAX);
      if (!value || *value < uint64_t{kFirstEvent} || *value > uint64_t{kLastEvent}) {
        usage_error("--event '%s': '%s' is not an event number from %d to %d (decimal or 0x hex)", list.c_str(),
                    word.c_str(), kFirstEvent, kLastEvent);
        return kExitUsage;
      }
      only_events.push_back(static_cast<uint32_t>(*value));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (opts.only_dev.size() > KALVOR_DEV_NAME_LEN) {
    usage_error("--dev '%s' is longer than a device name (%d characters)", opts.only_dev.c_str(), KALVOR_DEV_NAME_LEN);
    return kExitUsage;
  }
  const int needed = kListenerDescriptors + (record_path.empty() ? 0 : kRecordDescriptors);
  if (!descriptors_free(needed)) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    error(
        "too few file descriptors: listening needs %d free ones, and this process may open only %llu in all "
        "(RLIMIT_NOFILE); raise the limit (ulimit -n) or close descriptors the caller passed on",
        needed, static_cast<unsigned long long>(limit.rlim_cur));
    return kExitFailed;
  }
  // Read by the library at the listener's start.
  if (!opts.path.empty() && setenv("KALVOR_EVENT_PATH", opts.path.c_str(), 1) != 0) {
    error("cannot set KALVOR_EVENT_PATH: %s", std::strerror(errno));
    return kExitFailed;
  }

  const sigset_t stop = block_stop_signals();
  const auto deadline = deadline_after(timeout_ms);
  std::unique_ptr<recorder> rec;
  if (!record_path.empty()) {
    rec = std::make_unique<recorder>();
    rec->path = record_path;
    rec->file_fd = open_recording(record_path, stop, deadline);
    if (rec->file_fd < 0) return kExitFailed;
    const std::string header =
        "# daemon events recorded by kalvorctl events --record; replay: kalvor-simd --script FILE [--speed X]\n";
    rec->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (rec->stop_fd < 0 || !write_all(rec->file_fd, header)) {
      error("cannot write to %s: %s", record_path.c_str(), std::strerror(errno));
      close(rec->file_fd);
      if (rec->stop_fd >= 0) close(rec->stop_fd);
      return kExitFailed;
    }
  }

  auto state = std::make_unique<events_state>();
  state->json = options.json;
  state->timestamp = opts.timestamp;
  state->multiline = opts.multiline;
  state->count = count;
  state->only_events = only_events;
  state->only_dev = opts.only_dev;
  std::thread printer(print_events, std::ref(*state));
  std::thread recording;
  uint32_t handle = 0;
  bool registered = kalvor_client_register(on_event, state.get(), &handle) == 0;
  if (registered && kalvor_client_set_lost_cb(handle, on_lost) != 0) error("kalvor_client_set_lost_cb failed");
  if (!registered) {
    error(log.shows_errors() ? "kalvor_client_register failed: the library's error line says why"
                             : "kalvor_client_register failed; run with --log-level error to see why");
  }
  const int path = registered ? kalvor_client_event_path() : KALVOR_EVENT_PATH_NONE;
  if (registered && rec) {
    // The recording's own channel on the client's path, opened after the
    // client's so that on netlink the kernel picks it a port other than the
    // pid that the client's takes.
    rec->event_path = path;
    if (!open_recording_channel(*rec)) {
      if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
      if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
      registered = false;
    } else {
      recording = std::thread(record_events, std::ref(*rec));
    }
  }
  bool timed_out = false;
  if (registered) {
    const char *name = kalvor_nl_event_path_name(path);
    note("listening for daemon events on the %s path (%s, handle 0x%08x)%s%s; Ctrl-C stops",
         name != nullptr ? name : "unknown", path_place(path).c_str(), handle, rec ? "; recording to " : "",
         rec ? record_path.c_str() : "");
    for (;;) {
      const int left = remaining_ms(deadline);
      int sig;
      if (left < 0) {
        sig = sigwaitinfo(&stop, nullptr);
      } else {
        const struct timespec wait { left / 1000, static_cast<long>(left % 1000) * 1000000L };
        sig = sigtimedwait(&stop, nullptr, &wait);
      }
      if (sig < 0 && errno == EINTR) continue;
      if (sig < 0 && errno == EAGAIN) timed_out = true;
      break;
    }
    // Release first, so no callback runs any more, then wait for the thread.
    // Neither waits for the output: the callback never writes.
    if (kalvor_client_release(handle) != 0) error("kalvor_client_release(0x%08x) failed", handle);
    if (kalvor_client_thread_wait() != 0) error("kalvor_client_thread_wait failed");
  }

  {
    const std::lock_guard lock(state->mutex);
    state->closing = true;
  }
  state->ready.notify_all();
  if (recording.joinable()) {
    const uint64_t one = 1;
    (void)!write(rec->stop_fd, &one, sizeof one);
  } else if (rec) {
    rec->done.store(true);
  }
  const bool finished = wait_for_workers(stop, *state, rec.get());

  uint64_t received = 0;
  uint64_t dropped = 0;
  {
    const std::lock_guard lock(state->mutex);
    received = state->received;
    dropped = state->dropped;
  }
  const uint64_t printed = state->printed.load();
  const uint64_t unprinted = received - dropped - printed;
  int status = registered ? kExitOk : kExitFailed;
  if (dropped > 0 || unprinted > 0 || state->output_failed.load()) status = kExitFailed;
  // A recording that lost events (a failed or stalled write, an overrun) is
  // no faithful one.
  const bool rec_stalled = rec && !rec->done.load();
  if (rec && (rec->write_failed.load() || rec_stalled || rec->overruns.load() > 0)) status = kExitFailed;
  if (timed_out && count != 0 && received < count) status = kExitFailed;
  // Events the listener lost never reached this tool: the stream is not whole.
  kalvor_client_health health{};
  health.size = sizeof health;
  const bool have_health = registered && kalvor_client_get_health(&health) == 0;
  if (have_health && health.events_lost > 0) status = kExitFailed;
  // Whatever still blocks from here on (a stalled standard error too) ends
  // the process after two seconds with this status.
  g_exit_status = status;
  signal(SIGALRM, exit_now);
  alarm(2);

  if (registered) {
    std::fprintf(stderr, "%s: stopped after %llu event(s)\n", g_command, static_cast<unsigned long long>(received));
    if (have_health && health.events_lost > 0) {
      error("lost %llu event(s) in %llu socket overrun(s)%s: the daemon sent them and this listener never got them",
            static_cast<unsigned long long>(health.events_lost), static_cast<unsigned long long>(health.overruns),
            health.lost_counted != 0 ? "" : " (at least: the kernel did not count them all)");
    }
  }
  if (dropped > 0) {
    error("%llu event(s) were dropped, not printed: standard output did not keep up (%zu events were queued)",
          static_cast<unsigned long long>(dropped), kQueueCapacity);
  }
  if (!state->output_failed.load() && unprinted > 0) {
    error("%llu event(s) were not printed: standard output took nothing for %lld ms",
          static_cast<unsigned long long>(unprinted), static_cast<long long>(kStallUs / 1000));
  }
  if (rec) {
    std::fprintf(stderr, "%s: recorded %llu event(s) in %s\n", g_command,
                 static_cast<unsigned long long>(rec->recorded.load()), record_path.c_str());
    if (rec_stalled && !rec->write_failed.load()) {
      error("%s took nothing for %lld ms: events that came after the last one written are missing from it",
            record_path.c_str(), static_cast<long long>(kStallUs / 1000));
    }
    if (rec->overruns.load() > 0) {
      error("the recording %s overran %llu time(s): events are missing from %s (marked there)",
            rec->event_path == KALVOR_EVENT_PATH_SOCKET ? "connection" : "socket",
            static_cast<unsigned long long>(rec->overruns.load()), record_path.c_str());
    }
    if (rec->reconnects.load() > 0) {
      note(
          "the daemon closed the recording's event socket %llu time(s): events it sent while the recording was "
          "not connected are missing from %s (marked there)",
          static_cast<unsigned long long>(rec->reconnects.load()), record_path.c_str());
    }
    if (rec->forged.load() > 0) {
      error("%llu datagram(s) on the event group from a sender that is not the daemon were not recorded",
            static_cast<unsigned long long>(rec->forged.load()));
    }
    if (rec->unicasts.load() > 0) {
      error("%llu datagram(s) sent to the recording's own port, not to the event group, were not recorded",
            static_cast<unsigned long long>(rec->unicasts.load()));
    }
  }
  if (timed_out && count != 0 && received < count) {
    error("timed out after %d ms with %llu of %llu events", timeout_ms, static_cast<unsigned long long>(received),
          static_cast<unsigned long long>(count));
  }
  if (!finished) {
    // A thread is stuck in a write that may never return: leave without it.
    std::fflush(stderr);
    std::_Exit(status);
  }
  printer.join();
  if (recording.joinable()) recording.join();
  if (rec) {
    if (rec->sock_fd >= 0) close(rec->sock_fd);
    close(rec->file_fd);
    close(rec->stop_fd);
  }
  alarm(0);
  return status;
}

}  // namespace

void add_events(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("events",
                                 "print every daemon event as it arrives, one line each; Ctrl-C (SIGINT, "
                                 "SIGTERM or SIGHUP) stops");
  auto opts = std::make_shared<events_options>();
  add_common(sub, options);
  add_number(sub, "--count", opts->count, 0, INT64_MAX, "stop after N events (0: no limit)")->type_name("N");
  add_timeout(sub, opts->timeout_ms,
              "stop after MS milliseconds; with --count, an exit status of 1 when fewer events came");
  sub->add_flag("-t,--timestamp", opts->timestamp,
                "print each event's arrival time first (local time with microseconds, as ip -ts monitor)");
  sub->add_flag("-m,--multiline", opts->multiline, "print each event over several lines, one field a line");
  sub->add_option("--event", opts->only_events,
                  "print only events with these numbers (N[,N...]; the option may repeat)")
      ->type_name("N[,N...]");
  sub->add_option("--dev", opts->only_dev, "print only events for the device NAME")->type_name("NAME");
  sub->add_option_function<std::string>(
         "--path",
         [opts](const std::string &text) {
           if (text != "auto" && text != "generic" && text != "usersock" && text != "socket") {
             throw CLI::ValidationError("--path",
                                        "'" + text + "' is no event path (auto, generic, usersock or socket)");
           }
           opts->path = text;
         },
         "receive on this event path: generic (the NETLINK_GENERIC group), usersock (the NETLINK_USERSOCK "
         "group; needs CAP_NET_ADMIN), socket (the daemon's event socket), or auto, the first that works "
         "(the default); sets KALVOR_EVENT_PATH, which it overrides")
      ->type_name("PATH");
  sub->add_option("--record", opts->record_path,
                  "also write every event as it arrives (filters aside) to FILE, as a script that kalvor-simd "
                  "--script replays with its timing; an existing FILE must be yours, and is never followed "
                  "as a symbolic link")
      ->type_name("FILE");
  sub->callback([&options, &run, opts] { run = [&options, opts] { return run_events(options, *opts); }; });
}

}  // namespace kalvorctl
