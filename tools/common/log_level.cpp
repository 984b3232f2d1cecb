// SPDX-License-Identifier: Apache-2.0
#include "log_level.h"

#include "kalvor_log.h"

namespace tools {

const std::vector<std::string> &log_level_words() {
  static const std::vector<std::string> words = {"off", "error", "high", "medium", "low", "S",    "E",
                                                 "F",   "W",     "I",    "D",      "V",   "info", "debug"};
  return words;
}

std::optional<log_level> parse_log_level(std::string_view text) {
  if (text == "off") return log_level::off;
  if (text == "error") return log_level::error;
  if (text == "high") return log_level::high;
  if (text == "medium") return log_level::medium;
  if (text == "low") return log_level::low;
  // The words kalvor-simd took before; scripts may still pass them.
  if (text == "info") return log_level::medium;
  if (text == "debug") return log_level::low;
  if (text.size() != 1) return std::nullopt;
  switch (text[0]) {
    case 'S':
    case 's': return log_level::off;
    case 'E':
    case 'e':
    case 'F':
    case 'f': return log_level::error;
    case 'W':
    case 'w': return log_level::high;
    case 'I':
    case 'i': return log_level::medium;
    case 'D':
    case 'd':
    case 'V':
    case 'v': return log_level::low;
    default: return std::nullopt;
  }
}

const char *const kLogLevelHelp =
    "the library's log lines of LEVEL and above on standard error: off, error, high, medium or low (low adds the "
    "packet dumps); logcat's letters S, E (or F), W, I, D (or V) are the same levels";

uint32_t log_level_mask(log_level level) {
  switch (level) {
    case log_level::off: return 0;
    case log_level::error: return KALVOR_LOG_ERROR;
    case log_level::high: return KALVOR_LOG_HIGH | KALVOR_LOG_ERROR;
    case log_level::medium: return KALVOR_LOG_MEDIUM | KALVOR_LOG_HIGH | KALVOR_LOG_ERROR;
    case log_level::low: return KALVOR_LOG_LOW | KALVOR_LOG_MEDIUM | KALVOR_LOG_HIGH | KALVOR_LOG_ERROR;
  }
  return 0;
}

}  // namespace tools
