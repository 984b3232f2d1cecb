// SPDX-License-Identifier: Apache-2.0
// The README's first command runs tools/demo.sh; this runs the same script on
// this build and holds it to its transcript. (The demo makes its own nested
// namespace, as it does when a user runs it.)
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "test_util.h"
#include "tool_runner.h"

namespace {

TEST(Demo, EveryStepPassesAndTheTranscriptShowsIt) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  fake::reset();
  const auto r = tools::run({"/bin/bash", KALVOR_TEST_SOURCE_DIR "/tools/demo.sh", KALVOR_TEST_BINARY_DIR}, "", 120000);
  if (r.status == 77) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char *section :
       {"== 1. The stand-in daemon", "== 2. Clients register for events", "== 3. The daemon multicasts a data link",
        "== 4. kalvorctl ping", "== 5. kalvorctl cmd", "== 6. kalvorctl kernel", "== 7. Everything stops cleanly",
        "== 8. Record on a device, replay on a host", "== Result"}) {
    EXPECT_NE(r.out.find(section), std::string::npos) << section << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("[ADDR] 1: lo inet 192.0.2.10/24 brd 192.0.2.255 scope global label lo"), std::string::npos);
  EXPECT_NE(r.out.find("checks passed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[FAILED]"), std::string::npos) << r.out;
}

}  // namespace
