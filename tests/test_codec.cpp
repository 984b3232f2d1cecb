#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_platform.h"
#include "kalvor_netlink.h"
#include "test_util.h"

TEST(Codec, PingEncodesToEightBytes) {
  fake::reset();
  kalvor_nl_event_info info{};
  info.event = KALVOR_EVENT_PING;
  char *buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kalvor_nl_encode_kalvor_event(&info, &buf, &len), 0);
  EXPECT_EQ(testutil::hex(buf, len), "08 00 00 10 0D 00 00 00");
  std::free(buf);
}
