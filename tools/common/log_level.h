// SPDX-License-Identifier: Apache-2.0
// The log levels both tools take on --log-level: the library's four (low,
// medium, high, error) and off, with logcat's letters as aliases (V and D
// low, I medium, W high, E and F error, S off); info and debug, the words
// kalvor-simd took before, are medium and low. A level shows its own lines
// and those of every level above it.
#ifndef KALVOR_TOOLS_LOG_LEVEL_H
#define KALVOR_TOOLS_LOG_LEVEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

enum class log_level { off = 0, error = 1, high = 2, medium = 3, low = 4 };

// Every word --log-level accepts, for the help text and completion.
const std::vector<std::string> &log_level_words();

// The level a word names, either case for the letters; nothing for others.
std::optional<log_level> parse_log_level(std::string_view text);

// The help line of the option, the same in both tools.
extern const char *const kLogLevelHelp;

// The library's level bits (KALVOR_LOG_*) that a level shows.
uint32_t log_level_mask(log_level level);

}  // namespace tools

#endif
