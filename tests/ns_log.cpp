// SPDX-License-Identifier: Apache-2.0
// The logging facility: routing, the file line, rotation, tracing, the
// system-error form, the fatal stop and the assertion. Runs in a private
// mount namespace, so the log paths are this program's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"

using fake::sink;

namespace {

// Logs under a known function name, at each level.
void log_line(uint32_t level, const char *text) {
  switch (level) {
    case KALVOR_LOG_LOW: kalvor_log(KALVOR_LOG_LOW, "%s", text); break;
    case KALVOR_LOG_MEDIUM: kalvor_log(KALVOR_LOG_MEDIUM, "%s", text); break;
    case KALVOR_LOG_HIGH: kalvor_log(KALVOR_LOG_HIGH, "%s", text); break;
    default: kalvor_log(KALVOR_LOG_ERROR, "%s", text); break;
  }
}

// The trace text carries this function's name, so a rename must be followed in the strings that
// the trace test expects.
void traced_function() {
  kalvor_log_func_entry();
  kalvor_log_func_exit();
}

void failed_call() {
  // errno is set right before the call because the system-error form reports it: EIO gives
  // "(5)Input/output error" in the sinks that show it.
  errno = EIO;
  kalvor_log_sys_err("Writing nl_msg, sendmsg failed:");
}

// A path that does not exist gives an empty string, not an error, so tests may look for a message
// in a log that was never created.
std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the text adds no extra entry, but an empty line inside is kept: "a\n\n"
// gives "a" and "".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The fixture steers the library through its globals: the stream logging_fd, the switch
// log_to_file, the level mask and the trace switch. Each test starts with the file sink wanted but
// no file open, so messages go to the other sinks until open_log is called.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    log_to_file = 1;
    // With this mask high and error messages go to an open file, while low and medium ones are
    // dropped, as the routing table below expects.
    kalvor_log_to_file_mask = 0x1c;
    function_debug = 0;
    std::remove(KALVOR_LOG_FILE_PATH);
    std::remove(KALVOR_LOG_FILE_OLD_PATH);
  }
  void TearDown() override { close_log(); }

  // Opens the log afresh, cutting off what the file held. The lock is the one that guards the
  // stream in the library. Close an earlier stream first, since the pointer is simply overwritten
  // here.
  void open_log() {
    pthread_mutex_lock(&logging_mutex);
    logging_fd = std::fopen(KALVOR_LOG_FILE_PATH, "w");
    pthread_mutex_unlock(&logging_mutex);
    ASSERT_NE(logging_fd, nullptr);
  }
  // Closing also flushes, so tests call this before they read the file back. The pointer is
  // cleared under the same lock, which lets TearDown call it again after a test has already closed
  // the log.
  void close_log() {
    pthread_mutex_lock(&logging_mutex);
    if (logging_fd != nullptr) std::fclose(logging_fd);
    logging_fd = nullptr;
    pthread_mutex_unlock(&logging_mutex);
  }
  static std::string log_text() { return read_file(KALVOR_LOG_FILE_PATH); }
};

TEST_F(LogTest, GlobalsStartWithTheirDocumentedValues) {
  // Read before any test changed them in this process? The fixture sets the
  // same values, so check the ones the fixture leaves alone.
  EXPECT_EQ(logging_fd, nullptr);
  EXPECT_EQ(function_debug, 0);
  // A result of 0 means the lock was free and is now held here, so it has to be given back or the
  // next open_log or close_log would block.
  EXPECT_EQ(pthread_mutex_trylock(&logging_mutex), 0);
  pthread_mutex_unlock(&logging_mutex);
}

// One row of the routing table. expect_others stands for both the diagnostic service and the
// Android log, which must agree in every row.
struct route_case {
  uint8_t to_file;
  bool file_open;
  uint32_t level;
  bool expect_file;
  bool expect_others;
};

