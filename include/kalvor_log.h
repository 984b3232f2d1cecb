/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The logging facility of libkalvor: four levels, three sinks (the modem
 * diagnostic service, the Android log, and a log file that the host opens),
 * entry and exit tracing, the system-error form, the fatal stop and the
 * assertion. Every macro decides at its call site whether any sink wants the
 * message before it evaluates a single argument.
 */
#ifndef KALVOR_LOG_H
#define KALVOR_LOG_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "kalvor_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

/* Levels; each is also its bit in the file mask and in the diagnostic descriptor. */
#define KALVOR_LOG_LOW 0x1u
#define KALVOR_LOG_MEDIUM 0x2u
#define KALVOR_LOG_HIGH 0x4u
#define KALVOR_LOG_ERROR 0x8u

#define KALVOR_LOG_TAG "XR-KALVOR-LIB"
#define KALVOR_LOG_SUBSYS_ID 65
#define KALVOR_LOG_TEXT_MAX 512
#define KALVOR_LOG_ROTATE_SIZE 5242880L

/* Routing globals; the host reads and writes them by name. */
KALVOR_API extern uint8_t log_to_file;             /* 1 */
KALVOR_API extern uint32_t kalvor_log_to_file_mask; /* 0x1c */
/*
 * A host stores into logging_fd only while it holds logging_mutex; while
 * other threads may log, with __atomic_store_n, since the routing test at
 * each call site loads it without the lock.
 */
KALVOR_API extern FILE *logging_fd;                /* NULL */
KALVOR_API extern pthread_mutex_t logging_mutex;
KALVOR_API extern uint8_t function_debug; /* 0 */

/*
 * Out-of-line halves of the macros below; call the macros instead. The call
 * site formats the message once with util_format_log_msg into a buffer of
 * KALVOR_LOG_TEXT_MAX bytes and hands over the text and the formatter's
 * result. Only a message too long for that buffer is formatted again, from
 * its arguments, for the file and the Android log.
 */
KALVOR_API void kalvor_log_emit_text(const diag_msg_descriptor *site, const char *func, const char *text, int len);
KALVOR_API void kalvor_log_emit_long(const diag_msg_descriptor *site, const char *func, const char *text,
                                     const char *fmt, ...) __attribute__((format(printf, 4, 5)));
KALVOR_API void kalvor_log_emit_sys_err(const diag_msg_descriptor *site, const char *func, const char *text,
                                        int err);
KALVOR_API void kalvor_log_emit_trace(const diag_msg_descriptor *site, const char *fmt, const char *func);

/* The source file named in descriptors and assertions. */
#ifndef KALVOR_LOG_SOURCE
#define KALVOR_LOG_SOURCE __FILE__
#endif

/*
 * True when some sink takes a message of this level right now. Rotation
 * replaces logging_fd while other threads log, so it is loaded atomically
 * (relaxed: only its null test counts here).
 */
#define KALVOR_LOG_WANTED(level)                                                \
  ((log_to_file != 0 && __atomic_load_n(&logging_fd, __ATOMIC_RELAXED) != NULL) \
       ? ((kalvor_log_to_file_mask & (level)) != 0)                             \
       : ((util_log_mask & (UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID)) != 0))

#define KALVOR_LOG_SITE_(name, level)                                                                  \
  static const diag_msg_descriptor name = {(uint16_t)__LINE__, KALVOR_LOG_SUBSYS_ID, (level), "%s",  \
                                           KALVOR_LOG_SOURCE}

/*
 * The function name of the file line is the enclosing function's; a helper
 * of the library logs under the name of the call it works for (the _AS_ forms).
 */
#define KALVOR_LOG_AS_(func, level, ...)                                                                   \
  do {                                                                                                     \
    if (__builtin_expect(KALVOR_LOG_WANTED(level), 0)) {                                                   \
      KALVOR_LOG_SITE_(kalvor_log_site_, (level));                                                         \
      char kalvor_log_text_[KALVOR_LOG_TEXT_MAX];                                                          \
      const int kalvor_log_len_ = util_format_log_msg(kalvor_log_text_, KALVOR_LOG_TEXT_MAX, __VA_ARGS__); \
      if (kalvor_log_len_ < KALVOR_LOG_TEXT_MAX) {                                                         \
        kalvor_log_emit_text(&kalvor_log_site_, (func), kalvor_log_text_, kalvor_log_len_);                \
      } else {                                                                                             \
        kalvor_log_emit_long(&kalvor_log_site_, (func), kalvor_log_text_, __VA_ARGS__);                    \
      }                                                                                                    \
    }                                                                                                      \
  } while (0)
#define kalvor_log(level, ...) KALVOR_LOG_AS_(__func__, (level), __VA_ARGS__)

/* A failed call that reports through errno, or through a returned error number. */
#define KALVOR_LOG_SYS_ERRNUM_AS_(func, text, err)                                 \
  do {                                                                             \
    int kalvor_log_err_ = (err);                                                   \
    if (__builtin_expect(KALVOR_LOG_WANTED(KALVOR_LOG_ERROR), 0)) {                \
      KALVOR_LOG_SITE_(kalvor_log_site_, KALVOR_LOG_ERROR);                        \
      kalvor_log_emit_sys_err(&kalvor_log_site_, (func), (text), kalvor_log_err_); \
    }                                                                              \
  } while (0)
#define kalvor_log_sys_errnum(text, err) KALVOR_LOG_SYS_ERRNUM_AS_(__func__, (text), (err))
#define kalvor_log_sys_err(text) kalvor_log_sys_errnum((text), errno)

#define KALVOR_LOG_TRACE_(fmt)                                                                                       \
  do {                                                                                                               \
    if (__builtin_expect(function_debug != 0 && (util_log_mask & (UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID)) != 0, \
                         0)) {                                                                                       \
      KALVOR_LOG_SITE_(kalvor_log_site_, KALVOR_LOG_LOW);                                                            \
      kalvor_log_emit_trace(&kalvor_log_site_, (fmt), __func__);                                                     \
    }                                                                                                                \
  } while (0)
#define kalvor_log_func_entry() KALVOR_LOG_TRACE_("Entering function %s\n")
#define kalvor_log_func_exit() KALVOR_LOG_TRACE_("Exiting function %s\n")

/*
 * The fatal stop and the assertion expand in full at the call site: they
 * need nothing of the library, so it exports no entry point for them.
 */

/* Writes text to the Android log and standard error, then exit(-1). */
#define kalvor_fatal(text)                                                            \
  do {                                                                                \
    const char *kalvor_fatal_text_ = (text);                                          \
    __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "%s", kalvor_fatal_text_); \
    fputs(kalvor_fatal_text_, stderr);                                                \
    exit(-1);                                                                         \
  } while (0)

/* Guards conditions that callers must meet: prints "file, line: assertion (a) failed!" and aborts. */
#define kalvor_assert(cond)                                                          \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "%s, %d: assertion (a) failed!", KALVOR_LOG_SOURCE, __LINE__); \
      abort();                                                                       \
    }                                                                                \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_LOG_H */
