// SPDX-License-Identifier: Apache-2.0
// Every log line of the library to a scratch file while a test runs.
#ifndef KALVOR_TEST_LOG_EVERYTHING_H
#define KALVOR_TEST_LOG_EVERYTHING_H

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "kalvor_log.h"
#include "kalvor_platform.h"

namespace hostsafety {

// Log lines of the levels in mask (all by default) to a scratch file while it lives. Children share the
// file's offset, so the library may rotate it: whatever stream logging_fd
// holds at the end is the one closed.
class log_everything {
 public:
  explicit log_everything(uint32_t mask = 0xff) {
    pthread_mutex_lock(&logging_mutex);
    saved_mask_ = kalvor_log_to_file_mask;
    saved_to_file_ = log_to_file;
    __atomic_store_n(&logging_fd, std::tmpfile(), __ATOMIC_RELAXED);
    kalvor_log_to_file_mask = mask;
    log_to_file = 1;
    pthread_mutex_unlock(&logging_mutex);
  }
  ~log_everything() {
    pthread_mutex_lock(&logging_mutex);
    FILE *file = __atomic_exchange_n(&logging_fd, nullptr, __ATOMIC_RELAXED);
    kalvor_log_to_file_mask = saved_mask_;
    log_to_file = saved_to_file_;
    pthread_mutex_unlock(&logging_mutex);
    if (file != nullptr) std::fclose(file);
  }
  log_everything(const log_everything &) = delete;
  log_everything &operator=(const log_everything &) = delete;

 private:
  uint32_t saved_mask_ = 0;
  uint8_t saved_to_file_ = 0;
};

}  // namespace hostsafety

#endif  // KALVOR_TEST_LOG_EVERYTHING_H