TEST_F(LogTest, RoutingFollowsTheTable) {
  const route_case cases[] = {
      {0, false, KALVOR_LOG_HIGH, false, true},   {0, true, KALVOR_LOG_HIGH, false, true},
      {0, true, KALVOR_LOG_LOW, false, true},     {1, false, KALVOR_LOG_ERROR, false, true},
      {1, false, KALVOR_LOG_LOW, false, true},    {1, true, KALVOR_LOG_HIGH, true, false},
      {1, true, KALVOR_LOG_ERROR, true, false},   {1, true, KALVOR_LOG_LOW, false, false},
      {1, true, KALVOR_LOG_MEDIUM, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "to_file=" << int(c.to_file) << " open=" << c.file_open << " level=" << c.level);
    fake::reset();
    close_log();
    std::remove(KALVOR_LOG_FILE_PATH);
    if (c.file_open) open_log();
    log_to_file = c.to_file;
    log_line(c.level, "routed message");
    close_log();
    EXPECT_EQ(read_file(KALVOR_LOG_FILE_PATH).find("routed message") != std::string::npos, c.expect_file);
    EXPECT_EQ(fake::contains(sink::diag, "routed message"), c.expect_others);
    EXPECT_EQ(fake::contains(sink::android, "routed message"), c.expect_others);
  }
}

// Bit 0 selects the diagnostic service and bit 1 the Android log, so mask 2 reaches the Android
// log alone. No file is open here, which is what lets the messages get as far as this mask.
TEST_F(LogTest, UtilLogMaskSelectsTheOtherSinks) {
  for (uint32_t mask = 0; mask < 4; ++mask) {
    fake::reset();
    util_log_mask = mask;
    log_line(KALVOR_LOG_ERROR, "masked");
    EXPECT_EQ(fake::contains(sink::diag, "masked"), (mask & 1) != 0) << mask;
    EXPECT_EQ(fake::contains(sink::android, "masked"), (mask & 2) != 0) << mask;
  }
}

TEST_F(LogTest, DescriptorAndPriorityOfEachLevel) {
  // Medium and high share one Android priority, so only the level mask in the diagnostic record
  // tells them apart.
  const std::pair<uint32_t, int> levels[] = {{KALVOR_LOG_LOW, ANDROID_LOG_DEBUG},
                                             {KALVOR_LOG_MEDIUM, ANDROID_LOG_INFO},
                                             {KALVOR_LOG_HIGH, ANDROID_LOG_INFO},
                                             {KALVOR_LOG_ERROR, ANDROID_LOG_ERROR}};
  for (auto [level, priority] : levels) {
    fake::reset();
    log_line(level, "leveled");
    auto records = fake::records();
    ASSERT_EQ(records.size(), 2u);
    // The order in which the two sinks are served is left open; each record is picked by its sink.
    // The size check above keeps both indexes valid.
    const auto &diag = records[0].where == sink::diag ? records[0] : records[1];
    const auto &android = records[0].where == sink::android ? records[0] : records[1];
    EXPECT_EQ(diag.site.level_mask, level);
    EXPECT_EQ(diag.site.subsys_id, KALVOR_LOG_SUBSYS_ID);
    EXPECT_STREQ(diag.site.format, "%s");
    EXPECT_GT(diag.site.line, 0);
    EXPECT_EQ(diag.text, "leveled");
    EXPECT_EQ(android.priority, priority);
    EXPECT_EQ(android.tag, "XR-KALVOR-LIB");
  }
}

TEST_F(LogTest, DroppedMessageEvaluatesNoArgument) {
  open_log();
  int evaluated = 0;
  // Counts how often a log call evaluates its argument. It must stay at 0, so the routing decision
  // has to come before the arguments are touched.
  auto touch = [&] { return ++evaluated; };
  kalvor_log(KALVOR_LOG_LOW, "%d", touch());  // file open, low not in the mask
  log_to_file = 0;
  util_log_mask = 0;
  kalvor_log(KALVOR_LOG_ERROR, "%d", touch());  // no sink at all
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(fake::records().empty());
}

// One combination of sinks for a message that is wanted somewhere, with the sinks that must
// receive it.
struct eval_case {
  const char *name;
  uint8_t to_file;
  bool file_open;
  uint32_t util_mask;
  bool expect_file, expect_diag, expect_android;
};

