/* Client interface: registration for daemon events, pings and user commands. */
#ifndef KALVOR_CLIENT_H
#define KALVOR_CLIENT_H

#include <stdint.h>

#include "kalvor_netlink.h"

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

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
