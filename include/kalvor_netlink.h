/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The netlink module of libkalvor: the event record and its codec, the
 * netlink transport (sockets, message buffers, send and receive, the socket
 * listener thread) and the decoders of received datagrams.
 */
#ifndef KALVOR_NETLINK_H
#define KALVOR_NETLINK_H

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

/* ---- Event record ------------------------------------------------------ */

/* Event identifiers; 1 to 12 are the daemon's network events. */
#define KALVOR_EVENT_PING 13
#define KALVOR_EVENT_PING_RESP 14
#define KALVOR_EVENT_USER_CMD 15
#define KALVOR_EVENT_MAX 16

/* param_mask bits of kalvor_nl_event_info. */
#define KALVOR_EVT_PARAM_LINK 0x0001u
#define KALVOR_EVT_PARAM_FLOW_INFO 0x0002u
#define KALVOR_EVT_PARAM_ADDR_INFO 0x0004u
#define KALVOR_EVT_PARAM_GTWY_INFO 0x0008u
#define KALVOR_EVT_PARAM_DNSP_ADDR 0x0010u
#define KALVOR_EVT_PARAM_DNSS_ADDR 0x0020u
#define KALVOR_EVT_PARAM_DEV_NAME 0x0040u
#define KALVOR_EVT_PARAM_USER_CMD 0x0080u
#define KALVOR_EVT_PARAM_CMD_DATA 0x0100u
#define KALVOR_EVT_PARAM_MTU 0x0200u
#define KALVOR_EVT_PARAM_ADDR_MASK 0x1000u
#define KALVOR_EVT_PARAM_ADDR_CACHE 0x2000u

#define KALVOR_DEV_NAME_LEN 16

typedef struct {
  uint32_t flow_id;
  uint8_t flow_type;
  uint8_t reserved[3];
} kalvor_flow_info;

/* The layout of the kernel's ifa_cacheinfo. A cstamp of 0 means absent. */
typedef struct {
  uint32_t prefered;
  uint32_t valid;
  uint32_t cstamp;
  uint32_t tstamp;
} kalvor_addr_cache_info;

/*
 * Address fields hold the family (2 or 10) in their first two bytes and the
 * raw address in network order from byte 2 on; the rest is zero.
 */
typedef struct {
  uint8_t reserved[8];
  struct sockaddr_storage addr;
  uint32_t mask; /* IPv4: dotted netmask bytes in network order; else a prefix length */
  uint8_t reserved2[4];
  kalvor_addr_cache_info cache_info;
} kalvor_evt_addr_info;

typedef struct {
  struct sockaddr_storage addr;
  uint32_t mask;
  uint8_t reserved[4];
} kalvor_gtwy_info;

typedef struct {
  uint32_t pid;
  uint32_t txn_id;
  uint32_t txn_status;
  uint32_t cmd_id;
  uint32_t cmd_arg;
} kalvor_cmd_data;

typedef struct {
  uint32_t param_mask;
  uint32_t event;
  uint32_t link;
  kalvor_flow_info flow_info;
  kalvor_evt_addr_info addr_info;
  kalvor_gtwy_info gtwy_info;
  struct sockaddr_storage dnsp_addr;
  struct sockaddr_storage dnss_addr;
  char dev_name[KALVOR_DEV_NAME_LEN]; /* no terminator when all 16 are used */
  uint32_t mtu;
  uint32_t user_cmd;
  kalvor_cmd_data cmd_data;
} kalvor_nl_event_info;

/* ---- Event message codec ----------------------------------------------- */

/* Netlink message type of the daemon's event message, and its multicast group mask. */
#define KALVOR_NL_EVENT 1
#define KALVOR_NL_EVENT_GROUPS 0x40000000u

typedef struct {
  uint16_t length; /* header plus payload */
  uint16_t type;
} kalvor_nl_attr_hdr;

#define KALVOR_NL_ATTR_BASE 0x1000
#define KALVOR_NL_ATTR_EVENT 0x1000
#define KALVOR_NL_ATTR_LINK 0x1001
#define KALVOR_NL_ATTR_FLOW_INFO 0x1002
#define KALVOR_NL_ATTR_ADDR_INFO 0x1003
#define KALVOR_NL_ATTR_GTWY_INFO 0x1004
#define KALVOR_NL_ATTR_DNSP_ADDR 0x1005
#define KALVOR_NL_ATTR_DNSS_ADDR 0x1006
#define KALVOR_NL_ATTR_DEV_NAME 0x1007
#define KALVOR_NL_ATTR_USER_CMD 0x1008
#define KALVOR_NL_ATTR_CMD_DATA 0x1009
#define KALVOR_NL_ATTR_MTU 0x100A

/* Length of the largest event message, with every optional attribute. */
#define KALVOR_NL_EVENT_MAX_LEN 656

