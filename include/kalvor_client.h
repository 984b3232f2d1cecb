/* SPDX-License-Identifier: Apache-2.0 */
/* Client interface: registration for daemon events, pings and user commands. */
#ifndef KALVOR_CLIENT_H
#define KALVOR_CLIENT_H

#include <stdint.h>

#include "kalvor_netlink.h"

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

/*
 * Called on the library's listener thread for every daemon event, with the
 * event identifier, the decoded record (valid only during the call; read a
 * field only when its param_mask bit is set) and the registration's data.
 * Callbacks run one after the other with the client mutex held: a callback
 * must return soon and must not call register, release or thread_wait.
 *
 * Threads, forks, signals and clocks (docs/threading.md has the whole story):
 * - Callbacks run on the library's listener thread with the client lock held;
 *   register, release and wait are refused there (-1).
 * - Registry calls and the listener are served in arrival order: a registry
 *   call waits for at most one notification pass, however fast events
 *   arrive, and an event for at most the registry calls that asked before
 *   it, however many keep coming. No wait depends on the wall clock.
 * - Every call holds pthread_cancel off for its span (glibc): a cancel is
 *   acted on at the thread's next cancellation point after the return, and
 *   no lock of the library is left held.
 * - The library is linked with -z nodelete: dlclose never unmaps it, since
 *   its listener thread may still run (docs/threading.md, "Unloading").
 * - fork() is safe at any time, also inside a callback: the library's locks
 *   are taken around it. The parent keeps its registrations; the child starts
 *   with none, and its own registration opens its own socket and thread. The
 *   one exception: a host thread that holds logging_mutex itself must not
 *   fork meanwhile, since the prepare step waits for that mutex.
 * - The ping and user-command time-outs are one deadline per call on the
 *   monotonic clock, connect included; signals neither end nor extend it.
 * - Events are delivered only when their sender is root, this process's uid
 *   or the daemon's (the owner of its command socket), on every path, the
 *   multicast groups included (docs/event-channel.md).
 */
typedef void (*kalvor_client_cb)(uint32_t event, const kalvor_nl_event_info *info, void *data);

/*
 * Registers cb with data for the daemon's events (up to five registrations
 * per process) and stores the registration's handle in *hdl. The first
 * registration (and the first after a release) finds a path for the events,
 * opens it and starts the listener thread: the generic event group where the
 * kernel grants it, else the NETLINK_USERSOCK group (with CAP_NET_ADMIN),
 * else the daemon's event socket (KALVOR_EVENT_PATH forces one of them).
 * Returns 0, or -1 (*hdl untouched) when cb or hdl is null, when called from
 * a callback, every slot is taken, no path works, or the process is short
 * of a thread or a descriptor (pthread_create or eventfd failed: EAGAIN,
 * ENOMEM, EMFILE, ENFILE); each is logged with what is missing and its
 * error number, nothing is left open, the slot is free again, and a later
 * registration may succeed. Also -1 when the client's mutex cannot be set up
 * ("Failed to initialize mutex") or locked ("Failed to lock mutex"; the slot
 * stays as it was, or stays taken when the lock failed while the thread of
 * an earlier run was joined), and -1 with the registration made (*hdl
 * untouched) when the final unlock fails. Fatal stop (the process ends with
 * exit status 255): "kalvor_client_start_listener: pthread_join failed\n"
 * when the thread of an earlier run cannot be joined, or the client's mutex
 * cannot be taken again after that join; "Error on kalvor_nl_init\n" when the
 * new socket cannot be added to the listener's table. Any thread but the
 * listener's may call it.
 */
KALVOR_API int kalvor_client_register(kalvor_client_cb cb, void *data, uint32_t *hdl);
/*
 * Ends the registration hdl; no callback of it runs after the return.
 * Releasing stops the listener for every registration
 * (kalvor_client_thread_wait then joins it). Returns 0 (also for a handle of
 * the right form whose slot is free), or -1 for a handle that is not of the
 * form register gives (0xBEEF0000 | slot, slot below 5), a call from a
 * callback, or a client mutex that cannot be set up or locked (nothing
 * changed); -1 with the registration ended when the final unlock fails.
 * Fatal stop: "kalvor_client_stop_listener: Error on kalvor_nl_init\n" when
 * the listener's socket cannot be closed. Any thread but the listener's.
 */
KALVOR_API int kalvor_client_release(uint32_t hdl);
/*
 * Joins the listener thread that a release stopped, without holding the
 * client mutex (a thread that another call is joining meanwhile is waited
 * for instead). Returns 0 once the thread has ended; -1 for a call from a
 * callback, or a client mutex that cannot be set up or locked; -1 with the
 * thread joined when the final unlock fails. Fatal stop (exit status 255),
 * with "kalvor_client_thread_wait: pthread_join failed\n": no thread left to
 * join (none started, or joined already by an earlier wait or by a
 * registration that restarted the listener), pthread_join fails, or the
 * client's mutex cannot be taken again after the join. Any thread but the
 * listener's.
 */
KALVOR_API int kalvor_client_thread_wait(void);
/*
 * The path the running listener receives the daemon's events on
 * (KALVOR_EVENT_PATH_GENERIC, _USERSOCK or _SOCKET), or KALVOR_EVENT_PATH_NONE
 * while no listener runs. Any thread, a callback included.
 */
