// SPDX-License-Identifier: Apache-2.0
// The host stand-in's settings of kalvor_host.h: the receiver of the
// library's Android-log lines, which gets each text exactly, its default on
// standard error, and which sinks take messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

namespace {

// One call of the receiver. The defaulted comparison lets a test check a whole vector at once, so
// order and number of lines must match too.
struct line {
  int priority;
  std::string tag;
  std::string text;
  bool operator==(const line &) const = default;
};

// The context must be the address of the vector given to kalvor_host_set_log_sink. The tag and
// text are copied into strings, so a recorded line does not depend on the caller's buffers.
void record(void *context, int priority, const char *tag, const char *text) {
  static_cast<std::vector<line> *>(context)->push_back({priority, tag, text});
}

class HostLogSink : public ::testing::Test {
 protected:
  void SetUp() override { kalvor_host_set_log_sinks(KALVOR_LOG_SINK_ANDROID); }
  void TearDown() override {
    // The receiver's context is a vector local to the test body, already destroyed here; a line
    // logged later would write into it.
    kalvor_host_set_log_sink(nullptr, nullptr);
    kalvor_host_set_log_sinks(KALVOR_LOG_SINK_ANDROID);
  }
};

TEST_F(HostLogSink, TheSinkGetsEveryTextExactly) {
  std::vector<line> lines;
  kalvor_host_set_log_sink(record, &lines);
  kalvor_log(KALVOR_LOG_HIGH, "ends in a newline %d\n", 1);
  kalvor_log(KALVOR_LOG_LOW, "low %s", "two");
  kalvor_nl_event_info info{};  // event 0: the encoder refuses it at error level
  char *block = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(kalvor_nl_encode_kalvor_event(&info, &block, &len), -1);
  // HIGH arrives as Android priority 4, LOW as 3 and the encoder's error as 6. The first text
  // keeps its own newline.
  EXPECT_EQ(lines, (std::vector<line>{{4, KALVOR_LOG_TAG, "ends in a newline 1\n"},
                                      {3, KALVOR_LOG_TAG, "low two"},
                                      {6, KALVOR_LOG_TAG, "unsupported event 0"}}));
}

TEST_F(HostLogSink, WithoutASinkALineGoesToStandardErrorOnce) {
  std::vector<line> lines;
  kalvor_host_set_log_sink(record, &lines);
  // Null puts the default back, so the vector must stay empty.
  kalvor_host_set_log_sink(nullptr, nullptr);
  testing::internal::CaptureStderr();
  kalvor_log(KALVOR_LOG_ERROR, "to standard error %d\n", 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(err.find(" E XR-KALVOR-LIB: to standard error 3\n"), std::string::npos) << err;
  // The message already ends in a newline; a second one would leave an empty line.
  EXPECT_EQ(err.find("\n\n"), std::string::npos) << err;
}

TEST_F(HostLogSink, TheSinksSettingChoosesWhoTakesMessages) {
  std::vector<line> lines;
  kalvor_host_set_log_sink(record, &lines);
  // The value set, the value read back and the lines the receiver gets. From 0xff only the two
  // sink bits remain, and DIAG alone gives the receiver nothing.
  const struct {
    uint32_t set;
    uint32_t read;
    size_t lines;
  } cases[] = {{0, 0, 0},
               {KALVOR_LOG_SINK_ANDROID, KALVOR_LOG_SINK_ANDROID, 1},
               {KALVOR_LOG_SINK_DIAG, KALVOR_LOG_SINK_DIAG, 0},
               {0xffu, KALVOR_LOG_SINK_DIAG | KALVOR_LOG_SINK_ANDROID, 1}};
  for (const auto &c : cases) {
    lines.clear();
    kalvor_host_set_log_sinks(c.set);
    EXPECT_EQ(kalvor_log_sinks(), c.read) << c.set;
    kalvor_log(KALVOR_LOG_HIGH, "setting %u", c.set);
    EXPECT_EQ(lines.size(), c.lines) << c.set;
  }
}

}  // namespace
