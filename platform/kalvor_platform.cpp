// SPDX-License-Identifier: Apache-2.0
// Host stand-in for the platform services libkalvor calls, linked into the
// host libkalvor.so, whose version script keeps every platform name of it
// local: a program's own definitions, and the real libraries of the
// platform, never meet it. Settings come from the environment (see the
// README) and from the calls of kalvor_host.h:
//   KALVOR_LOG_MASK      util_log_mask (default 2: the Android log only)
//   KALVOR_DIAG_FILE     file that receives diagnostic-service lines (default: dropped)
//   KALVOR_PROPERTIES    key=value file read by property_get (default: none)
//   KALVOR_WAKE_LOCKS    "kernel" (/sys/power), "process" (kept here) or "auto" (default)
#include "kalvor_platform.h"

#include "kalvor_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

extern "C" {
uint32_t util_log_mask = UTIL_LOG_MASK_ANDROID;
}

namespace {

__attribute__((constructor)) void read_log_mask_setting() {
  // Only touch the mask when asked to: a program that defines its own
  // util_log_mask keeps whatever it set.
  if (const char *mask = std::getenv("KALVOR_LOG_MASK"); mask != nullptr && *mask != '\0') {
    util_log_mask = static_cast<uint32_t>(std::strtoul(mask, nullptr, 0));
  }
}

char priority_letter(int prio) {
  switch (prio) {
    case 2: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case 7: return 'F';
    default: return '?';
  }
}

// "MM-DD HH:MM:SS.mmm" of the current local time.
void format_stamp(char *buf, size_t len) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  char date[32];
  strftime(date, sizeof date, "%m-%d %T", &local);
  const int millis = static_cast<int>(now.tv_usec / 1000) % 1000;
  std::snprintf(buf, len, "%.14s.%03d", date, millis);
}

// Appends text to a file opened once per process.
class line_file {
 public:
  explicit line_file(const char *env_name) : env_name_(env_name) {}
  void write_line(const std::string &line) {
    std::call_once(opened_, [this] {
      const char *path = std::getenv(env_name_);
      if (path != nullptr && *path != '\0') {
        fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      }
    });
    if (fd_ >= 0) {
      (void)!write(fd_, line.data(), line.size());
    }
  }

 private:
  const char *env_name_;
  std::once_flag opened_;
  int fd_ = -1;
};

line_file diag_file("KALVOR_DIAG_FILE");

// The receiver of the Android-log lines; read under its lock, called outside it.
std::mutex log_sink_mutex;
kalvor_host_log_sink log_sink = nullptr;
void *log_sink_context = nullptr;

// The default: one line on standard error, in one write, so that lines of
// several threads stay apart.
void write_stderr_line(int prio, const char *tag, const char *text) {
  size_t len = std::strlen(text);
  while (len > 0 && text[len - 1] == '\n') --len;
  char stamp[32];
  format_stamp(stamp, sizeof stamp);
  char line[4096 + 128];
  int line_len = std::snprintf(line, sizeof line, "%s %5d %5ld %c %s: %.*s\n", stamp, static_cast<int>(getpid()),
                               static_cast<long>(syscall(SYS_gettid)), priority_letter(prio), tag != nullptr ? tag : "",
                               static_cast<int>(len), text);
  if (line_len > 0) {
    (void)!write(STDERR_FILENO, line, std::min(static_cast<size_t>(line_len), sizeof line - 1));
  }
}

std::mutex wake_lock_mutex;
std::set<std::string> held_wake_locks;

enum class wake_lock_store { kernel, process };

// Read once, at the first wake-lock call: the environment and /sys/power do
// not change under a running process, and a getenv and an access per call
// are most of the stand-in's cost.
wake_lock_store wake_lock_backend() {
  static const wake_lock_store store = [] {
    const char *setting = std::getenv("KALVOR_WAKE_LOCKS");
    if (setting != nullptr && std::strcmp(setting, "process") == 0) return wake_lock_store::process;
    if (setting != nullptr && std::strcmp(setting, "kernel") == 0) return wake_lock_store::kernel;
    return access("/sys/power/wake_lock", W_OK) == 0 ? wake_lock_store::kernel : wake_lock_store::process;
  }();
  return store;
}