KALVOR_API int kalvor_client_event_path(void);
/*
 * What the listener has seen since this process loaded the library (counters
 * run across listener restarts; a forked child starts from zero). The record
 * opens with its own size, so it can grow: set size to sizeof the record the
 * caller was built with; the library fills the first min(size, its own size)
 * bytes, never more, and writes back how many it filled. A field the caller's
 * size does not reach is left alone. Each field is read on its own: the
 * record is no snapshot of one instant. docs/health.md says what to do about
 * each counter.
 */
typedef struct kalvor_client_health {
  uint32_t size;             /* in: the caller's sizeof; out: the bytes filled */
  int32_t event_path;        /* KALVOR_EVENT_PATH_* of the running listener; _NONE while none runs */
  uint32_t listener_running; /* 1 while a listener runs, else 0 */
  uint32_t generic_group;    /* KALVOR_GENERIC_GROUP_*: what the last listener start found */
  uint64_t events_delivered; /* events handed to the callbacks */
  uint64_t events_lost;      /* datagrams lost to overruns (see lost_counted) */
  uint64_t overruns;         /* overruns seen: receive buffer (ENOBUFS) or the daemon's NLMSG_OVERRUN */
  uint64_t forged;           /* datagrams dropped because the daemon did not send them */
  uint64_t undecodable;      /* datagrams or messages that could not be decoded (truncated, too long, malformed) */
  int64_t last_event_ns;     /* CLOCK_MONOTONIC time of the last event delivered, to a scheduler tick; 0: none */
  uint32_t lost_counted;     /* 1 when every loss so far was counted datagram by datagram (the kernel's or
                                the daemon's count), 0 when some overrun counted as one (the kernel did not tell) */
  uint32_t reserved;         /* 0 */
} kalvor_client_health;

/* kalvor_client_health.generic_group */
#define KALVOR_GENERIC_GROUP_UNTRIED 0     /* no listener start tried the generic group (another path was forced) */
#define KALVOR_GENERIC_GROUP_GRANTED 1     /* the kernel let the listener join it */
#define KALVOR_GENERIC_GROUP_REFUSED 2     /* the kernel took the bind but refused the group */
#define KALVOR_GENERIC_GROUP_UNAVAILABLE 3 /* no NETLINK_GENERIC socket could be opened or bound */

/*
 * Fills *health (see kalvor_client_health) and returns 0; -1 with errno
 * EINVAL when health is null or health->size is smaller than the size field
 * itself (4). Takes no lock and makes no system call: any thread, a callback
 * included, at any rate.
 */
KALVOR_API int kalvor_client_get_health(kalvor_client_health *health);

/*
 * Called on the listener thread, in place of the events it missed, with the
 * number of datagrams lost since the previous call (at least 1) and the
 * registration's data. Where the kernel tells its drop count (SO_MEMINFO) or
 * the daemon its own (the event socket), lost is that count, never lower than
 * what was dropped; otherwise one per overrun. It runs under the same rules
 * as an event callback: every event that came before the loss has been
 * delivered, and the next event comes after it returns.
 */
typedef void (*kalvor_client_lost_cb)(uint64_t lost, void *data);

/*
 * Asks for one call of lost_cb after events were lost to an overrun, for the
 * registration hdl (null stops the calls); the event callback itself never
 * sees a loss, nor an event identifier the daemon did not send. A client that
 * gets the call should resynchronise: ask the daemon with a user command, or
 * drop what it holds. Losses before the call are not reported to it. Returns
 * 0, or -1 for a handle that names no registration, a call from a callback,
 * or a client mutex that cannot be set up or locked (nothing changed); -1
 * with lost_cb set when the final unlock fails. No fatal stop. Any thread but
 * the listener's; it waits, as a release does, for at most one notification
 * pass.
 */
KALVOR_API int kalvor_client_set_lost_cb(uint32_t hdl, kalvor_client_lost_cb lost_cb);

/*
 * Sends the daemon a ping (event 13) on its command socket and waits up to
 * timeout_ms for the answer (negative: no limit; 0: no wait), connect
 * included: a daemon whose queue of connections is full holds the call for
 * the time-out at most, and signals neither end nor extend it. Returns 0
 * when the daemon answered with event 14, -1 otherwise (no daemon, no room
 * for the connection in time, no or another answer, a failed system call or
 * allocation). No fatal stop. Any thread; no registration needed.
 */
KALVOR_API int kalvor_client_send_ping_msg(int32_t timeout_ms);
/*
 * Sends the daemon user command cmd (event 15) with a copy of *cmd_data and
 * waits up to timeout_ms (as for the ping) for its reply, which is decoded
 * into *reply. Returns 0 when an answer was received and decoded, -1
 * otherwise (cmd_data or reply null, and the failures of the ping). No fatal
 * stop. The answer's event is not checked: a caller that wants the
 * daemon's reply tests reply->event == KALVOR_EVENT_USER_CMD and reads the
 * fields its param_mask marks. Any thread; no registration needed.
 */
KALVOR_API int kalvor_client_send_user_cmd(uint32_t cmd, const kalvor_cmd_data *cmd_data, kalvor_nl_event_info *reply,
                                           int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_CLIENT_H */
