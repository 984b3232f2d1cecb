// SPDX-License-Identifier: Apache-2.0
// The command channel: one request and its reply over the daemon's
// UNIX-domain stream socket, both traced as hex dumps.
#define KALVOR_LOG_SOURCE "src/kalvor_unix.cpp"

#include "kalvor_unix.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kalvor_config.h"
#include "kalvor_error_text.h"
#include "kalvor_interrupt.h"
#include "kalvor_log.h"

namespace {

constexpr int kDumpMaxLen = 2048;
constexpr int kDumpRowBytes = 16;
constexpr size_t kDumpRowTextLen = 2048;
constexpr short kReplyEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;
static_assert(kReplyEvents == 0x39);

using kalvor::error_text;

// Closes the descriptor on every way out of the exchange.
struct socket_guard {
  int fd;
  ~socket_guard() {
    if (fd >= 0) (void)close(fd);
  }
};

// Hex dump of at most 2048 bytes, 16 bytes a row, each row one low-level line.
void kalvor_util_print_packet(const void *packet, int len, const char *tag) {
  if (packet == nullptr || tag == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Input arguments are NULL", __func__);
    return;
  }
  int dump_len = len;
  if (len > kDumpMaxLen) {
    dump_len = kDumpMaxLen;
  } else if (len < 1) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid packet length - %d", __func__, len);
    return;
  }
  kalvor_log(KALVOR_LOG_LOW, "%s(): Packet length is %d, printing first %d bytes", __func__, len, dump_len);
  // Every row is a low-level line: skip the formatting when nobody takes them.
  if (!KALVOR_LOG_WANTED(KALVOR_LOG_LOW)) return;

  const auto *bytes = static_cast<const unsigned char *>(packet);
  char row[kDumpRowTextLen];
  size_t used = 0;
  for (int offset = 0; offset < dump_len; ++offset) {
    if (offset % kDumpRowBytes == 0) {
      if (used > 0) kalvor_log(KALVOR_LOG_LOW, "[%s] %s", tag, row);
      used = static_cast<size_t>(std::snprintf(row, sizeof row, "%04X:", static_cast<unsigned>(offset)));
    }
    // A full row is 85 characters, far below the buffer size.
    used += static_cast<size_t>(std::snprintf(row + used, sizeof row - used, " %04X", bytes[offset]));
  }
  if (used > 0) kalvor_log(KALVOR_LOG_LOW, "[%s] %s", tag, row);
}

int64_t monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What is left until the deadline, in whole milliseconds rounded up (a wait
// must not end early), 0 once it has passed.
int remaining_ms(int64_t deadline_ns) {
  const int64_t left = deadline_ns - monotonic_ns();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999999) / 1000000);
}

// Connects to the daemon's command socket by the call's deadline (none when
// it is negative): 0, or -1 with errno set (EAGAIN when the time ran out).
// A daemon that has stopped accepting, its queue of connections full, would
// hold a blocking connect for ever, and a non-blocking one on a UNIX socket
// fails at once (poll cannot wait for room in the queue). So connect blocks
// with the kernel's send time-out set to what is left of the call's time; a
// signal ends that wait with EINTR (a socket time-out is never restarted)
// and the connect is made again, for what is left then.
int connect_by(int fd, const struct sockaddr_un &addr, socklen_t addr_len, bool limited, int64_t deadline_ns) {
  for (;;) {
    if (limited) {
      const int64_t left_ns = deadline_ns - monotonic_ns();
      // A send time-out of 0 means none: the last microsecond is one.
      const int64_t left_us = left_ns <= 0 ? 1 : (left_ns + 999) / 1000;
      struct timeval limit {};
      limit.tv_sec = static_cast<time_t>(left_us / 1000000);
      limit.tv_usec = static_cast<suseconds_t>(left_us % 1000000);
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), addr_len) == 0) return 0;
    if (errno != EINTR) return -1;
    if (limited && monotonic_ns() >= deadline_ns) {
      errno = EAGAIN;
      return -1;
    }
  }
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_unix_ipc_send_msg(const void *msg, int msglen, char **rsp_buf, uint32_t *rsp_len,
                                        int timeout_ms) {
  kalvor_log_func_entry();
  char err_buf[128];
  if (msg == nullptr || msglen < 1 || rsp_buf == nullptr || rsp_len == nullptr || *rsp_buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid input arguments", __func__);
    kalvor_log_func_exit();
    return -1;
  }

  socket_guard sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Unable to create UNIX socket - %s", __func__,
               error_text(errno, err_buf, sizeof err_buf));
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Successfully created UNIX socket", __func__);

  // One deadline for the whole call, connect included, on the monotonic
  // clock: an interrupted wait goes on for what is left of it, so periodic
  // signals neither end nor stretch the time-out, and a step of the wall
  // clock does not touch it. A negative time-out waits without limit.
  const bool limited = timeout_ms >= 0;
  const int64_t deadline_ns = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;

  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
  const auto addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  if (connect_by(sock.fd, addr, addr_len, limited, deadline_ns) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Unable to connect to UNIX socket - %s", __func__,
               error_text(errno, err_buf, sizeof err_buf));
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Successfully connected to UNIX socket", __func__);

  kalvor_util_print_packet(msg, msglen, "Tx");
  if (send(sock.fd, msg, static_cast<size_t>(msglen), MSG_DONTWAIT | MSG_NOSIGNAL) == -1) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to send message to UNIX socket - %s", __func__,
               error_text(errno, err_buf, sizeof err_buf));
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Successfully sent message to UNIX socket", __func__);

  struct pollfd pfd {};
  pfd.fd = sock.fd;
  pfd.events = kReplyEvents;
  kalvor::interrupt_report interrupted;
  int wait_ms = limited ? remaining_ms(deadline_ns) : -1;
  while (poll(&pfd, 1, wait_ms) == -1) {
    const int err = errno;
    if (err != EINTR) {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): Error occurred while polling UNIX socket - %s", __func__,
                 error_text(err, err_buf, sizeof err_buf));
      kalvor_log_func_exit();
      return 0;
    }
    // A signal is no error: no error line, and at most one line a second,
    // the later ones with the count since the last.
    if (interrupted.due()) {
      const uint32_t count = interrupted.take();
      if (interrupted.first()) {
        kalvor_log(KALVOR_LOG_HIGH, "%s(): Polling UNIX socket again - %s", __func__,
                   error_text(err, err_buf, sizeof err_buf));
      } else {
        kalvor_log(KALVOR_LOG_HIGH, "%s(): Polling UNIX socket again - %s (%u interrupted waits since the last report)",
                   __func__, error_text(err, err_buf, sizeof err_buf), count);
      }
    }
    if (limited) wait_ms = remaining_ms(deadline_ns);
  }

  if ((pfd.revents & POLLIN) != 0) {
    const ssize_t got = recvfrom(sock.fd, *rsp_buf, KALVOR_UNIX_RSP_MAX_LEN, 0, nullptr, nullptr);
    // A failed read stores the read's -1, that is all bits set.
    *rsp_len = static_cast<uint32_t>(got);
    if (got > 0) {
      kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Successfully received a message from UNIX socket", __func__);
      kalvor_util_print_packet(*rsp_buf, static_cast<int>(got), "Rx");
    } else if (got == 0) {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): Server closed UNIX socket", __func__);
    } else {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): Error in recv in UNIX socket - %s", __func__,
                 error_text(errno, err_buf, sizeof err_buf));
    }
  } else {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid event was received in UNIX socket - %d", __func__,
               static_cast<int>(pfd.revents));
  }
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"