TEST_F(LogTest, WantedMessageEvaluatesEachArgumentOnce) {
  const eval_case cases[] = {
      {"file only", 1, true, 3, true, false, false},
      {"both other sinks", 0, false, 3, false, true, true},
      {"diagnostic service only", 0, false, 1, false, true, false},
      {"Android log only", 1, false, 2, false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    close_log();
    std::remove(KALVOR_LOG_FILE_PATH);
    if (c.file_open) open_log();
    log_to_file = c.to_file;
    util_log_mask = c.util_mask;
    int evaluated = 0;
    // The argument has a side effect on purpose. If it were evaluated once per sink, the row with
    // both other sinks would show "evaluated 1" in one and "evaluated 2" in the other.
    kalvor_log(KALVOR_LOG_HIGH, "evaluated %d", ++evaluated);
    close_log();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(log_text().find("evaluated 1\n") != std::string::npos, c.expect_file);
    EXPECT_EQ(fake::texts(sink::diag),
              c.expect_diag ? std::vector<std::string>{"evaluated 1"} : std::vector<std::string>{});
    EXPECT_EQ(fake::texts(sink::android),
              c.expect_android ? std::vector<std::string>{"evaluated 1"} : std::vector<std::string>{});
  }
}

// The diagnostic service takes at most the 512-byte buffer (its last byte the
// terminator); the file and the Android log get the whole text.
TEST_F(LogTest, LongMessageIsWholeInTheFileAndTheAndroidLog) {
  // The lengths sit on both sides of the limit: with a 512-byte buffer, 511 characters fit whole,
  // 512 lose their last one, and 3000 are cut to 511.
  for (size_t len : {size_t{KALVOR_LOG_TEXT_MAX - 1}, size_t{KALVOR_LOG_TEXT_MAX}, size_t{3000}}) {
    SCOPED_TRACE(len);
    std::string text;
    // Cycling through the alphabet makes a missing or shifted piece show up in the comparison,
    // which a run of one letter would hide.
    for (size_t i = 0; i < len; ++i) text += char('a' + i % 26);
    fake::reset();
    close_log();
    log_to_file = 1;
    log_line(KALVOR_LOG_ERROR, text.c_str());
    EXPECT_EQ(fake::texts(sink::android), std::vector<std::string>{text});
    EXPECT_EQ(fake::texts(sink::diag), std::vector<std::string>{text.substr(0, KALVOR_LOG_TEXT_MAX - 1)});
    open_log();
    log_line(KALVOR_LOG_ERROR, text.c_str());
    close_log();
    auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("  log_line: " + text));
  }
}

TEST_F(LogTest, FileLineHasStampFunctionAndText) {
  open_log();
  log_line(KALVOR_LOG_HIGH, "first");
  log_line(KALVOR_LOG_ERROR, "Listener already running\n");
  close_log();
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 3u);
  // regex_match must cover the whole line, so stray bytes before the stamp fail too. A line looks
  // like "03-07 14:05:09.123  log_line: first", with two spaces after the milliseconds.
  const std::regex form(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  log_line: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  EXPECT_EQ(m[1], "first");
  ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
  EXPECT_EQ(m[1], "Listener already running");
  EXPECT_EQ(lines[2], "");  // the text's own newline leaves an empty line
}

TEST_F(LogTest, TraceGoesToTheOtherSinksNeverToTheFile) {
  open_log();
  traced_function();
  EXPECT_TRUE(fake::records().empty());  // tracing off
  function_debug = 1;
  // The mask is widened from 0x1c so that the empty file below cannot be put down to the fixture's
  // narrower one.
  kalvor_log_to_file_mask = 0xff;
  traced_function();
  close_log();
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(fake::texts(sink::android),
            (std::vector<std::string>{"Entering function traced_function\n", "Exiting function traced_function\n"}));
  EXPECT_EQ(fake::texts(sink::diag), fake::texts(sink::android));
  for (const auto &r : fake::records()) {
    if (r.where == sink::android) {
      EXPECT_EQ(r.priority, ANDROID_LOG_DEBUG);
    } else {
      EXPECT_EQ(r.site.level_mask, KALVOR_LOG_LOW);
    }
  }
}

