// SPDX-License-Identifier: Apache-2.0
#include "log_level.h"

#include <unistd.h>

#include <cerrno>

#include "kalvor_log.h"
#ifdef KALVOR_HOST_PLATFORM
#include "kalvor_host.h"
#else
#include "kalvor_platform.h"
#endif

namespace tools {

// Turns level words into levels and levels into the library's mask bits, reads and sets the
// library's sinks, and puts its log text into line form. The word list and parse_log_level are
// separate tables, so a new word has to go into both. write_log_lines keeps its state in the
// caller's flag, so one flag belongs to one stream of text.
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
  // This also stops empty text before text[0] is read. Words match in lower case only: "e" is a
  // level, "Error" is not.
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
  // Reached only by a value outside the enumerators, which shows nothing.
  return 0;
}

uint32_t library_sinks() { return kalvor_log_sinks(); }

void set_library_sinks(uint32_t sinks) {
#ifdef KALVOR_HOST_PLATFORM
  // Setting takes a host call here and a plain variable on a device, while library_sinks reads
  // through the same call on both.
  kalvor_host_set_log_sinks(sinks);
#else
  util_log_mask = sinks;
#endif
}

namespace {

bool write_all(int fd, const char *buf, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the buffer, so the loop goes on from the first byte not yet
    // written.
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ssize_t write_log_lines(int fd, const char *buf, size_t size, bool &at_line_start) {
  size_t done = 0;
  while (done < size) {
    // With the flag true, "a\n\nb" goes out as "a\n" and "b". The flag is then false, so a newline
    // that opens the next call ends that line and is kept.
    if (buf[done] == '\n' && at_line_start) {
      ++done;  // the newline after a text's own one
      continue;
    }
    size_t end = done;
    while (end < size && buf[end] != '\n') ++end;
    if (end < size) ++end;  // with its newline
    // On failure the flag still describes the text before this line, and the count covers the
    // bytes handled so far, dropped newlines included.
    if (!write_all(fd, buf + done, end - done)) return done > 0 ? static_cast<ssize_t>(done) : -1;
    at_line_start = buf[end - 1] == '\n';
    done = end;
  }
  return static_cast<ssize_t>(size);
}

std::string library_line(std::string_view program, int priority, std::string_view tag, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The numbers of <android/log.h>: 3 debug, 4 info, 5 warn, 6 error.
  const char letter = priority >= 6 ? 'E' : priority >= 4 ? 'I' : 'D';
  std::string line;
  // The fixed characters come to seven: two for each colon and space, the letter, the space after
  // it and the newline.
  line.reserve(program.size() + tag.size() + text.size() + 8);
  line.append(program).append(": ").append(1, letter).append(" ").append(tag).append(": ").append(text);
  line += '\n';
  return line;
}

}  // namespace tools
