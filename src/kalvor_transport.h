// SPDX-License-Identifier: Apache-2.0
// The library's own receive path, shared by kalvor_nl_recv_msg and the
// client's receive routine: one datagram into a buffer the caller owns,
// without allocating and, when asked, without waiting. Nothing here logs;
// the callers log under their own names (log_recv).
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

// What opening a netlink socket came to, for callers that report it in
// their own words.
struct open_outcome {
  const char *failed_call;  // "socket" or "bind" when the socket could not be opened, else null
  int err;                  // errno of that call
  uint32_t granted;         // the groups the kernel joined the socket to
  uint32_t refused_group;   // the first group number it would not join (1 to 32), 0 when none
  int join_err;             // errno of NETLINK_ADD_MEMBERSHIP for that group
};

// kalvor_nl_open_sock without its log lines. 0 when the socket is bound and
// joined to every group asked for; 1 when it is bound but the kernel joined
// fewer groups (some kernels take the bind and quietly drop a group that no
// kernel family owns); -1 when socket or bind failed, with nothing left open
// (sk.fd is -1). out says which.
__attribute__((visibility("hidden"))) int open_netlink(kalvor_nl_sk_info &sk, uint32_t protocol, uint32_t groups,
                                                       open_outcome &out);

// Raises fd's receive buffer for bursts; false, with errno set, when neither
// SO_RCVBUFFORCE nor SO_RCVBUF took.
__attribute__((visibility("hidden"))) bool grow_rcvbuf(int fd);

// Sends msg, a multicast to the event group that was just sent on fd, once
// more on the library's NETLINK_USERSOCK socket, when fd is a NETLINK_GENERIC
// socket; failures are logged (at most once a second), never returned.
__attribute__((visibility("hidden"))) void event_mirror_send(int fd, const struct msghdr &msg);

// Into a caller's message header, which names its own buffers.
__attribute__((visibility("hidden"))) recv_result recv_into(int fd, struct msghdr &msg, bool wait);

// Several queued datagrams in one system call, into buffers owned by the
// caller (kept for the whole run: no allocation per read). The headers are
// set up at the first read; later reads re-arm only the slots the kernel
// wrote, so a wake that reads one datagram touches one header.
struct recv_batch {
  static constexpr unsigned kSlots = 32;
  struct mmsghdr hdrs[kSlots];
  struct iovec iovs[kSlots];
  struct sockaddr_storage names[kSlots];
  // Room for the sender's credentials (SO_PASSCRED) of each datagram.
  alignas(struct cmsghdr) uint8_t controls[kSlots][CMSG_SPACE(sizeof(struct ucred))];
  alignas(8) uint8_t bufs[kSlots][KALVOR_NL_MSG_MAX_LEN];
  // False in a zero-filled batch: the first read sets every header up.
  bool armed;
};

// Reads what is queued, up to want datagrams (1 to kSlots), without
// waiting; fills one result per datagram read (ok, bad_name or truncated,
// with its sender), or a single result when nothing was read (empty, failed
// or overrun). Returns the number of results, at least 1; datagram i is in
// batch.bufs[i]. With want 1 the kernel stops after one datagram: it does
// not go on to a receive that finds the queue empty.
__attribute__((visibility("hidden"))) unsigned recv_queued(int fd, recv_batch &batch, recv_result *results,
                                                           unsigned want);

// The number of datagrams the kernel dropped on fd since it was opened
// (SO_MEMINFO); false when it does not tell.
__attribute__((visibility("hidden"))) bool socket_drops(int fd, uint32_t &drops);

// Counts an overrun of fd's receive buffer; false when the kernel does not
// tell how many datagrams the socket dropped (then drops is 0).
__attribute__((visibility("hidden"))) bool count_overrun(int fd, uint32_t &overruns, uint32_t &drops);

// The log lines of one receive on fd, under func, the name of the call that
// read it: the lines stay those of the caller, without a macro at each call.
__attribute__((visibility("hidden"))) void log_recv(const char *func, int fd, const recv_result &result);

}  // namespace kalvor

#endif  // KALVOR_TRANSPORT_H
