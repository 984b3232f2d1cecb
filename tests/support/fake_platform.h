// SPDX-License-Identifier: Apache-2.0
// A recording stand-in for the platform symbols. Linked into a test program,
// its definitions take the place of libkalvor_host_platform.so's for the
// tree's library variant kalvor_open, so a test sees every message that
// reaches each sink and can steer properties and wake locks.
#ifndef KALVOR_FAKE_PLATFORM_H
#define KALVOR_FAKE_PLATFORM_H

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kalvor_platform.h"

namespace fake {

enum class sink { diag, android };

struct record {
  sink where;
  int priority;              // Android priority; 0 for the diagnostic service
  std::string tag;           // Android tag
  std::string text;          // the formatted message
  diag_msg_descriptor site;  // the descriptor (diagnostic service only)
  std::string site_file;
};

// Clears the records and the counters, sets util_log_mask to both sinks,
// forgets the properties and makes wake-lock calls succeed again.
void reset();

std::vector<record> records();
std::vector<std::string> texts(sink where);
// Number of records on that sink whose text contains part.
int count(sink where, std::string_view part);
bool contains(sink where, std::string_view part);
// One Android-log line: its priority and its text.
struct line {
  int priority;
  std::string text;
  bool operator==(const line &) const = default;
};
std::ostream &operator<<(std::ostream &os, const line &l);
// The Android-log lines, in order.
std::vector<line> android_lines();
// Android-log texts, in order, joined by newlines (handy for failure output).
std::string android_transcript();

void set_property(const std::string &key, const std::string &value);

extern std::atomic<int> acquire_calls;
extern std::atomic<int> release_calls;
extern std::atomic<bool> fail_acquire;  // acquire_wake_lock returns -1 (errno EIO)
extern std::atomic<int> fail_releases;  // the next N release_wake_lock calls return -1
extern std::atomic<int> util_free_calls;
extern std::atomic<int> sink_errno;    // when not 0, every log sink call leaves errno set to it
std::vector<void *> freed_pointers();  // util_free's arguments, in order

}  // namespace fake

#endif
