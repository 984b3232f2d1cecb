// SPDX-License-Identifier: Apache-2.0
#include "fake_platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace fake {
namespace {
// Guards the three containers below; the settings and counters further down are atomics and do
// without it.
std::mutex records_mutex;
std::vector<record> all_records;
std::map<std::string, std::string> properties;
std::vector<void *> freed;

void add(record r) {
  std::lock_guard<std::mutex> guard(records_mutex);
  all_records.push_back(std::move(r));
}
}  // namespace

std::atomic<int> acquire_calls{0};
std::atomic<int> release_calls{0};
// Stays in force until cleared, whereas fail_releases is used up by one with each failing release.
std::atomic<bool> fail_acquire{false};
std::atomic<int> fail_releases{0};
std::atomic<int> util_free_calls{0};
// When not 0, both log sinks leave this value in errno, so a test can see whether its caller keeps
// errno across a log call.
std::atomic<int> sink_errno{0};

// Also turns both sinks on again, so a test that wants another mask sets it after this call.
void reset() {
  std::lock_guard<std::mutex> guard(records_mutex);
  all_records.clear();
  properties.clear();
  freed.clear();
  acquire_calls = 0;
  release_calls = 0;
  fail_acquire = false;
  fail_releases = 0;
  util_free_calls = 0;
  sink_errno = 0;
  util_log_mask = UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID;
}

// Returns a copy, so callers can loop over it without the lock while other threads go on logging.
std::vector<record> records() {
  std::lock_guard<std::mutex> guard(records_mutex);
  return all_records;
}

std::vector<std::string> texts(sink where) {
  std::vector<std::string> out;
  for (const auto &r : records()) {
    if (r.where == where) out.push_back(r.text);
  }
  return out;
}

// Counts records, not occurrences: a text holding the part twice adds one, and an empty part
// matches each record of that sink.
int count(sink where, std::string_view part) {
  int n = 0;
  for (const auto &text : texts(where)) {
    if (text.find(part) != std::string::npos) ++n;
  }
  return n;
}

bool contains(sink where, std::string_view part) { return count(where, part) > 0; }

std::ostream &operator<<(std::ostream &os, const line &l) { return os << l.priority << " " << l.text; }

std::vector<line> android_lines() {
  std::vector<line> out;
  for (const auto &r : records()) {
    if (r.where == sink::android) out.push_back({r.priority, r.text});
  }
  return out;
}

std::string android_transcript() {
  std::string out;
  for (const auto &text : texts(sink::android)) out += text + "\n";
  return out;
}

void set_property(const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> guard(records_mutex);
  properties[key] = value;
}

// For comparing addresses only: util_free has already released the memory behind them.
std::vector<void *> freed_pointers() {
  std::lock_guard<std::mutex> guard(records_mutex);
  return freed;
}

}  // namespace fake

extern "C" {

uint32_t util_log_mask = UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID;

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
  char text[4096];
  // A text of 5000 characters is stored as its first 4095, yet the result is 5000, as vsnprintf
  // returns the full length.
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  fake::add({fake::sink::android, prio, tag != nullptr ? tag : "", text, {}, {}});
  if (std::getenv("KALVOR_TEST_ECHO") != nullptr) std::fprintf(stderr, "[android %d] %s\n", prio, text);
  // Set last, since the echo to standard error may change errno itself.
  if (fake::sink_errno != 0) errno = fake::sink_errno;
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
  // A negative size becomes 0, so nothing is written; cast directly, it would turn into a huge
  // limit.
  int n = std::vsnprintf(buf, size > 0 ? static_cast<size_t>(size) : 0, fmt, ap);
  va_end(ap);
  return n;
}

void util_free(void *ptr) {
  {
    std::lock_guard<std::mutex> guard(fake::records_mutex);
    // Noted before the free, while the pointer's value is still valid. A null pointer is noted and
    // counted as well.
    fake::freed.push_back(ptr);
  }
  ++fake::util_free_calls;
  std::free(ptr);
}

void diag_msg_send(const diag_msg_descriptor *desc, const char *text) {
  fake::add({fake::sink::diag, 0, "", text, *desc, desc->file != nullptr ? desc->file : ""});
  if (fake::sink_errno != 0) errno = fake::sink_errno;
}

int property_get(const char *key, char *value, const char *default_value) {
  std::string found;
  {
    std::lock_guard<std::mutex> guard(fake::records_mutex);
    auto it = fake::properties.find(key);
    // An empty value reads as unset, as on Android.
    if (it != fake::properties.end() && !it->second.empty()) {
      found = it->second;
    } else if (default_value != nullptr) {
      found = default_value;
    }
  }
  // Leaves room for the terminator, so the caller's buffer needs PROPERTY_VALUE_MAX bytes at most.
  // Without a value or default the result is an empty string and 0.
  size_t len = std::min(found.size(), static_cast<size_t>(PROPERTY_VALUE_MAX - 1));
  std::memcpy(value, found.data(), len);
  value[len] = '\0';
  return static_cast<int>(len);
}

int acquire_wake_lock(int, const char *) {
  // Counted before the failure check, so refused calls are included.
  ++fake::acquire_calls;
  if (fake::fail_acquire) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int release_wake_lock(const char *) {
  ++fake::release_calls;
  // With fail_releases at 2, the first two calls fail with EIO and the third succeeds.
  if (fake::fail_releases.load() > 0) {
    --fake::fail_releases;
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // extern "C"
