// SPDX-License-Identifier: Apache-2.0
// The wake lock's safety timer when the timer calls fail, black-box through
// the interposers: creation failing on a first acquire takes nothing, and
// arming failing while references are outstanding drops them all, with no
// timer left behind. The time-out is the default 2 seconds throughout.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "fake_platform.h"
#include "fault_inject.h"
#include "kalvor_log.h"
#include "kalvor_util.h"

using fake::sink;

namespace {

// glibc's SIGEV_THREAD timers run a helper thread that the thread sanitizer
// does not know and crashes in (test_util_wakelock replaces the timer calls
// under it); here only calls that never reach glibc's timer_create run
// under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRealTimers = false;
#else
constexpr bool kRealTimers = true;
#endif

// POSIX timers of this process, as the kernel lists them.
int live_timers() {
  std::ifstream in("/proc/self/timers");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("ID:", 0) == 0 ? 1 : 0;
  return n;
}

int count_exact(const std::string &text, int priority) {
  int n = 0;
  for (const auto &r : fake::records()) n += r.where == sink::android && r.text == text && r.priority == priority;
  return n;
}

std::string failed_to_create(int err) {
  return "kalvor_util_wakelock_acquire(): failed to create timer [" + std::to_string(err) + ":" + std::strerror(err) +
         "]";
}

const std::string kAlreadyReleased = "kalvor_util_wakelock_release(): wakelock already released";

class WakeLockFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fault::reset();
  }
  void TearDown() override {
    fault::reset();
    EXPECT_EQ(live_timers(), 0);
  }
};

TEST_F(WakeLockFaults, FailedCreationOnAFirstAcquireTakesNothing) {
  for (const int err : {EAGAIN, ENOMEM, EINVAL}) {
    SCOPED_TRACE(std::strerror(err));
    fake::reset();
    fault::fail_call(fault::call::timer_create, err);
    kalvor_util_wakelock_acquire();
    EXPECT_EQ(count_exact("kalvor_util_start_wakelock_timer:Error creating timer\n", ANDROID_LOG_ERROR), 1)
        << fake::android_transcript();
    EXPECT_EQ(count_exact(failed_to_create(err), ANDROID_LOG_ERROR), 1) << fake::android_transcript();
    EXPECT_EQ(fault::calls(fault::call::timer_settime), 0);
    EXPECT_EQ(fake::acquire_calls.load(), 0);
    EXPECT_EQ(live_timers(), 0);
    // Nothing is outstanding.
    kalvor_util_wakelock_release();
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);
    EXPECT_EQ(fake::release_calls.load(), 0);
    fault::reset();
  }
}

TEST_F(WakeLockFaults, FailedArmingDropsOutstandingReferences) {
  if (!kRealTimers) GTEST_SKIP() << "glibc's timer threads crash the thread sanitizer";
  kalvor_util_wakelock_acquire();
  kalvor_util_wakelock_acquire();
  ASSERT_EQ(fake::acquire_calls.load(), 1);
  ASSERT_EQ(live_timers(), 1);

  fault::reset();
  fault::fail_call(fault::call::timer_settime, EINVAL);
  kalvor_util_wakelock_acquire();
  EXPECT_EQ(fault::calls(fault::call::timer_create), 1) << "a new timer was made";
  EXPECT_EQ(count_exact("kalvor_util_start_wakelock_timer: settime failed\n", ANDROID_LOG_ERROR), 1)
      << fake::android_transcript();
  EXPECT_EQ(count_exact(failed_to_create(EINVAL), ANDROID_LOG_ERROR), 1) << fake::android_transcript();
  // Both references are gone with the platform lock, and neither the old
  // timer nor the unarmed new one is left.
  EXPECT_EQ(fake::release_calls.load(), 1);
  EXPECT_EQ(count_exact("kalvor_util_wakelock_acquire(): Waklock ref_count [0]", ANDROID_LOG_INFO), 1);
  EXPECT_EQ(live_timers(), 0);
  kalvor_util_wakelock_release();
  EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);

  // Working calls work again.
  fault::reset();
  kalvor_util_wakelock_acquire();
  EXPECT_EQ(fake::acquire_calls.load(), 2);
  EXPECT_EQ(live_timers(), 1);
  kalvor_util_wakelock_release();
  EXPECT_EQ(fake::release_calls.load(), 2);
}

}  // namespace
