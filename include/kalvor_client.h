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
 *   with none, and its own registration opens its own socket and thread.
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
 * registration may succeed. Any thread but the listener's may call it.
 */
KALVOR_API int kalvor_client_register(kalvor_client_cb cb, void *data, uint32_t *hdl);
/*
 * Ends the registration hdl; no callback of it runs after the return.
 * Releasing stops the listener (kalvor_client_thread_wait then joins it).
 * Returns 0, or -1 for a handle that names no registration or a call from a
 * callback. Any thread but the listener's.
 */
KALVOR_API int kalvor_client_release(uint32_t hdl);
/*
 * Joins the listener thread that a release stopped, without holding the
 * client mutex; returns 0 once it has ended, or -1 for a call from a
 * callback or a failed lock. With no thread left to join (none started, or
 * joined already) it takes the fatal stop. Any thread but the listener's.
 */
KALVOR_API int kalvor_client_thread_wait(void);
/*
 * The path the running listener receives the daemon's events on
 * (KALVOR_EVENT_PATH_GENERIC, _USERSOCK or _SOCKET), or KALVOR_EVENT_PATH_NONE
 * while no listener runs. Any thread, a callback included.
 */
KALVOR_API int kalvor_client_event_path(void);
/*
 * Sends the daemon a ping (event 13) on its command socket and waits up to
 * timeout_ms for the answer (negative: no limit; 0: no wait), connect
 * included: a daemon whose queue of connections is full holds the call for
 * the time-out at most, and signals neither end nor extend it. Returns 0
 * when the daemon answered with event 14, -1 otherwise (no daemon, no room
 * for the connection in time, no or another answer, a failed system call).
 * Any thread; no registration needed.
 */
KALVOR_API int kalvor_client_send_ping_msg(int32_t timeout_ms);
/*
 * Sends the daemon user command cmd (event 15) with a copy of *cmd_data and
 * waits up to timeout_ms (as for the ping) for its reply, which is decoded
 * into *reply. Returns 0 when an answer was received and decoded, -1
 * otherwise. The answer's event is not checked: a caller that wants the
 * daemon's reply tests reply->event == KALVOR_EVENT_USER_CMD and reads the
 * fields its param_mask marks. Any thread; no registration needed.
 */
KALVOR_API int kalvor_client_send_user_cmd(uint32_t cmd, const kalvor_cmd_data *cmd_data, kalvor_nl_event_info *reply,
                                           int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_CLIENT_H */
