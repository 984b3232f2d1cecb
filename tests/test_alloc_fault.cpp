// SPDX-License-Identifier: Apache-2.0
// Allocation failures of the codec, the message buffers and the IPsec step
// of the dispatcher, black-box: the interposed allocator fails the nth
// allocation of a size. Each failure gets its message and its result, and
// releases whatever was allocated before it: the heap in use is the same
// before and after a thousand failures (and asan's leak checker looks again
// at exit).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fault_inject.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

using fake::sink;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Bytes the allocator has handed out and not got back. Under a sanitizer
// its own count: it keeps freed blocks in quarantine, which the C library's
// figures would show as in use.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Runs body a thousand times with logging off, after a few rounds that let
// the allocator's per-thread caches fill, and returns how far the heap grew.
// A lost block of the smallest size here (12 bytes) would show as 12,000.
long heap_growth(const std::function<void()> &body) {
  const uint32_t saved = util_log_mask;
  util_log_mask = 0;
  for (int i = 0; i < 20; ++i) body();
  const size_t before = heap_in_use();
  for (int i = 0; i < 1000; ++i) body();
  const size_t after = heap_in_use();
  util_log_mask = saved;
  return static_cast<long>(after) - static_cast<long>(before);
}

// The cached blocks of the C library's allocator make a little noise; a
// leak a thousand times over is far above it.
constexpr long kNoise = 4096;

using fake::android_lines;
using fake::line;

class AllocFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fault::reset();
  }
  void TearDown() override { fault::reset(); }
};

// ---- The encoder --------------------------------------------------------------------------