/* Builds the attribute block of event_info in a malloc'd buffer that the caller frees. 0 or -1 (a null
 * argument, an event outside 1 to 16, no memory). Any thread: it keeps no state. */
KALVOR_API int kalvor_nl_encode_kalvor_event(const kalvor_nl_event_info *event_info, char **buf, uint32_t *buf_len);
/* Fills event_info from an attribute block of len bytes; clears param_mask only, so fields whose bit stays
 * clear keep what they held. Unknown, short or cut-off attributes are skipped. Always 0. Any thread. */
KALVOR_API int kalvor_nl_decode_kalvor_event(const void *buf, uint32_t len, kalvor_nl_event_info *event_info);

/* ---- Netlink sockets and message buffers ------------------------------- */

#define KALVOR_NL_MSG_MAX_LEN 2048

KALVOR_API extern uint32_t nl_seqno;

typedef struct {
  int fd;
  struct sockaddr_nl local_addr;
  struct sockaddr_nl peer_addr;
} kalvor_nl_sk_info;

/* A msghdr that owns its sockaddr_nl, one iovec and the data buffer behind it. */
typedef struct msghdr kalvor_nl_msg_buf;

/* Opens a raw netlink socket of protocol, bound to this process and joined to the multicast groups mask,
 * into *sk. 0, or -1 with errno set (EPERM without the right to join a group) and nothing left open
 * (sk->fd is -1). Some kernels take the bind
 * but join no group that no kernel family owns: then the call logs the refused groups with the kernel's
 * answer and still returns 0, since the socket sends and takes unicasts; sk->local_addr keeps the mask asked
 * for, and getsockname tells what was joined. Any thread. */
KALVOR_API int kalvor_nl_open_sock(kalvor_nl_sk_info *sk, uint32_t protocol, uint32_t groups);
/* A message buffer with a data buffer of size bytes (at most KALVOR_NL_MSG_MAX_LEN), or null. The caller
 * gives it back with kalvor_nl_release_msg. Any thread. */
KALVOR_API kalvor_nl_msg_buf *kalvor_nl_alloc_msg(uint32_t size);
/* Releases msg and all it owns; null is allowed. Any thread. */
KALVOR_API void kalvor_nl_release_msg(kalvor_nl_msg_buf *msg);
/* Wraps len bytes of payload (copied; may be null when len is 0) in a KALVOR_NL_EVENT netlink header with the
 * next nl_seqno and sends it to dst_port, or to the event group when dst_port is 0. A multicast on a
 * NETLINK_GENERIC socket also goes to the NETLINK_USERSOCK group of the same mask, and to the clients of
 * this process's event server when one runs (kalvor_nl_event_server_start); their failures are logged, not
 * returned. 0 when the kernel took it on fd, -1 otherwise. Any thread. */
KALVOR_API int kalvor_nl_send_msg(int fd, uint32_t dst_port, const void *payload, uint16_t len);
/* Receives one datagram from fd into a new buffer: *msg and *len receive it (the data is the first I/O
 * vector's) and the caller releases it. -1, with *msg null and *len 0, on failure, a datagram over
 * KALVOR_NL_MSG_MAX_LEN bytes included. Any thread; it blocks unless fd is non-blocking. */
KALVOR_API int kalvor_nl_recv_msg(int fd, kalvor_nl_msg_buf **msg, uint32_t *len);

/* ---- Event channel paths ---------------------------------------------- */

/*
 * The ways a client may receive the daemon's events; the daemon sends on all
 * of them, a client listens on one (docs/event-channel.md):
 * - GENERIC: the NETLINK_GENERIC multicast group KALVOR_NL_EVENT_GROUPS;
 * - USERSOCK: the NETLINK_USERSOCK multicast group of the same mask, for
 *   kernels that refuse the generic one (receiving needs CAP_NET_ADMIN);
 * - SOCKET: a connection to the daemon's UNIX event socket
 *   (KALVOR_EVENT_SOCKET_PATH), served by kalvor_nl_event_server_start; it
 *   needs no capability.
 */
#define KALVOR_EVENT_PATH_NONE 0
#define KALVOR_EVENT_PATH_GENERIC 1
#define KALVOR_EVENT_PATH_USERSOCK 2
#define KALVOR_EVENT_PATH_SOCKET 3

/* "generic", "usersock", "socket" or "none" for a path above; null for any other value. Any thread. */
KALVOR_API const char *kalvor_nl_event_path_name(int path);

