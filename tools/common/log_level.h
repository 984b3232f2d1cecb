// SPDX-License-Identifier: Apache-2.0
// The log levels both tools take on --log-level: the library's four (low,
// medium, high, error) and off, with logcat's letters as aliases (V and D
// low, I medium, W high, E and F error, S off); info and debug, the words
// kalvor-simd took before, are medium and low. A level shows its own lines
// and those of every level above it.
#ifndef KALVOR_TOOLS_LOG_LEVEL_H
#define KALVOR_TOOLS_LOG_LEVEL_H

#include <sys/types.h>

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

// The platform sinks (KALVOR_LOG_SINK_* bits) that take the library's
// messages: on a host the stand-in's setting, on a device the platform's.
uint32_t library_sinks();
void set_library_sinks(uint32_t sinks);

// Writes the library's file-sink text to fd as lines, each once: the library
// ends every message with a newline, also one whose text ends in a newline
// already, and the second newline would show as an empty line. at_line_start
// carries that state from one call to the next (start with true). EINTR is
// retried. Returns size, or -1 (errno set) when nothing could be written.
ssize_t write_log_lines(int fd, const char *buf, size_t size, bool &at_line_start);

// One Android-log line of the library as the tools print it on standard
// error: "PROGRAM: L TAG: text" and one newline, the text's own trailing
// newlines dropped; L is E (error and above), I (info, warn) or D (below).
std::string library_line(std::string_view program, int priority, std::string_view tag, std::string_view text);

}  // namespace tools

#endif
