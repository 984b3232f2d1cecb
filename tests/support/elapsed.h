// SPDX-License-Identifier: Apache-2.0
// Milliseconds since a moment of the monotonic clock, for the tests' bounded waits.
#ifndef KALVOR_TEST_ELAPSED_H
#define KALVOR_TEST_ELAPSED_H

#include <chrono>

namespace hostsafety {

using clock = std::chrono::steady_clock;

inline long ms_since(clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
}

}  // namespace hostsafety

#endif  // KALVOR_TEST_ELAPSED_H