// Callers log a failure and return with errno set: no form of line, on no
// sink, changes it, even when the sink itself fails (a platform log that
// sets errno, a log file on a full disk).
TEST_F(LogTest, ALineLeavesErrnoAsItFoundIt) {
  const std::string long_text(KALVOR_LOG_TEXT_MAX + 10, 'x');
  const struct {
    const char *name;
    void (*log)(const std::string &long_text);
  } forms[] = {
      {"text", [](const std::string &) { kalvor_log(KALVOR_LOG_ERROR, "a line"); }},
      {"long text", [](const std::string &t) { kalvor_log(KALVOR_LOG_ERROR, "%s", t.c_str()); }},
      {"system error", [](const std::string &) { kalvor_log_sys_errnum("a call failed:", EIO); }},
      {"trace", [](const std::string &) { traced_function(); }},
  };
  function_debug = 1;
  for (const bool to_full_file : {false, true}) {
    for (const auto &form : forms) {
      SCOPED_TRACE(std::string(form.name) + (to_full_file ? ", file on a full disk" : ", platform sinks"));
      fake::reset();
      fake::sink_errno = ENOENT;
      close_log();
      if (to_full_file) {
        logging_fd = std::fopen("/dev/full", "w");
        ASSERT_NE(logging_fd, nullptr);
      }
      errno = EACCES;
      form.log(long_text);
      EXPECT_EQ(errno, EACCES);
      if (!to_full_file) {
        EXPECT_FALSE(fake::records().empty()) << "the line reached no sink";
      }
    }
  }
  close_log();
  fake::sink_errno = 0;
}

// The Android log and the diagnostic service get the error number and its description after the
// text; the file line ends with the bare text.
TEST_F(LogTest, SystemErrorFormDiffersBySink) {
  failed_call();
  EXPECT_EQ(fake::texts(sink::android),
            std::vector<std::string>{"Writing nl_msg, sendmsg failed: (5)Input/output error"});
  EXPECT_EQ(fake::texts(sink::diag), fake::texts(sink::android));
  fake::reset();
  open_log();
  failed_call();
  close_log();
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  failed_call: Writing nl_msg, sendmsg failed:")) << lines[0];
  EXPECT_TRUE(fake::records().empty());
}

// Pads the log file so that the next line of text leaves it at exactly target bytes.
void pad_log_to(long target, const std::string &text) {
  // Stamp and two spaces take 20 bytes, then come the function name, ": ", the text and a newline.
  // For "exactly" that is 20 + 8 + 2 + 7 + 1 = 38, so the filler with its own newline must fill
  // target - 38 bytes. A change to the line format must be followed here.
  const long line_len = 19 + 1 + long(std::strlen("log_line")) + 2 + long(text.size()) + 1;
  long pad = target - line_len;
  // Keeps pad - 1 from going negative, which the cast to size_t would turn into a huge length.
  ASSERT_GT(pad, 0);
  std::string filler(static_cast<size_t>(pad - 1), 'x');
  std::fputs(filler.c_str(), logging_fd);
  std::fputc('\n', logging_fd);
  std::fflush(logging_fd);
}

