/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The logging facility of libkalvor: four levels, three sinks (the modem
 * diagnostic service, the Android log, and a log file that the host opens),
 * entry and exit tracing, the system-error form, the fatal stop and the
 * assertion. Every macro decides at its call site whether any sink wants the
 * message before it evaluates a single argument, and a line leaves errno as
 * it found it, whatever its sinks did.
 */
#ifndef KALVOR_LOG_H
#define KALVOR_LOG_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "kalvor_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels; each is also its bit in the file mask and in the diagnostic descriptor. */
#define KALVOR_LOG_LOW 0x1u
#define KALVOR_LOG_MEDIUM 0x2u
#define KALVOR_LOG_HIGH 0x4u
#define KALVOR_LOG_ERROR 0x8u

#define KALVOR_LOG_TAG "XR-KALVOR-LIB"
#define KALVOR_LOG_SUBSYS_ID 65
#define KALVOR_LOG_TEXT_MAX 512
#define KALVOR_LOG_ROTATE_SIZE 5242880L

/*
 * The platform's sinks: the modem diagnostic service and the Android log.
 * Which of them take the library's messages is the platform's setting (on a
 * host, KALVOR_LOG_MASK or kalvor_host_set_log_sinks of kalvor_host.h).
 */
#define KALVOR_LOG_SINK_DIAG 0x1u
#define KALVOR_LOG_SINK_ANDROID 0x2u

/*
 * One static record per call site, in the layout of the diagnostic service's
 * message descriptor: source line, subsystem, level bit, format, source file.
 */
typedef struct {
  uint16_t line;
  uint16_t subsys_id;
  uint32_t level_mask;
  const char *format;
  const char *file;
} kalvor_log_site;

/*
 * kalvor_log_sinks - the platform sinks that take the library's messages now
 *
 * Returns the KALVOR_LOG_SINK_* bits that the platform's log setting selects;
 * 0 when neither sink takes messages. It never fails.
 */
KALVOR_API uint32_t kalvor_log_sinks(void);

/*
 * The platform's log setting itself, for the call sites of programs to read
 * without a call (kalvor_log_sinks gives its KALVOR_LOG_SINK_* bits).
 */
KALVOR_API extern const uint32_t *const kalvor_log_platform_mask;

/*
 * kalvor_log_fatal_text - the Android-log line of kalvor_fatal
 * @text: the message, a C string; NULL writes nothing
 *
 * Writes text to the Android log at error priority under KALVOR_LOG_TAG.
 * Returns nothing; it never fails and never stops the program (the macro
 * does that).
 */
KALVOR_API void kalvor_log_fatal_text(const char *text);

/*
 * Inside the library the call sites read the platform's names directly; a
 * program reaches them through the names above and snprintf.
 */
#ifdef KALVOR_BUILDING_LIBRARY
#define KALVOR_LOG_SINKS_() (util_log_mask & (KALVOR_LOG_SINK_DIAG | KALVOR_LOG_SINK_ANDROID))
#define KALVOR_LOG_FORMAT_ util_format_log_msg
#define KALVOR_LOG_FATAL_TEXT_(text) __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "%s", (text))
#else
#define KALVOR_LOG_SINKS_() (*kalvor_log_platform_mask & (KALVOR_LOG_SINK_DIAG | KALVOR_LOG_SINK_ANDROID))
#define KALVOR_LOG_FORMAT_ snprintf
#define KALVOR_LOG_FATAL_TEXT_(text) kalvor_log_fatal_text(text)
#endif

/* Routing globals; the host reads and writes them by name. */
KALVOR_API extern uint8_t log_to_file;              /* 1 */
KALVOR_API extern uint32_t kalvor_log_to_file_mask; /* 0x1c */
/*
 * A host stores into logging_fd only while it holds logging_mutex; while
 * other threads may log, with __atomic_store_n, since the routing test at
 * each call site loads it without the lock.
 */
