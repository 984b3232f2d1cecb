// SPDX-License-Identifier: Apache-2.0
// The IPsec step's one allocation: this program puts its own malloc in front
// of the C library's (the dynamic linker binds libkalvor to it), counts the
// calls during a decode and makes a chosen one fail. The sanitizers bring
// their own allocator, so under them the tests are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_platform.h"
#include "kalvor_netlink.h"
#include "wire.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KALVOR_TEST_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KALVOR_TEST_OWN_MALLOC 0
#endif
#endif
#ifndef KALVOR_TEST_OWN_MALLOC
#define KALVOR_TEST_OWN_MALLOC 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<int> malloc_calls{0};
std::atomic<size_t> last_size{0};
std::atomic<bool> fail_next{false};
}  // namespace

#if KALVOR_TEST_OWN_MALLOC
extern "C" void *__libc_malloc(size_t size);
extern "C" void *malloc(size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    ++malloc_calls;
    last_size = size;
    // Only the replay state's size fails: the fake log sink allocates too.
    if (size == sizeof(struct xfrm_replay_state) && fail_next.exchange(false)) return nullptr;
  }
  return __libc_malloc(size);
}
#endif

namespace {

// An XFRM_MSG_NEWAE message: header, xfrm_aevent_id, then attrs.
std::vector<uint8_t> newae(const std::vector<uint8_t> &attrs) {
  struct xfrm_aevent_id id {};
  inet_pton(AF_INET, "192.0.2.1", &id.sa_id.daddr);
  id.sa_id.spi = htonl(0x1234);
  id.sa_id.family = AF_INET;
  id.reqid = 9;
  return wire::nlmsg(XFRM_MSG_NEWAE, wire::cat({wire::raw(id), attrs}));
}

std::vector<uint8_t> replay_val(uint32_t oseq, uint32_t seq, uint32_t bitmap) {
  const struct xfrm_replay_state rs { oseq, seq, bitmap };
  return wire::attr(XFRMA_REPLAY_VAL, wire::raw(rs));
}

class XfrmAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KALVOR_TEST_OWN_MALLOC) GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
    fake::reset();
  }
  void TearDown() override {
    counting = false;
    fail_next = false;
  }

  // Decodes dg with malloc counted (and with logging off, so that only the
  // decoder's own allocations count).
  int counted_decode(const std::vector<uint8_t> &dg, kalvor_nl_decoded_msg &msg) {
    const uint32_t saved = util_log_mask;
    util_log_mask = 0;
    malloc_calls = 0;
    counting = true;
    kalvor_nl_decode_nlmsg(dg.data(), static_cast<uint32_t>(dg.size()), &msg);
    counting = false;
    util_log_mask = saved;
    return malloc_calls.load();
  }
};

TEST_F(XfrmAllocTest, ReplayStateIsTheOnlyAllocation) {
  auto msg = std::make_unique<kalvor_nl_decoded_msg>();
  EXPECT_EQ(counted_decode(newae(replay_val(1, 2, 3)), *msg), 1);
  EXPECT_EQ(last_size.load(), sizeof(struct xfrm_replay_state));
  EXPECT_EQ(msg->xfrm_info.replay_state.seq, 2u);
  // Without a replay value there is nothing to allocate.
  EXPECT_EQ(counted_decode(newae({}), *msg), 0);
}

TEST_F(XfrmAllocTest, FailedAllocationLeavesTheReplayStateZeroAndDoesTheRest) {
  const std::vector<uint8_t> dg = newae(replay_val(7, 8, 9));
  auto msg = std::make_unique<kalvor_nl_decoded_msg>();
  malloc_calls = 0;
  fail_next = true;
  counting = true;
  EXPECT_EQ(kalvor_nl_decode_nlmsg(dg.data(), static_cast<uint32_t>(dg.size()), msg.get()), 0);
  counting = false;
  EXPECT_FALSE(fail_next.load()) << "the decoder made no allocation";
  const struct xfrm_replay_state zero {};
  EXPECT_EQ(std::memcmp(&msg->xfrm_info.replay_state, &zero, sizeof zero), 0);
  EXPECT_EQ(msg->param_mask, KALVOR_NL_PARAM_XFRM);
  EXPECT_EQ(msg->type, unsigned(XFRM_MSG_NEWAE));
  EXPECT_EQ(std::memcmp(&msg->xfrm_info.aevent_id, dg.data() + 16, 48), 0);
  int errors = 0;
  for (const auto &r : fake::records()) {
    if (r.where == fake::sink::android && r.text == "Failed to allocate memory for xfrm replay struct") {
      EXPECT_EQ(r.priority, ANDROID_LOG_ERROR);
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
}

}  // namespace
