// SPDX-License-Identifier: Apache-2.0
// The out-of-line part of the logging facility and its exported globals.
#include "kalvor_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalvor_config.h"
#include "kalvor_error_text.h"

extern "C" {
KALVOR_API uint8_t log_to_file = 1;
KALVOR_API uint32_t kalvor_log_to_file_mask = 0x1c;
KALVOR_API FILE *logging_fd = nullptr;
KALVOR_API pthread_mutex_t logging_mutex = PTHREAD_MUTEX_INITIALIZER;
KALVOR_API uint8_t function_debug = 0;
}

namespace {

constexpr int kStampSize = 25;

int android_priority(uint32_t level) {
  switch (level) {
    case KALVOR_LOG_LOW: return ANDROID_LOG_DEBUG;
    case KALVOR_LOG_ERROR: return ANDROID_LOG_ERROR;
    default: return ANDROID_LOG_INFO;  // medium and high alike
  }
}

// localtime_r holds the C library's time-zone lock, which a fork would leave
// held in the child if one of our threads were inside: the fork handler takes
// this lock around the fork.
pthread_mutex_t stamp_mutex = PTHREAD_MUTEX_INITIALIZER;

// "MM-DD HH:MM:SS.mmm " (with its trailing blank), taken before the file lock.
void format_stamp(char (&stamp)[kStampSize]) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct tm local {};
  (void)pthread_mutex_lock(&stamp_mutex);
  localtime_r(&now.tv_sec, &local);
  (void)pthread_mutex_unlock(&stamp_mutex);
  char date[kStampSize];
  strftime(date, sizeof date, "%m-%d %T", &local);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"  // the date text has 14 characters
#endif
  std::snprintf(stamp, sizeof stamp, "%s.%03d ", date, static_cast<int>(now.tv_usec / 1000));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

using kalvor::error_text;

// Threads that hold no lock test logging_fd (the routing test at every call
// site, the fallback check), so it is read and written atomically. Stores
// happen with logging_mutex held, which orders them for the file step; the
// unlocked readers only compare it with null, so relaxed order suffices.
// (The builtins, as in the header's routing test, which C callers expand.)
FILE *load_log_stream() { return __atomic_load_n(&logging_fd, __ATOMIC_RELAXED); }
void store_log_stream(FILE *file) { __atomic_store_n(&logging_fd, file, __ATOMIC_RELAXED); }

// Called with logging_mutex held, from the function that logged the message.
void rotate_log_file(const char *func, FILE *old_file) {
  __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "Kalvor log file '%s' size exceeds: %d", KALVOR_LOG_FILE_PATH,
                      static_cast<int>(KALVOR_LOG_ROTATE_SIZE));
  if (std::fclose(old_file) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "Failed to close log file: %s", KALVOR_LOG_FILE_PATH);
    store_log_stream(nullptr);
    return;
  }
  if (std::rename(KALVOR_LOG_FILE_PATH, KALVOR_LOG_FILE_OLD_PATH) == 0) {
    __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "Rename %s to %s succeeded.", KALVOR_LOG_FILE_PATH,
                        KALVOR_LOG_FILE_OLD_PATH);
  } else {
    __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "Rename %s to %s failed.", KALVOR_LOG_FILE_PATH,
                        KALVOR_LOG_FILE_OLD_PATH);
  }
  FILE *const file = std::fopen(KALVOR_LOG_FILE_PATH, "w");
  store_log_stream(file);
  if (file == nullptr) {
    char buf[128];
    __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "%s(): Fail to create %s for KALVOR logging. Err [%s]\n",
                        func, KALVOR_LOG_FILE_PATH, error_text(errno, buf, sizeof buf));
    return;
  }
  (void)chmod(KALVOR_LOG_FILE_PATH, 0664);
  int fd = fileno(file);
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) {
    std::perror("failed fcntl get");
  } else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    std::perror("failed fcntl set");
  }
}

// The file step: writes one line when the file sink wants this level.
// write_text writes the message body into the open stream.
template <typename WriteText>
void file_step(uint32_t level, const char *func, WriteText &&write_text) {
  if ((kalvor_log_to_file_mask & level) == 0 || log_to_file == 0) return;
  char stamp[kStampSize];
  format_stamp(stamp);
  (void)pthread_mutex_lock(&logging_mutex);
  FILE *const file = load_log_stream();
  if (file != nullptr) {
    std::fprintf(file, "%s %s: ", stamp, func);
    write_text(file);
    std::fputc('\n', file);
    std::fflush(file);
    if (std::ftell(file) > KALVOR_LOG_ROTATE_SIZE) rotate_log_file(func, file);
  }
  (void)pthread_mutex_unlock(&logging_mutex);
}

bool fallback_wanted() { return log_to_file == 0 || load_log_stream() == nullptr; }

