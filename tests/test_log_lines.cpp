// SPDX-License-Identifier: Apache-2.0
// The tools' view of the library's log on standard error (--log-level): each
// line once, also for a text that ends in a newline, while the library's own
// sinks keep the texts as they are.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_log.h"
#include "log_level.h"

namespace {

// What write_log_lines makes of the chunks, fed one call each.
std::string through_writer(const std::vector<std::string> &chunks) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe: " + std::string(std::strerror(errno));
  bool at_line_start = true;
  for (const auto &chunk : chunks) {
    if (tools::write_log_lines(fds[1], chunk.data(), chunk.size(), at_line_start) != static_cast<ssize_t>(chunk.size()))
      return "short write";
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(ToolLogLines, TheWriterPrintsEveryLineOnce) {
  struct case_t {
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {{"stamp f: plain\n"}, "stamp f: plain\n"},
      {{"stamp f: ends in one\n", "\n"}, "stamp f: ends in one\n"},
      {{"stamp f: ends in one\n\n"}, "stamp f: ends in one\n"},
      {{"stamp f: two\nlines\n", "\n", "stamp g: next\n"}, "stamp f: two\nlines\nstamp g: next\n"},
      {{"stamp f: cut ", "in two", "\n", "\n"}, "stamp f: cut in two\n"},
      {{"stamp f: a\n", "stamp g: b\n"}, "stamp f: a\nstamp g: b\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(through_writer(c.chunks), c.expected) << c.chunks.front();
}

TEST(ToolLogLines, TheAndroidLineDropsTheTextsOwnNewlines) {
  struct case_t {
    int priority;
    std::string text;
    std::string expected;
  } cases[] = {
      {6, "failed on kalvor_nl_alloc_msg\n", "kalvor-simd: E XR-KALVOR-LIB: failed on kalvor_nl_alloc_msg\n"},
      {4, "two newlines\n\n", "kalvor-simd: I XR-KALVOR-LIB: two newlines\n"},
      {5, "warn", "kalvor-simd: I XR-KALVOR-LIB: warn\n"},
      {3, "Entering function f\n", "kalvor-simd: D XR-KALVOR-LIB: Entering function f\n"},
      {4, "\n", "kalvor-simd: I XR-KALVOR-LIB: \n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(tools::library_line("kalvor-simd", c.priority, KALVOR_LOG_TAG, c.text), c.expected) << c.text;
}

// The library's file sink through the writer, as kalvorctl --log-level sets
// it up: the text that ends in a newline shows once, and the platform's sink
// (the recording fake) still gets it exactly.
TEST(ToolLogLines, TheLibrarysFileLinesShowOnceAndThePlatformKeepsTheText) {
  fake::reset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bool at_line_start = true;
  struct cookie_t {
    int fd;
    bool *at_line_start;
  } cookie{fds[1], &at_line_start};
  const cookie_io_functions_t io{nullptr,
                                 [](void *c, const char *buf, size_t size) -> ssize_t {
                                   auto *k = static_cast<cookie_t *>(c);
                                   return tools::write_log_lines(k->fd, buf, size, *k->at_line_start);
                                 },
                                 nullptr, nullptr};
  FILE *stream = fopencookie(&cookie, "w", io);
  ASSERT_NE(stream, nullptr);
  setvbuf(stream, nullptr, _IOLBF, 0);
  const uint32_t saved_mask = kalvor_log_to_file_mask;
  pthread_mutex_lock(&logging_mutex);
  kalvor_log_to_file_mask = KALVOR_LOG_HIGH;
  __atomic_store_n(&logging_fd, stream, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&logging_mutex);
  kalvor_log(KALVOR_LOG_HIGH, "ends in a newline %d\n", 1);
  kalvor_log(KALVOR_LOG_HIGH, "plain %d", 2);
  pthread_mutex_lock(&logging_mutex);
  __atomic_store_n(&logging_fd, static_cast<FILE *>(nullptr), __ATOMIC_RELEASE);
  kalvor_log_to_file_mask = saved_mask;
  pthread_mutex_unlock(&logging_mutex);
  std::fclose(stream);
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": ends in a newline 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": plain 2\n"), std::string::npos) << out;

  // Without the file, the platform's sinks take the text as it is.
  kalvor_log(KALVOR_LOG_HIGH, "ends in a newline %d\n", 3);
  EXPECT_EQ(fake::count(fake::sink::android, "ends in a newline 3\n"), 1) << fake::android_transcript();
  EXPECT_EQ(fake::count(fake::sink::diag, "ends in a newline 3\n"), 1);
}

// kalvorctl itself: a library line whose text ends in a newline (the
// decoder's attribute line) shows once on standard error, no empty line.
TEST(ToolLogLines, KalvorctlShowsNoEmptyLine) {
  const char *dir = std::getenv("KALVOR_TEST_TOOLS_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string command = std::string(dir) + "/kalvorctl/kalvorctl decode --log-level low 0800001002000000 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("kalvor_nl_decode_kalvor_event: Attribute: Event 0x2\n8-byte event message"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
}

}  // namespace