int write_sysfs(const char *path, const char *id) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t written = write(fd, id, std::strlen(id));
  int saved = errno;
  close(fd);
  errno = saved;
  return written < 0 ? -1 : static_cast<int>(written);
}

}  // namespace

extern "C" {

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
  char text[4096];
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) return n;
  kalvor_host_log_sink sink = nullptr;
  void *context = nullptr;
  {
    std::lock_guard<std::mutex> guard(log_sink_mutex);
    sink = log_sink;
    context = log_sink_context;
  }
  if (sink != nullptr) {
    sink(context, prio, tag != nullptr ? tag : "", text);
  } else {
    write_stderr_line(prio, tag, text);
  }
  return n;
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

int util_format_log_msg(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size > 0 ? static_cast<size_t>(size) : 0, fmt, ap);
  va_end(ap);
  return n;
}

void util_free(void *ptr) { std::free(ptr); }

void diag_msg_send(const diag_msg_descriptor *desc, const char *text) {
  if (desc == nullptr || text == nullptr) return;
  char stamp[32];
  format_stamp(stamp, sizeof stamp);
  std::string line = std::string(stamp) + " " + (desc->file != nullptr ? desc->file : "?") + ":" +
                     std::to_string(desc->line) + " ss=" + std::to_string(desc->subsys_id) +
                     " lvl=" + std::to_string(desc->level_mask) + " " + text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  diag_file.write_line(line);
}

int property_get(const char *key, char *value, const char *default_value) {
  if (key == nullptr || value == nullptr) return 0;
  std::string found;
  bool have = false;
  if (const char *path = std::getenv("KALVOR_PROPERTIES"); path != nullptr && *path != '\0') {
    if (FILE *file = std::fopen(path, "re"); file != nullptr) {
      char line[512];
      const size_t key_len = std::strlen(key);
      while (std::fgets(line, sizeof line, file) != nullptr) {
        size_t len = std::strcspn(line, "\r\n");
        line[len] = '\0';
        if (line[0] == '#') continue;
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
          found.assign(line + key_len + 1);  // the last line for a key wins
          have = true;
        }
      }
      std::fclose(file);
    }
  }
  // As on Android, an empty value reads as unset: the caller gets its default.
  if (!have || found.empty()) {
    if (default_value == nullptr) {
      value[0] = '\0';
      return 0;
    }
    found = default_value;
  }
  size_t len = std::min(found.size(), static_cast<size_t>(PROPERTY_VALUE_MAX - 1));
  std::memcpy(value, found.data(), len);
  value[len] = '\0';
  return static_cast<int>(len);
}

int acquire_wake_lock(int lock, const char *id) {
  if (id == nullptr || lock != PARTIAL_WAKE_LOCK) {
    errno = EINVAL;
    return -1;
  }
  if (wake_lock_backend() == wake_lock_store::kernel) return write_sysfs("/sys/power/wake_lock", id);
  std::lock_guard<std::mutex> guard(wake_lock_mutex);
  held_wake_locks.insert(id);
  return static_cast<int>(std::strlen(id));
}

int release_wake_lock(const char *id) {
  if (id == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (wake_lock_backend() == wake_lock_store::kernel) return write_sysfs("/sys/power/wake_unlock", id);
  std::lock_guard<std::mutex> guard(wake_lock_mutex);
  if (held_wake_locks.erase(id) == 0) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(std::strlen(id));
}

KALVOR_API void kalvor_host_set_log_sink(kalvor_host_log_sink sink, void *context) {
  std::lock_guard<std::mutex> guard(log_sink_mutex);
  log_sink = sink;
  log_sink_context = context;
}

KALVOR_API void kalvor_host_set_log_sinks(uint32_t sinks) {
  util_log_mask = sinks & (UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID);
}

KALVOR_API int kalvor_host_held_wake_locks(char *buf, size_t len) {
  if (wake_lock_backend() == wake_lock_store::kernel) return -1;
  std::lock_guard<std::mutex> guard(wake_lock_mutex);
  std::string list;
  for (const auto &name : held_wake_locks) {
    if (!list.empty()) list += ' ';
    list += name;
  }
  if (buf != nullptr && len > 0) {
    size_t n = std::min(list.size(), len - 1);
    std::memcpy(buf, list.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(held_wake_locks.size());
}

}  // extern "C"
