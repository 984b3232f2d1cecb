// SPDX-License-Identifier: Apache-2.0
// The listener's receive path on the daemon's event socket.
//
// On the event socket the daemon's messages come as a byte stream of whole
// netlink messages, from a server whose credentials were checked when we
// connected. A message of type NLMSG_OVERRUN tells how many the server
// dropped for us while our connection was full. When the daemon goes away
// (it restarts, or dies), sk.fd becomes a timer of the same descriptor
// number, so the listener's wait set stays as it is, and every second the
// listener connects again.
// The module's name in log descriptors and assertions.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kalvor_client_health.h"
#include "kalvor_client_lock.h"
#include "kalvor_client_state.h"
#include "kalvor_error_text.h"
#include "kalvor_event_path.h"
#include "kalvor_log.h"
#include "kalvor_transport.h"

namespace kalvor {

namespace {

constexpr uint32_t kStreamReadBytes = 4096;
constexpr int64_t kStreamRetryNs = 1000000000;
constexpr uint32_t kStreamReadsPerWake = 64;

void client_stream_arm_retry(int fd) {
  struct itimerspec when {};
  when.it_value.tv_sec = kStreamRetryNs / 1000000000;
  when.it_value.tv_nsec = kStreamRetryNs % 1000000000;
  (void)timerfd_settime(fd, 0, &when, nullptr);
}

// The connection on fd is gone: fd becomes a timer for the next attempt.
// With the client lock held.
void client_stream_lost(int fd, const char *why) {
  kalvor_log(KALVOR_LOG_ERROR, "%s(): lost the daemon's event socket (%s); connecting again every second\n",
             "kalvor_client_recv_nl_msg", why);
  client_state.stream_fill = 0;
  client_state.stream_down = true;
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer >= 0) {
    client_stream_arm_retry(timer);
    if (dup3(timer, fd, O_CLOEXEC) >= 0) {
      (void)close(timer);
      return;
    }
    (void)close(timer);
  }
  // Out of descriptors: the dead connection stays readable, and each wake
  // tries again after a short pause.
  kalvor_log_sys_err("cannot make the timer to connect again, retrying on every wake:");
}

// A wake of the timer, or of a dead connection: one attempt to connect.
// With the client lock held.
void client_stream_retry(int fd) {
  uint64_t ticks = 0;
  if (read(fd, &ticks, sizeof ticks) != static_cast<ssize_t>(sizeof ticks)) {
    // Not the timer: pause so that a dead connection does not spin.
    (void)poll(nullptr, 0, 100);
  }
  client_state.trust = event_trust_now();
  char why[200];
  const int conn = connect_event_socket(client_state.trust, why, sizeof why);
  if (conn >= 0 && dup3(conn, fd, O_CLOEXEC) >= 0) {
    (void)close(conn);
    client_state.stream_down = false;
    client_state.stream_fill = 0;
    kalvor_log(KALVOR_LOG_HIGH, "%s(): connected to the daemon's event socket again\n", "kalvor_client_recv_nl_msg");
    return;
  }
  if (conn >= 0) (void)close(conn);
  client_stream_arm_retry(fd);
}

// Delivers the whole messages at the front of the stream buffer and keeps
// the rest; false when the stream is not made of netlink messages. With the
// client lock held.
bool client_stream_deliver() {
  kalvor_client_state &st = client_state;
  uint32_t off = 0;
  while (st.stream_fill - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr {};
    std::memcpy(&hdr, st.stream + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > KALVOR_NL_MSG_MAX_LEN) {
      health_note_undecodable();
      return false;
    }
    const uint32_t whole = NLMSG_ALIGN(hdr.nlmsg_len);
    if (st.stream_fill - off < whole) break;
    const uint8_t *msg = st.stream + off;
    kalvor_log(KALVOR_LOG_MEDIUM, "Received nl msg, recvmsg returned %d\n", static_cast<int>(hdr.nlmsg_len));
    if (hdr.nlmsg_type == NLMSG_OVERRUN) {
      uint32_t lost = 0;
      if (hdr.nlmsg_len >= sizeof hdr + sizeof lost) std::memcpy(&lost, msg + sizeof hdr, sizeof lost);
      uint32_t overruns = 0;
      uint32_t drops = 0;
      (void)count_overrun(st.sk.fd, overruns, drops);
      kalvor_log(KALVOR_LOG_ERROR,
                 "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost (%u dropped by the daemon "
                 "while this connection was full)\n",
                 st.sk.fd, overruns, lost);
      // The gap is here in the stream: what came before has been delivered.
      health_note_daemon_overrun(lost);
      client_notify_lost(-1);
    } else {
      kalvor_nl_decoded_msg &decoded = st.rx_msg;
      (void)kalvor_nl_decode_nlmsg(msg, hdr.nlmsg_len, &decoded);
      if ((decoded.param_mask & KALVOR_NL_PARAM_EVENT) == 0) {
        health_note_undecodable();
        kalvor_log(KALVOR_LOG_LOW, "Unknown Netlink msg type, ignoring!\n");
      } else {
        kalvor_client_notify(&decoded.event_info);
      }
    }
    off += whole;
  }
  if (off > 0) {
    std::memmove(st.stream, st.stream + off, st.stream_fill - off);
    st.stream_fill -= off;
  }
  return true;
}

}  // namespace

// The read callback on the event socket: a few reads per wake, each one's
// messages delivered with the client lock held; registry calls get the lock
// between two reads.
int client_recv_stream(int fd) {
  int result = 0;
  for (uint32_t reads = 0; reads < kStreamReadsPerWake; ++reads) {
    if (const int lock_rc = client_lock_for_listener(); lock_rc != 0) {
      if (lock_rc != 1) {
        kalvor_log_sys_errnum("Failed to lock mutex", lock_rc);
        result = -1;
      }
      break;
    }
    kalvor_client_state &st = client_state;
    if (fd != st.sk.fd) {
      kalvor_log(KALVOR_LOG_ERROR, "unexpected socket fd(%d), expected fd(%d)\n", fd, st.sk.fd);
      (void)client_unlock_as("kalvor_client_recv_nl_msg");
      result = -1;
      break;
    }
    if (!st.listener_running) {
      (void)client_unlock_as("kalvor_client_recv_nl_msg");
      break;
    }
    if (st.stream_down) {
      client_stream_retry(fd);
      (void)client_unlock_as("kalvor_client_recv_nl_msg");
      break;
    }
    const uint32_t room = std::min<uint32_t>(kStreamReadBytes, sizeof st.stream - st.stream_fill);
    const ssize_t got = recv(fd, st.stream + st.stream_fill, room, MSG_DONTWAIT);
    bool done = false;
    if (got > 0) {
      st.stream_fill += static_cast<uint32_t>(got);
      if (!client_stream_deliver()) client_stream_lost(fd, "it carried something that is not a netlink message");
      done = static_cast<uint32_t>(got) < room;
    } else if (got == 0) {
      client_stream_lost(fd, "the daemon closed it");
      done = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      done = true;
    } else {
      const int err = errno;
      char err_buf[128];
      char buf[160];
      (void)std::snprintf(buf, sizeof buf, "recv: (%d)%s", err, error_text(err, err_buf, sizeof err_buf));
      client_stream_lost(fd, buf);
      done = true;
    }
    if (client_unlock_as("kalvor_client_recv_nl_msg") != 0) result = -1;
    if (done) break;
  }
  return result;
}

}  // namespace kalvor
