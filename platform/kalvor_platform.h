/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform services that libkalvor calls: the Android log, the platform
 * utility library, the modem diagnostic service, system properties and wake
 * locks. Private to this tree: never installed. On a device the platform's
 * libraries define these names; on an ordinary Linux host the stand-in in
 * this folder does, linked into libkalvor.so where no other program sees it.
 * kalvor_log.h includes it inside the library (KALVOR_BUILDING_LIBRARY).
 */
#ifndef KALVOR_PLATFORM_H
#define KALVOR_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kalvor_log.h"

/* The platform's own log header where the build has one (a device tree, or
 * Debian's android-liblog-dev with -I/usr/include/android). */
#if defined(__has_include)
#if __has_include(<android/log.h>)
#include <android/log.h>
#define KALVOR_PLATFORM_HAS_ANDROID_LOG_H 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KALVOR_PLATFORM_HAS_ANDROID_LOG_H
/* Android log priorities used by the library, as <android/log.h> numbers them. */
#define ANDROID_LOG_DEBUG 3
#define ANDROID_LOG_INFO 4
#define ANDROID_LOG_WARN 5
#define ANDROID_LOG_ERROR 6

int __android_log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
#endif

/* Log routing of the platform utility library: bit 0 diagnostic service, bit 1 Android log. */
#define UTIL_LOG_MASK_DIAG KALVOR_LOG_SINK_DIAG
#define UTIL_LOG_MASK_ANDROID KALVOR_LOG_SINK_ANDROID
extern uint32_t util_log_mask;

/* vsnprintf semantics. */
int util_format_log_msg(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void util_free(void *ptr);

/* One static descriptor per call site, in the layout the diagnostic service
 * expects; kalvor_log.h lays out its call-site record the same way. */
typedef kalvor_log_site diag_msg_descriptor;
void diag_msg_send(const diag_msg_descriptor *desc, const char *text);

#define PROPERTY_VALUE_MAX 92
/* Copies the value (or the default) into value and returns its length. */
int property_get(const char *key, char *value, const char *default_value);

#define PARTIAL_WAKE_LOCK 1
/* Both return a negative value on failure. */
int acquire_wake_lock(int lock, const char *id);
int release_wake_lock(const char *id);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_PLATFORM_H */
