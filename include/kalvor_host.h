/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Host build only: the settings of the platform stand-in that libkalvor.so
 * carries inside itself on an ordinary Linux host, where no Android log,
 * diagnostic service, properties or wake locks exist. A device build has none
 * of these calls: there the platform's own libraries and settings apply.
 */
#ifndef KALVOR_HOST_H
#define KALVOR_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "kalvor_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receives one Android-log line of the library: its priority (the numbers of
 * <android/log.h>: 3 debug, 4 info, 5 warn, 6 error), its tag and its text
 * exactly as the library formatted it (a text may end in a newline). Called
 * on the thread that logs, from any thread of the process.
 */
typedef void (*kalvor_host_log_sink)(void *context, int priority, const char *tag, const char *text);

/*
 * kalvor_host_set_log_sink - where the library's Android-log lines go
 * @sink: the receiver, or NULL for the default (one line per message on
 *        standard error, "MM-DD HH:MM:SS.mmm PID TID L TAG: text")
 * @context: handed to every call of sink
 *
 * Lines that are being delivered while it runs reach the sink in place
 * before. Returns nothing; it never fails.
 */
KALVOR_API void kalvor_host_set_log_sink(kalvor_host_log_sink sink, void *context);

/*
 * kalvor_host_set_log_sinks - which platform sinks take the library's messages
 * @sinks: KALVOR_LOG_SINK_DIAG and KALVOR_LOG_SINK_ANDROID bits (kalvor_log.h);
 *         0 for neither. The environment's KALVOR_LOG_MASK sets it at start.
 *
 * Returns nothing; it never fails. kalvor_log_sinks() reads the setting.
 */
KALVOR_API void kalvor_host_set_log_sinks(uint32_t sinks);

/*
 * kalvor_host_held_wake_locks - the wake locks this process holds
 * @buf: receives their names, blank-separated and NUL-terminated (cut to len)
 * @len: size of buf; 0 with buf NULL only counts them
 *
 * Returns the number of locks, or -1 when the kernel keeps them
 * (/sys/power/wake_lock, which then lists them).
 */
KALVOR_API int kalvor_host_held_wake_locks(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_HOST_H */