/*
 * The daemon's side of the SOCKET path. Listens on KALVOR_EVENT_SOCKET_PATH
 * (or on the socket that Android's init passes, by its descriptor number, in
 * the environment variable ANDROID_SOCKET_kalvor_event_socket) and serves it
 * on a thread of its own: from then on every kalvor_nl_send_msg to port 0 of
 * this process also goes, as the same netlink message, to each connected
 * client. A slow client never holds the sender up: what does not fit its
 * connection is dropped for it alone, and it is told how many messages it
 * lost (an NLMSG_OVERRUN message). A stale socket file of this user at the
 * path is replaced; a live listener of someone else there, or any other
 * file, is left alone. Returns 0 once it listens (also when it already did),
 * -1 otherwise (logged: socket, bind, listen or thread failure, or the path
 * held by someone else). Any thread; a forked child does not inherit the
 * server and may start its own.
 */
KALVOR_API int kalvor_nl_event_server_start(void);
/* Stops the server: its thread ends, every connection is closed, and so is the listening socket, whose path is
 * removed while it still names that socket. A socket from init stays open as init made it, for a later start,
 * since its number in the environment could name any descriptor once closed. 0, or -1 when no server ran. Any
 * thread. */
KALVOR_API int kalvor_nl_event_server_stop(void);

/* ---- Socket listener --------------------------------------------------- */

/* Called on the listener thread when fd is readable; returns 0, or -1 on a failure it has logged. */
typedef int (*kalvor_socklthrd_read_cb)(int fd);

typedef struct {
  int fd;
  kalvor_socklthrd_read_cb read_cb;
} kalvor_socklthrd_fd_entry;

/*
 * A listener record: init (or kalvor_nl_listener_init), addfd per descriptor,
 * start, later kalvor_nl_listener_teardown and a pthread_join on thread. Set a
 * record up again only after that join. Beside the table the thread waits on
 * a close-on-exec eventfd that teardown signals, so it ends at once; the
 * descriptor is not in the table, read_set or max_fd, and it is closed by
 * whichever of the thread and teardown lets go of it last. A teardown that
 * comes while the thread is serving its table waits for the end of that pass
 * and then closes the socket, so that no callback reads a closed (or reused)
 * descriptor and the socket is closed when teardown returns; only a teardown
 * called by a callback on the listener thread leaves the close to the end of
 * its own pass. After the join everything is closed. The thread waits with
 * poll on the table's descriptors, which may have any number; read_set holds
 * those below FD_SETSIZE, for callers that look at it.
 */
typedef struct {
  pthread_t thread;
  kalvor_socklthrd_fd_entry *fd_table;
  uint32_t fd_count;
  uint32_t fd_capacity;
  int max_fd;
  fd_set read_set;
  bool running;        /* accessed atomically inside the library */
  int wake_fd;         /* the listener's wake-up eventfd; -1 when none */
  uint32_t wake_holds; /* library-private: holders keeping wake_fd open */
  uint32_t pass_state; /* library-private: whether the thread is serving the table */
  int deferred_fd;     /* library-private: the socket the thread closes after its pass */
} kalvor_socklthrd_info;

/* Empties info and gives it table of capacity entries, which stays the caller's. 0, or -1 for a null record
 * or table. The record's owner calls the three setup steps from one thread, before start. */
KALVOR_API int kalvor_nl_socklthrd_init(kalvor_socklthrd_info *info, kalvor_socklthrd_fd_entry *table,
                                        uint32_t capacity);
/* Adds fd with its read callback. 0, or -1 for a null record, no table, a full table, or a negative fd. */
KALVOR_API int kalvor_nl_socklthrd_addfd(kalvor_socklthrd_info *info, int fd, kalvor_socklthrd_read_cb cb);
/* Starts the listener thread (its identifier in info->thread). 0 once it exists, or -1 for a null record, no
 * table, no descriptor; -1 with errno EBUSY while a thread of this record still holds its wake-up descriptor;
 * -1 with eventfd's errno when there is no descriptor for the wake-up eventfd, or pthread_create's error number
 * in errno when the thread cannot be created (both logged; nothing is left open). The thread itself makes the
 * fatal stop "kalvor_nl_socklthrd_main: select failed!" when poll fails other than by a signal or a shortage
 * of kernel memory (ENOMEM: logged at most once a second, waited again after 10 ms), or a descriptor of the
 * table is found closed, while the listener is meant to run, and "kalvor_nl_socklthrd_main: no memory
 * for the descriptors to wait on!" when a table of more than 8 descriptors gets no memory. */
KALVOR_API int kalvor_nl_socklthrd_start(kalvor_socklthrd_info *info);
/* The three steps above for one netlink socket: opens it (protocol, groups) into *sk and serves it with cb.
 * 0 when the thread runs; -1 for a null record or table, or when kalvor_nl_open_sock fails (nothing left
 * open, sk->fd -1); -1 with the socket left open in *sk when it cannot be added or the thread cannot be started
 * (the caller closes it). The record's owner's thread. */
