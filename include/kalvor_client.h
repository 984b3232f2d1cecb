/* Client interface: registration for daemon events, pings and user commands. */
#ifndef KALVOR_CLIENT_H
#define KALVOR_CLIENT_H

#include <stdint.h>

#include "kalvor_netlink.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KALVOR_API
#define KALVOR_API __attribute__((visibility("default")))
#endif

/*
 * Threads, forks, signals and clocks (docs/threading.md has the whole story):
 * - Callbacks run on the library's listener thread with the client lock held;
 *   register, release and wait are refused there (-1).
 * - Registry calls are served in arrival order and wait for at most one
 *   notification pass, however fast events arrive. No wait depends on the
 *   wall clock.
 * - fork() is safe at any time, also inside a callback: the library's locks
 *   are taken around it. The parent keeps its registrations; the child starts
 *   with none, and its own registration opens its own socket and thread.
 * - The ping and user-command time-outs are measured once per call on the
 *   monotonic clock; signals that interrupt the wait do not extend them.
 * - Events are delivered only when the kernel delivered them through the
 *   event group, or when root or this process's uid unicast them.
 */
typedef void (*kalvor_client_cb)(uint32_t event, const kalvor_nl_event_info *info, void *data);

KALVOR_API int kalvor_client_register(kalvor_client_cb cb, void *data, uint32_t *hdl);
KALVOR_API int kalvor_client_release(uint32_t hdl);
KALVOR_API int kalvor_client_thread_wait(void);
KALVOR_API int kalvor_client_send_ping_msg(int32_t timeout_ms);
KALVOR_API int kalvor_client_send_user_cmd(uint32_t cmd, const kalvor_cmd_data *cmd_data, kalvor_nl_event_info *reply,
                                           int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_CLIENT_H */