TEST_F(AllocFaults, EncoderFailureNullsTheBlockAndItsLength) {
  struct encode_case {
    const char *name;
    uint32_t param_mask;
    uint32_t event;
    size_t size;
  } cases[] = {
      {"ping", 0, KALVOR_EVENT_PING, 8},
      {"user command", KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA, KALVOR_EVENT_USER_CMD, 40},
      {"every field", 0x03ff, 3, KALVOR_NL_EVENT_MAX_LEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    kalvor_nl_event_info ev{};
    ev.param_mask = c.param_mask;
    ev.event = c.event;
    char sentinel = 0;
    char *buf = &sentinel;
    uint32_t len = 77;
    fault::fail_malloc(c.size);
    EXPECT_EQ(kalvor_nl_encode_kalvor_event(&ev, &buf, &len), -1);
    EXPECT_EQ(fault::failed_mallocs(), 1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(android_lines(),
              (std::vector<line>{{ANDROID_LOG_ERROR, "kalvor_nl_encode_kalvor_event: malloc failed for event"}}));
    fault::reset();
    // And the same record encodes once memory is there again.
    ASSERT_EQ(kalvor_nl_encode_kalvor_event(&ev, &buf, &len), 0);
    EXPECT_EQ(len, c.size);
    std::free(buf);
  }
}

// ---- Message buffers -----------------------------------------------------------------------

struct msg_alloc_case {
  const char *name;
  uint32_t data_size;   // the buffer asked for
  size_t fail_size;     // the allocation that fails: its size ...
  int nth;              // ... and which one of that size
  std::string message;  // what is logged
};

// The header and the vector hold pointers, so their sizes follow the word
// size: 56 and 16 bytes on x86-64 and arm64, 28 and 8 on 32-bit ARM. The
// netlink address is 12 bytes everywhere.
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr size_t kMsghdrSize = 28;
constexpr size_t kIovecSize = 8;
#else
constexpr size_t kMsghdrSize = 56;
constexpr size_t kIovecSize = 16;
#endif
static_assert(sizeof(struct msghdr) == kMsghdrSize && sizeof(struct sockaddr_nl) == 12 &&
              sizeof(struct iovec) == kIovecSize);

std::string alloc_message(const char *what, size_t size) {
  return std::string("failed on ") + what + " kalvor_malloc: " + std::to_string(size) + "\n";
}

// Header, address and vector come first, each of its own size; a data
// buffer of one of those sizes is the second allocation of its size.
const msg_alloc_case kMsgAllocCases[] = {
    {"message header", 1000, kMsghdrSize, 1, alloc_message("msgh", kMsghdrSize)},
    {"netlink address", 1000, sizeof(struct sockaddr_nl), 1, alloc_message("nladdr", 12)},
    {"I/O vector", 1000, kIovecSize, 1, alloc_message("iov", kIovecSize)},
    {"data buffer", 1000, 1000, 1, alloc_message("buf", 1000)},
    {"data buffer of 2048 bytes", 2048, 2048, 1, alloc_message("buf", 2048)},
    {"data buffer of an address's size", 12, 12, 2, alloc_message("buf", 12)},
    {"data buffer of a vector's size", kIovecSize, kIovecSize, 2, alloc_message("buf", kIovecSize)},
    {"data buffer of a header's size", kMsghdrSize, kMsghdrSize, 2, alloc_message("buf", kMsghdrSize)},
};

TEST_F(AllocFaults, EachAllocationOfAMessageBufferFailsAlone) {
  for (const auto &c : kMsgAllocCases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fault::fail_malloc(c.fail_size, c.nth);
    kalvor_nl_msg_buf *msg = kalvor_nl_alloc_msg(c.data_size);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(fault::failed_mallocs(), 1);
    EXPECT_EQ(android_lines(), (std::vector<line>{{ANDROID_LOG_ERROR, c.message}}));
    fault::reset();
    kalvor_nl_release_msg(msg);
  }
}

TEST_F(AllocFaults, AFailedMessageBufferReleasesWhatItHad) {
  for (const auto &c : kMsgAllocCases) {
    SCOPED_TRACE(c.name);
    const long growth = heap_growth([&] {
      fault::fail_malloc(c.fail_size, c.nth);
      EXPECT_EQ(kalvor_nl_alloc_msg(c.data_size), nullptr);
    });
    EXPECT_LT(growth, kNoise);
    fault::reset();
  }
  // The check itself sees a leak: buffers made and never released.
  std::vector<kalvor_nl_msg_buf *> kept;
  const long growth = heap_growth([&] { kept.push_back(kalvor_nl_alloc_msg(12)); });
  EXPECT_GT(growth, kNoise);
  for (auto *msg : kept) kalvor_nl_release_msg(msg);
}

// ---- The IPsec step ------------------------------------------------------------------------

// An XFRM_MSG_NEWAE with a 16-byte XFRMA_REPLAY_VAL.
std::vector<uint8_t> newae_with_replay(uint32_t oseq, uint32_t seq, uint32_t bitmap) {
  struct xfrm_aevent_id id {};
  inet_pton(AF_INET, "192.0.2.1", &id.sa_id.daddr);
  id.sa_id.spi = htonl(0x1234);
  id.sa_id.family = AF_INET;
  id.reqid = 9;
  const struct xfrm_replay_state rs { oseq, seq, bitmap };
  const uint16_t attr_hdr[2] = {16, XFRMA_REPLAY_VAL};
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = 16 + 48 + 16;
  hdr.nlmsg_type = XFRM_MSG_NEWAE;
  std::vector<uint8_t> out(hdr.nlmsg_len);
  std::memcpy(out.data(), &hdr, sizeof hdr);
  std::memcpy(out.data() + 16, &id, sizeof id);
  std::memcpy(out.data() + 64, attr_hdr, sizeof attr_hdr);
  std::memcpy(out.data() + 68, &rs, sizeof rs);
  return out;
}

TEST_F(AllocFaults, ReplayStateFailureLeavesItZeroAndDoesTheRest) {
  static_assert(sizeof(struct xfrm_replay_state) == 12);
  const std::vector<uint8_t> dg = newae_with_replay(7, 8, 9);
  kalvor_nl_decoded_msg msg;
  std::memset(&msg, 0x5A, sizeof msg);
  fault::fail_malloc(sizeof(struct xfrm_replay_state));
  EXPECT_EQ(kalvor_nl_decode_nlmsg(dg.data(), static_cast<uint32_t>(dg.size()), &msg), 0);
  EXPECT_EQ(fault::failed_mallocs(), 1);
  const struct xfrm_replay_state zero {};
  EXPECT_EQ(std::memcmp(&msg.xfrm_info.replay_state, &zero, sizeof zero), 0);
  EXPECT_EQ(msg.param_mask, KALVOR_NL_PARAM_XFRM);
  EXPECT_EQ(msg.type, unsigned{XFRM_MSG_NEWAE});
  EXPECT_EQ(std::memcmp(&msg.xfrm_info.aevent_id, dg.data() + 16, 48), 0);
  int errors = 0;
  for (const auto &line : android_lines()) {
    if (line.priority == ANDROID_LOG_ERROR) {
      EXPECT_EQ(line.text, "Failed to allocate memory for xfrm replay struct");
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);

  // Failing or not, the step keeps nothing.
  EXPECT_LT(heap_growth([&] {
              fault::fail_malloc(sizeof(struct xfrm_replay_state));
              kalvor_nl_decode_nlmsg(dg.data(), static_cast<uint32_t>(dg.size()), &msg);
            }),
            kNoise);
  fault::reset();
  EXPECT_LT(heap_growth([&] { kalvor_nl_decode_nlmsg(dg.data(), static_cast<uint32_t>(dg.size()), &msg); }), kNoise);
  EXPECT_EQ(msg.xfrm_info.replay_state.seq, 8u);
}

}  // namespace