KALVOR_API extern FILE *logging_fd; /* NULL */
KALVOR_API extern pthread_mutex_t logging_mutex;
KALVOR_API extern uint8_t function_debug; /* 0 */

/*
 * Out-of-line halves of the macros below; call the macros instead. The call
 * site formats the message once (vsnprintf semantics) into a buffer of
 * KALVOR_LOG_TEXT_MAX bytes and hands over the text and the formatter's
 * result. Only a message too long for that buffer is formatted again, from
 * its arguments, for the file and the Android log.
 */
KALVOR_API void kalvor_log_emit_text(const kalvor_log_site *site, const char *func, const char *text, int len);
KALVOR_API void kalvor_log_emit_long(const kalvor_log_site *site, const char *func, const char *text, const char *fmt,
                                     ...) __attribute__((format(printf, 4, 5)));
KALVOR_API void kalvor_log_emit_sys_err(const kalvor_log_site *site, const char *func, const char *text, int err);
KALVOR_API void kalvor_log_emit_trace(const kalvor_log_site *site, const char *fmt, const char *func);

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
       : (KALVOR_LOG_SINKS_() != 0))

#define KALVOR_LOG_SITE_(name, level) \
  static const kalvor_log_site name = {(uint16_t)__LINE__, KALVOR_LOG_SUBSYS_ID, (level), "%s", KALVOR_LOG_SOURCE}

/*
 * The function name of the file line is the enclosing function's; a helper
 * of the library logs under the name of the call it works for (the _AS_ forms).
 */
#define KALVOR_LOG_AS_(func, level, ...)                                                                  \
  do {                                                                                                    \
    if (__builtin_expect(KALVOR_LOG_WANTED(level), 0)) {                                                  \
      KALVOR_LOG_SITE_(kalvor_log_site_, (level));                                                        \
      char kalvor_log_text_[KALVOR_LOG_TEXT_MAX];                                                         \
      const int kalvor_log_len_ = KALVOR_LOG_FORMAT_(kalvor_log_text_, KALVOR_LOG_TEXT_MAX, __VA_ARGS__); \
      if (kalvor_log_len_ < KALVOR_LOG_TEXT_MAX) {                                                        \
        kalvor_log_emit_text(&kalvor_log_site_, (func), kalvor_log_text_, kalvor_log_len_);               \
      } else {                                                                                            \
        kalvor_log_emit_long(&kalvor_log_site_, (func), kalvor_log_text_, __VA_ARGS__);                   \
      }                                                                                                   \
    }                                                                                                     \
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

#define KALVOR_LOG_TRACE_AS_(func, fmt)                                         \
  do {                                                                          \
    if (__builtin_expect(function_debug != 0 && KALVOR_LOG_SINKS_() != 0, 0)) { \
      KALVOR_LOG_SITE_(kalvor_log_site_, KALVOR_LOG_LOW);                       \
      kalvor_log_emit_trace(&kalvor_log_site_, (fmt), (func));                  \
    }                                                                           \
  } while (0)
#define KALVOR_LOG_TRACE_(fmt) KALVOR_LOG_TRACE_AS_(__func__, fmt)
#define kalvor_log_func_entry() KALVOR_LOG_TRACE_("Entering function %s\n")
#define kalvor_log_func_exit() KALVOR_LOG_TRACE_("Exiting function %s\n")

/* The fatal stop and the assertion expand at the call site. */

/* Writes text to the Android log and standard error, then exit(-1). */
#define kalvor_fatal(text)                      \
  do {                                          \
    const char *kalvor_fatal_text_ = (text);    \
    KALVOR_LOG_FATAL_TEXT_(kalvor_fatal_text_); \
    fputs(kalvor_fatal_text_, stderr);          \
    exit(-1);                                   \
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

/* Inside the library: the platform's names that the macros above use. */
#ifdef KALVOR_BUILDING_LIBRARY
#include "kalvor_platform.h"
#endif

#endif /* KALVOR_LOG_H */