KALVOR_API int kalvor_nl_listener_init(kalvor_socklthrd_info *info, kalvor_socklthrd_fd_entry *table, uint32_t capacity,
                                       kalvor_nl_sk_info *sk, uint32_t protocol, uint32_t groups,
                                       kalvor_socklthrd_read_cb cb);
/* Tells the listener to stop and closes sk's socket; does not join the thread (the owner does). 0 when the
 * socket was closed (from a callback on the listener thread: handed over, closed at the end of its pass); -1
 * with close's errno when close failed, or with EBADF when an earlier teardown closed it already. A null info
 * or sk fails the assertion (abort). Any thread, a callback on the listener thread included. */
KALVOR_API int kalvor_nl_listener_teardown(kalvor_socklthrd_info *info, kalvor_nl_sk_info *sk);

/* ---- Decoding of received datagrams ------------------------------------ */

/* param_mask bits of kalvor_nl_decoded_msg. */
#define KALVOR_NL_PARAM_EVENT 0x01u
#define KALVOR_NL_PARAM_LINK 0x02u
#define KALVOR_NL_PARAM_ADDR 0x04u
#define KALVOR_NL_PARAM_PREFIX 0x08u
#define KALVOR_NL_PARAM_XFRM 0x10u

/* param_mask bits of kalvor_nl_addr_info. */
#define KALVOR_ADDR_PARAM_ADDRESS 0x001u
#define KALVOR_ADDR_PARAM_LOCAL 0x002u
#define KALVOR_ADDR_PARAM_LABEL 0x004u
#define KALVOR_ADDR_PARAM_BROADCAST 0x008u
#define KALVOR_ADDR_PARAM_ANYCAST 0x010u
#define KALVOR_ADDR_PARAM_MULTICAST 0x020u
#define KALVOR_ADDR_PARAM_CACHE_INFO 0x080u
#define KALVOR_ADDR_PARAM_INET6_FLAGS 0x200u
/* proto_mask bit of kalvor_nl_addr_info. */
#define KALVOR_ADDR_PROTO_PARAM_CACHE_INFO 0x80u

#define KALVOR_ADDR_LABEL_LEN 16

typedef struct {
  struct ifaddrmsg hdr;
  uint32_t param_mask;
  char label[KALVOR_ADDR_LABEL_LEN]; /* always NUL-terminated */
  struct sockaddr_storage addr;
  struct sockaddr_storage local_addr;
  struct sockaddr_storage bcast_addr;
  struct sockaddr_storage acast_addr;
  struct sockaddr_storage mcast_addr;
  kalvor_addr_cache_info cache_info;
  uint32_t proto_mask;
  uint32_t inet6_flags;
  struct ifla_cacheinfo inet6_cache_info;
} kalvor_nl_addr_info;

/* Flag bits of kalvor_nl_prefix_data.flags. */
#define KALVOR_PFX_FLAG_AUTOCONF 0x40u
#define KALVOR_PFX_FLAG_ONLINK 0x80u

typedef struct {
  uint8_t type;
  uint8_t length;
  uint8_t prefix_len;
  uint8_t flags; /* KALVOR_PFX_FLAG_AUTOCONF, KALVOR_PFX_FLAG_ONLINK */
  uint8_t valid;
  uint8_t prefered;
  uint8_t reserved[2];
  uint8_t prefix[16];
} kalvor_nl_prefix_data;

typedef struct {
  struct prefixmsg pfx_hdr;
  kalvor_nl_prefix_data pfx_data;
  struct prefix_cacheinfo pfx_cache_info;
} kalvor_nl_prefix_info;

typedef struct {
  struct xfrm_aevent_id aevent_id;
  struct xfrm_replay_state replay_state;
} kalvor_nl_xfrm_info;

typedef struct {
  uint32_t type; /* netlink type of the last message decoded, 0 when none */
  uint32_t param_mask;
  kalvor_nl_event_info event_info;
  struct ifinfomsg link_info;
  kalvor_nl_addr_info addr_info;
  kalvor_nl_prefix_info prefix_info;
  kalvor_nl_xfrm_info xfrm_info;
} kalvor_nl_decoded_msg;

/* Zero-fills msg and decodes every netlink message of the len-byte datagram at buf (event, link, address,
 * prefix and IPsec replay messages; others are skipped); param_mask says which parts were filled. Always 0.
 * Any thread: it keeps no state. */
KALVOR_API int kalvor_nl_decode_nlmsg(const void *buf, uint32_t len, kalvor_nl_decoded_msg *msg);
/* Decodes one address message (RTM_NEWADDR or RTM_DELADDR, starting at its netlink header) of len bytes into
 * *addr_info; param_mask says which fields were found. Any thread. */
KALVOR_API void kalvor_nl_decode_rtm_addr(const void *msg, int32_t len, kalvor_nl_addr_info *addr_info);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_NETLINK_H */