TEST_F(LogTest, RotationHappensOnlyPastTheThreshold) {
  open_log();
  pad_log_to(KALVOR_LOG_ROTATE_SIZE, "exactly");
  log_line(KALVOR_LOG_HIGH, "exactly");
  EXPECT_EQ(std::ftell(logging_fd), KALVOR_LOG_ROTATE_SIZE);
  EXPECT_FALSE(fake::contains(sink::android, "size exceeds"));
  log_line(KALVOR_LOG_HIGH, "past");
  log_line(KALVOR_LOG_HIGH, "after");
  close_log();
  auto rotated = lines_of(read_file(KALVOR_LOG_FILE_OLD_PATH));
  ASSERT_FALSE(rotated.empty());
  EXPECT_TRUE(rotated.back().ends_with("log_line: past"));
  auto fresh = lines_of(log_text());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].ends_with("log_line: after"));
  EXPECT_EQ(fake::texts(sink::android),
            (std::vector<std::string>{
                std::string("Kalvor log file '") + KALVOR_LOG_FILE_PATH + "' size exceeds: 5242880",
                std::string("Rename ") + KALVOR_LOG_FILE_PATH + " to " + KALVOR_LOG_FILE_OLD_PATH + " succeeded."}));
  struct stat st {};
  ASSERT_EQ(stat(KALVOR_LOG_FILE_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(LogTest, RotationMessagesIgnoreTheRoutingMask) {
  util_log_mask = 0;
  open_log();
  pad_log_to(KALVOR_LOG_ROTATE_SIZE + 10, "over");
  log_line(KALVOR_LOG_ERROR, "over");
  ASSERT_NE(logging_fd, nullptr);
  EXPECT_EQ(fake::count(sink::android, "size exceeds"), 1);
  EXPECT_EQ(fake::count(sink::diag, ""), 0);
  // The stream that rotation reopened must be close-on-exec, so that a program started by the host
  // does not inherit the log's descriptor.
  EXPECT_NE(fcntl(fileno(logging_fd), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(LogTest, FailedRenameStillTruncatesTheLog) {
  ASSERT_EQ(mkdir(KALVOR_LOG_FILE_OLD_PATH, 0755), 0);
  std::string keep = std::string(KALVOR_LOG_FILE_OLD_PATH) + "/keep";
  std::ofstream(keep) << "x";
  open_log();
  pad_log_to(KALVOR_LOG_ROTATE_SIZE + 1, "over");
  log_line(KALVOR_LOG_HIGH, "over");
  log_line(KALVOR_LOG_HIGH, "next");
  close_log();
  EXPECT_TRUE(fake::contains(
      sink::android, std::string("Rename ") + KALVOR_LOG_FILE_PATH + " to " + KALVOR_LOG_FILE_OLD_PATH + " failed."));
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("log_line: next"));
  std::remove(keep.c_str());
  rmdir(KALVOR_LOG_FILE_OLD_PATH);
}

TEST_F(LogTest, FailedReopenTurnsTheFileSinkOff) {
  open_log();
  pad_log_to(KALVOR_LOG_ROTATE_SIZE + 1, "over");
  // No descriptor can be opened while the limit is below the lowest free one.
  struct rlimit saved {};
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit tight = saved;
  // A soft limit of 3 permits descriptors 0 to 2 only. With those taken by the standard streams,
  // the reopen fails with EMFILE, the "Too many open files" expected below.
  tight.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  log_line(KALVOR_LOG_HIGH, "over");
  // The limit is restored before the checks, so a failing one cannot leave later tests without
  // descriptors.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(logging_fd, nullptr);
  EXPECT_TRUE(fake::contains(sink::android, std::string("log_line(): Fail to create ") + KALVOR_LOG_FILE_PATH +
                                                " for KALVOR logging. Err [Too many open files]\n"));
  // The message that caused the rotation reached the other sinks too, and so do later ones.
  EXPECT_TRUE(fake::contains(sink::diag, "over"));
  log_line(KALVOR_LOG_HIGH, "later");
  EXPECT_TRUE(fake::contains(sink::android, "later"));
  EXPECT_TRUE(fake::contains(sink::diag, "later"));
}

// A stream whose close fails and whose position is past the threshold.
FILE *stream_with_failing_close() {
  cookie_io_functions_t io{};
  io.write = [](void *, const char *, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
  // Reports the same position whatever was written, so a single short line already counts as past
  // the threshold and no padding is needed.
  io.seek = [](void *, off64_t *offset, int) -> int {
    *offset = KALVOR_LOG_ROTATE_SIZE + 100;
    return 0;
  };
  io.close = [](void *) -> int { return -1; };
  return fopencookie(nullptr, "w", io);
}

TEST_F(LogTest, FailedCloseTurnsTheFileSinkOff) {
  pthread_mutex_lock(&logging_mutex);
  logging_fd = stream_with_failing_close();
  pthread_mutex_unlock(&logging_mutex);
  log_line(KALVOR_LOG_HIGH, "over");
  // The pointer must be cleared although the close failed: a stream may not be used after fclose,
  // and close_log in TearDown would otherwise close it again.
  EXPECT_EQ(logging_fd, nullptr);
  EXPECT_TRUE(fake::contains(sink::android, std::string("Failed to close log file: ") + KALVOR_LOG_FILE_PATH));
  EXPECT_FALSE(fake::contains(sink::android, "Rename"));
  EXPECT_TRUE(fake::contains(sink::diag, "over"));
}

TEST_F(LogTest, LinesOfConcurrentThreadsDoNotInterleave) {
  open_log();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter, so a line mixing two threads fails either the form or the
      // comparison below: thread 2 must carry 200 times 'c'. At 240 bytes a line, the 800 lines
      // stay far below the rotation size.
      std::string text = "thread " + std::to_string(t) + " " + std::string(200, char('a' + t));
      for (int i = 0; i < 200; ++i) log_line(KALVOR_LOG_HIGH, text.c_str());
    });
  }
  for (auto &t : threads) t.join();
  close_log();
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 800u);
  const std::regex form(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  log_line: thread (\d) ([a-d]{200}))");
  for (const auto &line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[2].str(), std::string(200, char('a' + std::stoi(m[1]))));
  }
}

