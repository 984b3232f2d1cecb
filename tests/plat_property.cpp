// SPDX-License-Identifier: Apache-2.0
// The host platform's property_get over a KALVOR_PROPERTIES file: values,
// defaults, and an empty value, which reads as unset as it does on Android.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kalvor_platform.h"
#include "kalvor_util.h"

namespace {

constexpr const char *kProp = "persist.data.kalvor.wl.timeout";

// A properties file of its own for each test, named by mkstemp.
class PropertyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kalvor-props-XXXXXX";
    const int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    ASSERT_EQ(setenv("KALVOR_PROPERTIES", path_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("KALVOR_PROPERTIES");
    unlink(path_.c_str());
  }
  void write(const std::string &text) const {
    FILE *file = std::fopen(path_.c_str(), "we");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }

 private:
  std::string path_;
};

struct property_case {
  const char *file;
  const char *default_value;  // may be null
  const char *value;
  int length;
};

TEST_F(PropertyFile, ValuesDefaultsAndEmptyValues) {
  const property_case cases[] = {
      {"", "2", "2", 1},                                                                     // unset: the default
      {"", nullptr, "", 0},                                                                  // unset, no default
      {"persist.data.kalvor.wl.timeout=5\n", "2", "5", 1},                                   // set
      {"persist.data.kalvor.wl.timeout=\n", "2", "2", 1},                                    // empty: the default
      {"persist.data.kalvor.wl.timeout=\n", nullptr, "", 0},                                 // empty, no default
      {"persist.data.kalvor.wl.timeout=5\npersist.data.kalvor.wl.timeout=\n", "2", "2", 1},  // the last line wins
      {"persist.data.kalvor.wl.timeout=\npersist.data.kalvor.wl.timeout=7\n", "2", "7", 1},
      {"# persist.data.kalvor.wl.timeout=5\npersist.data.kalvor.wl.timeoutx=5\n", "2", "2", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("file '") + c.file + "' default " + (c.default_value ? c.default_value : "(null)"));
    write(c.file);
    char value[PROPERTY_VALUE_MAX];
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(property_get(kProp, value, c.default_value), c.length);
    EXPECT_STREQ(value, c.value);
  }
}

// The wake-lock time-out is read once per process, so each value gets a
// child; its exit status is the time-out it read.
int timeout_in_child() {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) _exit(kalvor_util_get_wakelock_timeout() & 0xff);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PropertyFile, AnEmptyWakeLockTimeoutKeepsTheDefault) {
  write("persist.data.kalvor.wl.timeout=\n");
  EXPECT_EQ(timeout_in_child(), 2);
  write("persist.data.kalvor.wl.timeout=7\n");
  EXPECT_EQ(timeout_in_child(), 7);
  write("persist.data.kalvor.wl.timeout=0\n");
  EXPECT_EQ(timeout_in_child(), 0);
}

}  // namespace
