// SPDX-License-Identifier: Apache-2.0
// A callback for the library's listener record that reads one byte and notes
// which descriptor it served, and a bounded join of the record's thread.
#ifndef KALVOR_TEST_LISTENER_RECORD_H
#define KALVOR_TEST_LISTENER_RECORD_H

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace testutil {

inline std::atomic<int> served_fd{-1};
inline std::atomic<int> served{0};
inline std::atomic<int> wrong_fd_calls{0};  // served a descriptor other than expected_fd
inline std::atomic<int> expected_fd{-1};

inline int record_cb(int fd) {
  char c;
  [[maybe_unused]] const ssize_t n = read(fd, &c, 1);
  if (fd != expected_fd.load()) wrong_fd_calls.fetch_add(1);
  served_fd = fd;
  served.fetch_add(1);
  return 0;
}

// Joins with a bound, so that a listener that does not stop fails the test
// instead of hanging it: whether the thread ended within the seconds given.
inline bool joined(pthread_t thread, int seconds = 20) {
  struct timespec limit {};
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += seconds;
  return pthread_timedjoin_np(thread, nullptr, &limit) == 0;
}

}  // namespace testutil

#endif  // KALVOR_TEST_LISTENER_RECORD_H
