// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: its log lines on standard error, and the monotonic clock
// every wait of the stand-in counts with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simd {

constexpr const char *kProgram = "kalvor-simd";

enum class verbosity { off = 0, error = 1, info = 2, debug = 3 };

// --log-level: lines above it are not written; errors always are.
extern verbosity g_level;

void say(verbosity at, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int64_t now_ns();
int64_t now_ms();

}  // namespace simd
