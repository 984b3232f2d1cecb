// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: its log lines and its clock.
#include "say.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace simd {

verbosity g_level = verbosity::error;

void say(verbosity at, const char *fmt, ...) {
  if (at > g_level && at != verbosity::error) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s: %s\n", kProgram, text);
}

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ms() { return now_ns() / 1000000; }
}  // namespace simd