// Rotation replaces logging_fd while other threads test it without the lock
// (the routing test of a dropped message, the fallback check): under the
// thread sanitizer this shows any plain access to it. No line may be lost.
TEST_F(LogTest, RotationWhileThreadsLog) {
  open_log();
  // Leaves 5999 bytes before the threshold. Lines here take 46 to 48 bytes, so rotation comes
  // after roughly 125 to 130 of the 1200; the rest, under 60,000 bytes, cannot cause a second one.
  const std::string filler(KALVOR_LOG_ROTATE_SIZE - 6000, 'x');
  std::fputs(filler.c_str(), logging_fd);
  std::fputc('\n', logging_fd);
  std::fflush(logging_fd);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
        log_line(KALVOR_LOG_HIGH, text.c_str());
        log_line(KALVOR_LOG_LOW, "dropped");
      }
    });
  }
  for (auto &t : threads) t.join();
  close_log();
  EXPECT_EQ(fake::count(sink::android, "size exceeds"), 1);
  // Counts each thread and line number over both files. Requiring exactly 1 catches a line written
  // twice as well as a lost one.
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  const std::regex form(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  log_line: thread (\d) line (\d+))");
  for (const char *path : {KALVOR_LOG_FILE_OLD_PATH, KALVOR_LOG_FILE_PATH}) {
    for (const auto &line : lines_of(read_file(path))) {
      if (line == filler) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
      ++seen[static_cast<size_t>(std::stoi(m[1]))][static_cast<size_t>(std::stoi(m[2]))];
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[size_t(t)][size_t(i)], 1) << t << " " << i;
  }
  EXPECT_FALSE(lines_of(log_text()).empty());  // the rotation left lines for the new file too
}

// The file line names the function that logged; a helper of the library logs
// under the name of the call it works for. A ping with no daemon goes through
// the request helpers of the client module.
TEST_F(LogTest, LibraryLinesNameTheCallNotItsHelpers) {
  open_log();
  kalvor_log_to_file_mask = 0xf;
  EXPECT_EQ(kalvor_client_send_ping_msg(100), -1);
  close_log();
  const std::regex form(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  (\w+): .*)");
  int ping_lines = 0;
  for (const auto &line : lines_of(log_text())) {
    std::smatch m;
    // A message that ends in its own newline leaves an empty line behind, which has no function
    // name to check.
    if (line.empty()) continue;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_TRUE(m[1].str().starts_with("kalvor_")) << line;
    if (m[1] == "kalvor_client_send_ping_msg") ++ping_lines;
  }
  // Without this, an empty log would pass the loop above with nothing checked.
  EXPECT_GE(ping_lines, 1);
}

// The library exports the entry points that the macros of kalvor_log.h expand
// to, for hosts that log through them, and no other logging helper.
TEST(LogInterface, ExportsOnlyWhatTheMacrosReach) {
  for (const char *name :
       {"kalvor_log_emit_text", "kalvor_log_emit_long", "kalvor_log_emit_sys_err", "kalvor_log_emit_trace"}) {
    // dlsym finds just the symbols that are exported dynamically, so a null result for the names
    // below means they are hidden, even if the library defines them.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
  for (const char *name : {"kalvor_log_emit", "kalvor_log_fatal_stop", "kalvor_log_assert_failed"}) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

TEST(LogDeathTest, FatalStopWritesStandardErrorAndExits255) {
  // The threadsafe style runs the test program anew for the child instead of going on from a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(kalvor_fatal("Error on kalvor_nl_init\n"), testing::ExitedWithCode(255), "Error on kalvor_nl_init");
}

TEST(LogDeathTest, AssertionNamesFileAndLineThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int line = __LINE__ + 1;
  EXPECT_DEATH(kalvor_assert(1 + 1 == 3),
               std::string(__FILE__) + ", " + std::to_string(line) + ": assertion \\(a\\) failed!");
  kalvor_assert(true);  // a true condition does nothing
}

}  // namespace
