/* SPDX-License-Identifier: Apache-2.0 */
/* Command channel: one request and its reply over the daemon's UNIX-domain command socket. */
#ifndef KALVOR_UNIX_H
#define KALVOR_UNIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

#define KALVOR_UNIX_RSP_MAX_LEN 2048

/*
 * Connects to the daemon's command socket, sends the msglen bytes of msg in
 * one piece, waits up to timeout_ms for the answer (negative: no limit; 0:
 * no wait) and reads it once into *rsp_buf; the time-out is one monotonic
 * deadline for connect and the wait together, and a signal neither ends nor
 * extends it. The buffer is one of at least
 * KALVOR_UNIX_RSP_MAX_LEN bytes that the caller provides; *rsp_len receives
 * its length and stays as it was (set it to 0 first) when no answer came.
 * Returns 0 once the request was sent, whatever became of the answer, and
 * -1 when it was not (bad arguments, socket, connect or send failure; a
 * connect that found no room in the daemon's queue by the deadline fails
 * with EAGAIN). Any thread; each call uses a connection of its own.
 */
KALVOR_API int kalvor_unix_ipc_send_msg(const void *msg, int msglen, char **rsp_buf, uint32_t *rsp_len, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_UNIX_H */
