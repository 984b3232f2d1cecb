/* Command channel: one request and its reply over the daemon's UNIX-domain command socket. */
#ifndef KALVOR_UNIX_H
#define KALVOR_UNIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

#define KALVOR_UNIX_RSP_MAX_LEN 2048

KALVOR_API int kalvor_unix_ipc_send_msg(const void *msg, int msglen, char **rsp_buf, uint32_t *rsp_len,
                                        int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_UNIX_H */
