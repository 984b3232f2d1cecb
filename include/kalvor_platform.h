/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform services that libkalvor calls: the Android log, the platform
 * utility library, the modem diagnostic service, system properties and wake
 * locks. On a device they come from the platform; on an ordinary Linux host
 * libkalvor_platform.so stands in for them. A program may define any of these
 * symbols itself; the dynamic linker then binds libkalvor to its definition.
 */
#ifndef KALVOR_PLATFORM_H
#define KALVOR_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALVOR_PLATFORM_API __attribute__((visibility("default")))

/* Android log priorities used by the library. */
#define ANDROID_LOG_DEBUG 3
#define ANDROID_LOG_INFO 4
#define ANDROID_LOG_WARN 5
#define ANDROID_LOG_ERROR 6

KALVOR_PLATFORM_API int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
KALVOR_PLATFORM_API int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Log routing of the platform utility library: bit 0 diagnostic service, bit 1 Android log. */
#define UTIL_LOG_MASK_DIAG 0x1u
#define UTIL_LOG_MASK_ANDROID 0x2u
KALVOR_PLATFORM_API extern uint32_t util_log_mask;

/* vsnprintf semantics. */
KALVOR_PLATFORM_API int util_format_log_msg(char *buf, int size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
KALVOR_PLATFORM_API void util_free(void *ptr);

/* One static descriptor per call site, in the layout the diagnostic service expects. */
typedef struct {
  uint16_t line;
  uint16_t subsys_id;
  uint32_t level_mask;
  const char *format;
  const char *file;
} diag_msg_descriptor;
KALVOR_PLATFORM_API void diag_msg_send(const diag_msg_descriptor *desc, const char *text);

#define PROPERTY_VALUE_MAX 92
/* Copies the value (or the default) into value and returns its length. */
KALVOR_PLATFORM_API int property_get(const char *key, char *value, const char *default_value);

#define PARTIAL_WAKE_LOCK 1
/* Both return a negative value on failure. */
KALVOR_PLATFORM_API int acquire_wake_lock(int lock, const char *id);
KALVOR_PLATFORM_API int release_wake_lock(const char *id);

/*
 * Host stand-in only: the wake locks this process holds, as a blank-separated
 * list. Returns the number of locks, or -1 when the kernel keeps them
 * (/sys/power/wake_lock), in which case that file lists them.
 */
KALVOR_PLATFORM_API int kalvor_platform_held_wake_locks(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_PLATFORM_H */