// A log line leaves errno as it found it: callers log a failure and then
// return with errno set, and the sinks may set it on their way (the time
// stamp's zone file, a write to a full disk, the platform's log).
class errno_kept {
 public:
  errno_kept() : saved_(errno) {}
  ~errno_kept() { errno = saved_; }
  errno_kept(const errno_kept &) = delete;
  errno_kept &operator=(const errno_kept &) = delete;

 private:
  int saved_;
};

}  // namespace

extern "C" {

// Exported by its declaration in kalvor_log.h; GCC ignores KALVOR_API on this definition.
const uint32_t *const kalvor_log_platform_mask = &util_log_mask;

KALVOR_API uint32_t kalvor_log_sinks(void) { return util_log_mask & (UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID); }

KALVOR_API void kalvor_log_fatal_text(const char *text) {
  if (text != nullptr) __android_log_print(ANDROID_LOG_ERROR, KALVOR_LOG_TAG, "%s", text);
}

KALVOR_API void kalvor_log_emit_text(const diag_msg_descriptor *site, const char *func, const char *text, int len) {
  const errno_kept kept;
  // A failed format leaves the buffer undefined: log the line, without text.
  if (len < 0) text = "";
  const uint32_t level = site->level_mask;
  file_step(level, func, [&](FILE *file) { std::fputs(text, file); });
  if (fallback_wanted()) {
    if ((util_log_mask & UTIL_LOG_MASK_DIAG) != 0) diag_msg_send(site, text);
    if ((util_log_mask & UTIL_LOG_MASK_ANDROID) != 0) {
      __android_log_print(android_priority(level), KALVOR_LOG_TAG, "%s", text);
    }
  }
}

// text holds the message cut to the buffer, which is all the diagnostic
// service takes; the file and the Android log get it whole.
KALVOR_API void kalvor_log_emit_long(const diag_msg_descriptor *site, const char *func, const char *text,
                                     const char *fmt, ...) {
  const errno_kept kept;
  const uint32_t level = site->level_mask;
  va_list ap;
  va_start(ap, fmt);
  file_step(level, func, [&](FILE *file) {
    va_list copy;
    va_copy(copy, ap);
    std::vfprintf(file, fmt, copy);
    va_end(copy);
  });
  if (fallback_wanted()) {
    if ((util_log_mask & UTIL_LOG_MASK_DIAG) != 0) diag_msg_send(site, text);
    if ((util_log_mask & UTIL_LOG_MASK_ANDROID) != 0) {
      va_list copy;
      va_copy(copy, ap);
      __android_log_vprint(android_priority(level), KALVOR_LOG_TAG, fmt, copy);
      va_end(copy);
    }
  }
  va_end(ap);
}

KALVOR_API void kalvor_log_emit_sys_err(const diag_msg_descriptor *site, const char *func, const char *text, int err) {
  const errno_kept kept;
  file_step(site->level_mask, func, [&](FILE *file) { std::fputs(text, file); });
  if (fallback_wanted()) {
    char err_buf[128];
    const char *description = error_text(err, err_buf, sizeof err_buf);
    if ((util_log_mask & UTIL_LOG_MASK_DIAG) != 0) {
      char buf[KALVOR_LOG_TEXT_MAX];
      util_format_log_msg(buf, sizeof buf, "%s (%d)%s", text, err, description);
      diag_msg_send(site, buf);
    }
    if ((util_log_mask & UTIL_LOG_MASK_ANDROID) != 0) {
      __android_log_print(android_priority(site->level_mask), KALVOR_LOG_TAG, "%s (%d)%s", text, err, description);
    }
  }
}

KALVOR_API void kalvor_log_emit_trace(const diag_msg_descriptor *site, const char *fmt, const char *func) {
  const errno_kept kept;
  if ((util_log_mask & UTIL_LOG_MASK_DIAG) != 0) {
    char buf[KALVOR_LOG_TEXT_MAX];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    util_format_log_msg(buf, sizeof buf, fmt, func);
#pragma GCC diagnostic pop
    diag_msg_send(site, buf);
  }
  if ((util_log_mask & UTIL_LOG_MASK_ANDROID) != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    __android_log_print(ANDROID_LOG_DEBUG, KALVOR_LOG_TAG, fmt, func);
#pragma GCC diagnostic pop
  }
}

}  // extern "C"

// ---- Fork safety of the log file's lock ------------------------------------

namespace {

// Never held together elsewhere, so the order is free.
void log_fork_prepare() {
  (void)pthread_mutex_lock(&logging_mutex);
  (void)pthread_mutex_lock(&stamp_mutex);
}
void log_fork_release() {
  (void)pthread_mutex_unlock(&stamp_mutex);
  (void)pthread_mutex_unlock(&logging_mutex);
}

// Installed at load time, so that no fork meets the installation half done,
// and before the client's handlers: their prepare, run first (prepare
// handlers run in the reverse order), waits for registry calls about to log.
__attribute__((constructor(101))) void log_install_fork_handlers() {
  (void)pthread_atfork(log_fork_prepare, log_fork_release, log_fork_release);
}

}  // namespace
