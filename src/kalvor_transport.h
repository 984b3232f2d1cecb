// The library's own receive path, shared by kalvor_nl_recv_msg and the
// client's receive routine: one datagram into a buffer the caller owns,
// without allocating and, when asked, without waiting. Nothing here logs;
// the callers log under their own names (KALVOR_NL_LOG_RECV).
#ifndef KALVOR_TRANSPORT_H
#define KALVOR_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "kalvor_log.h"
#include "kalvor_netlink.h"

namespace kalvor {

enum class recv_status {
  ok,         // a whole datagram of len bytes
  empty,      // nothing queued (a read that was not to wait)
  failed,     // recvmsg failed or returned 0; err holds errno
  overrun,    // ENOBUFS: the receive buffer overran, datagrams were lost
  bad_name,   // the sender's address is not a netlink address
  truncated,  // the datagram was larger than the buffer
};

struct recv_result {
  recv_status status;
  uint32_t len;
  int err;
  // The sender, for datagrams read by recv_queued: its port, the groups the
  // kernel delivered the datagram through (0 for a unicast), and its uid
  // when the socket passes credentials (has_uid false otherwise).
  uint32_t sender_port;
  uint32_t sender_groups;
  bool has_uid;
  uid_t sender_uid;
};

// Into a caller's message header, which names its own buffers.
__attribute__((visibility("hidden"))) recv_result recv_into(int fd, struct msghdr &msg, bool wait);

// Several queued datagrams in one system call, into buffers owned by the
// caller (kept for the whole run: no allocation per read).
struct recv_batch {
  static constexpr unsigned kSlots = 32;
  struct mmsghdr hdrs[kSlots];
  struct iovec iovs[kSlots];
  struct sockaddr_storage names[kSlots];
  // Room for the sender's credentials (SO_PASSCRED) of each datagram.
  alignas(struct cmsghdr) uint8_t controls[kSlots][CMSG_SPACE(sizeof(struct ucred))];
  alignas(8) uint8_t bufs[kSlots][KALVOR_NL_MSG_MAX_LEN];
};

// Reads what is queued, up to kSlots datagrams, without waiting; fills one
// result per datagram read (ok, bad_name or truncated, with its sender), or a single result
// when nothing was read (empty, failed or overrun). Returns the number of
// results, at least 1; datagram i is in batch.bufs[i].
__attribute__((visibility("hidden"))) unsigned recv_queued(int fd, recv_batch &batch, recv_result *results);

// Counts an overrun of fd's receive buffer; false when the kernel does not
// tell how many datagrams the socket dropped (then drops is 0).
__attribute__((visibility("hidden"))) bool count_overrun(int fd, uint32_t &overruns, uint32_t &drops);

}  // namespace kalvor

// The log lines of one receive, under the calling function's name.
#define KALVOR_NL_LOG_RECV(fd, result)                                                                                 \
  do {                                                                                                                 \
    const kalvor::recv_result &res_ = (result);                                                                        \
    switch (res_.status) {                                                                                             \
      case kalvor::recv_status::ok:                                                                                    \
        kalvor_log(KALVOR_LOG_MEDIUM, "Received nl msg, recvmsg returned %d\n", static_cast<int>(res_.len));           \
        break;                                                                                                         \
      case kalvor::recv_status::empty: break;                                                                          \
      case kalvor::recv_status::failed:                                                                                \
      case kalvor::recv_status::overrun:                                                                               \
        kalvor_log_sys_errnum("Received nl_msg, recvmsg failed:", res_.err);                                           \
        if (res_.status == kalvor::recv_status::overrun) {                                                             \
          uint32_t overruns_ = 0;                                                                                      \
          uint32_t drops_ = 0;                                                                                         \
          if (kalvor::count_overrun((fd), overruns_, drops_)) {                                                        \
            kalvor_log(KALVOR_LOG_ERROR,                                                                               \
                       "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost (%u dropped on this " \
                       "socket)\n",                                                                                    \
                       (fd), overruns_, drops_);                                                                       \
          } else {                                                                                                     \
            kalvor_log(KALVOR_LOG_ERROR, "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost\n", \
                       (fd), overruns_);                                                                               \
          }                                                                                                            \
        }                                                                                                              \
        break;                                                                                                         \
      case kalvor::recv_status::bad_name:                                                                              \
        kalvor_log(KALVOR_LOG_ERROR, "rcvd msg with namelen != sizeof sockaddr_nl\n");                                 \
        break;                                                                                                         \
      case kalvor::recv_status::truncated: kalvor_log(KALVOR_LOG_ERROR, "Rcvd msg truncated!\n"); break;               \
    }                                                                                                                  \
  } while (0)

#endif  // KALVOR_TRANSPORT_H
