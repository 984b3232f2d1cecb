// SPDX-License-Identifier: Apache-2.0
// The bounded circular list of pointers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_log.h"
#include "kalvor_util.h"

namespace {

using fake::sink;

// Formats with the C library's %p, so the result can be spliced into an expected log message and
// compared as exact text.
std::string ptr_text(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Counts only exact matches of the whole message, in the Android sink and at error priority. The
// same text at another priority or with anything appended counts as 0.
int count_error(const std::string &text) {
  int n = 0;
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.priority == ANDROID_LOG_ERROR && r.text == text) ++n;
  }
  return n;
}

// Turns function_debug on for a scope.
struct debug_on {
  debug_on() { function_debug = 1; }
  // Stores 0 rather than the value found on entry, so an inner scope would also end tracing for an
  // outer one.
  ~debug_on() { function_debug = 0; }
};

// A record full of a recognisable pattern, as a caller's stack might hold.
kalvor_util_circ_list_info dirty_list() {
  kalvor_util_circ_list_info list;
  // The fill leaves no field zero or null, so a slot or index that init skipped would show up in
  // the checks.
  std::memset(&list, 0xa5, sizeof list);
  return list;
}

// Distinct, non-null values: token(0) is 0x1000 and token(10) is 0x10a0. They point to no
// allocated memory, so they must not be dereferenced or left in a list whose destroy would free
// them.
void *token(uintptr_t n) { return reinterpret_cast<void *>(0x1000 + n * 0x10); }

bool same_bytes(const kalvor_util_circ_list_info &a, const kalvor_util_circ_list_info &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(CircList, InitClearsEverySlotAndBothIndexes) {
  fake::reset();
  auto list = dirty_list();
  ASSERT_EQ(kalvor_util_circ_list_init(&list), 0);
  for (void *slot : list.slots) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(list.read_idx, 0);
  EXPECT_EQ(list.write_idx, 0);
}

TEST(CircList, EmptyListRefusesADequeueAndLeavesTheOutputAlone) {
  fake::reset();
  kalvor_util_circ_list_info list;
  ASSERT_EQ(kalvor_util_circ_list_init(&list), 0);
  // A marker value: the refused dequeue must not overwrite it, not even with null.
  void *out = token(99);
  EXPECT_EQ(kalvor_util_deq_circ_list(&list, &out), -1);
  EXPECT_EQ(out, token(99));
  EXPECT_EQ(count_error("no more data available on list=" + ptr_text(&list)), 1) << fake::android_transcript();
}

TEST(CircList, HoldsTenAndRefusesTheEleventh) {
  fake::reset();
  debug_on debug;
  kalvor_util_circ_list_info list;
  ASSERT_EQ(kalvor_util_circ_list_init(&list), 0);
  for (uintptr_t i = 0; i < 10; ++i) ASSERT_EQ(kalvor_util_enq_circ_list(&list, token(i)), 0) << i;
  // Each enqueue traces the state before it stores: the first shows w=0, free=10 and the tenth
  // w=9, free=1.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(fake::contains(sink::android, "r=0, w=" + std::to_string(i) + ", free=" + std::to_string(10 - i)));
  }
  const auto before = list;
  EXPECT_EQ(kalvor_util_enq_circ_list(&list, token(10)), -1);
  EXPECT_TRUE(same_bytes(before, list));
  EXPECT_TRUE(fake::contains(sink::android, "r=0, w=10, free=0"));
  EXPECT_EQ(count_error("no more free space to store data=" + ptr_text(token(10))), 1) << fake::android_transcript();
}

TEST(CircList, ComesOutInOrderAcrossTheWrap) {
  fake::reset();
  kalvor_util_circ_list_info list;
  ASSERT_EQ(kalvor_util_circ_list_init(&list), 0);
  for (uintptr_t i = 0; i < 10; ++i) ASSERT_EQ(kalvor_util_enq_circ_list(&list, token(i)), 0);
  for (uintptr_t i = 0; i < 10; ++i) {
    void *out = nullptr;
    ASSERT_EQ(kalvor_util_deq_circ_list(&list, &out), 0);
    EXPECT_EQ(out, token(i));
  }
  // The list is empty again although neither index is 0: equality of the two means empty, wherever
  // they stand.
  EXPECT_EQ(list.read_idx, 10);
  EXPECT_EQ(list.write_idx, 10);
  // A dequeue leaves the slot's contents in place.
  EXPECT_EQ(list.slots[9], token(9));

  // Slot 10 is the last of the eleven, so this enqueue fills it and the write index wraps to 0.
  ASSERT_EQ(kalvor_util_enq_circ_list(&list, token(20)), 0);
  EXPECT_EQ(list.slots[10], token(20));
  EXPECT_EQ(list.write_idx, 0);
  // Ten more fit again, the run now wrapping from slot 10 to slot 8.
  for (uintptr_t i = 21; i < 30; ++i) ASSERT_EQ(kalvor_util_enq_circ_list(&list, token(i)), 0);
  // The write index is now 9 and the read index 10, one slot apart. That last slot stays unused,
  // because filling it would make the indexes equal and a full list look empty.
  EXPECT_EQ(kalvor_util_enq_circ_list(&list, token(30)), -1);
  for (uintptr_t i = 20; i < 30; ++i) {
    void *out = nullptr;
    ASSERT_EQ(kalvor_util_deq_circ_list(&list, &out), 0);
    EXPECT_EQ(out, token(i));
  }
  void *out = nullptr;
  EXPECT_EQ(kalvor_util_deq_circ_list(&list, &out), -1);
}

// Every pair of indexes: the traced avail and free add up to ten and avail is
// the number of queued elements.
TEST(CircList, AvailAndFreeForEveryIndexPair) {
  fake::reset();
  debug_on debug;
  for (int32_t r = 0; r < 11; ++r) {
    for (int32_t w = 0; w < 11; ++w) {
      // Drops the previous pair's records, so the trace lines found below belong to this pair.
      fake::reset();
      kalvor_util_circ_list_info list{};
      for (auto &slot : list.slots) slot = token(7);
      list.read_idx = r;
      list.write_idx = w;
      // Adding 11 keeps the dividend from going negative when the run wraps: r=9, w=2 gives 4,
      // r=3, w=2 gives 10 (full), and equal indexes give 0.
      const int avail = (w - r + 11) % 11;
      // Dequeue and enqueue each work on a fresh copy, so both start from the same index pair.
      auto copy = list;
      void *out = nullptr;
      EXPECT_EQ(kalvor_util_deq_circ_list(&copy, &out), avail == 0 ? -1 : 0);
      copy = list;
      EXPECT_EQ(kalvor_util_enq_circ_list(&copy, token(8)), avail == 10 ? -1 : 0);
      const std::string prefix = "r=" + std::to_string(r) + ", w=" + std::to_string(w);
      EXPECT_TRUE(fake::contains(sink::android, prefix + ", avail=" + std::to_string(avail))) << r << " " << w;
      EXPECT_TRUE(fake::contains(sink::android, prefix + ", free=" + std::to_string(10 - avail))) << r << " " << w;
    }
  }
}

TEST(CircList, NoTraceLinesWithoutFunctionDebug) {
  fake::reset();
  kalvor_util_circ_list_info list;
  ASSERT_EQ(kalvor_util_circ_list_init(&list), 0);
  ASSERT_EQ(kalvor_util_enq_circ_list(&list, token(1)), 0);
  void *out = nullptr;
  ASSERT_EQ(kalvor_util_deq_circ_list(&list, &out), 0);
  EXPECT_TRUE(fake::texts(sink::android).empty()) << fake::android_transcript();
}

// Queues malloc'd blocks at the given indexes and returns them in slot order
// of their queueing (oldest first).
std::vector<void *> queue_blocks(kalvor_util_circ_list_info &list, int32_t start, int count) {
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(kalvor_util_circ_list_init(&list), 0);
  // Equal indexes keep the list empty while moving its start, so the first block lands in slot
  // start.
  list.read_idx = start;
  list.write_idx = start;
  std::vector<void *> blocks;
  for (int i = 0; i < count; ++i) {
    // Real heap memory, because destroy frees the queued elements; the list owns the blocks from
    // here on.
    void *block = std::malloc(16);
    blocks.push_back(block);
    EXPECT_EQ(kalvor_util_enq_circ_list(&list, block), 0);
  }
  return blocks;
}

TEST(CircList, DestroyReleasesOldestFirstAndReinitialises) {
  struct destroy_case {
    int32_t start;
    int count;
  };
  // 9 and 4: slots 9, 10, 0 and 1 (write index 2); 10 and 1: the lone
  // element in slot 10 with the write index wrapped to 0.
  for (const destroy_case c : {destroy_case{9, 4}, destroy_case{10, 1}, destroy_case{0, 10}, destroy_case{3, 5},
                               destroy_case{5, 10}, destroy_case{6, 0}}) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    fake::reset();
    kalvor_util_circ_list_info list;
    const auto blocks = queue_blocks(list, c.start, c.count);
    EXPECT_EQ(kalvor_util_circ_list_destroy(&list), 0);
    // Compares addresses and order only; the blocks are already freed and must not be read.
    EXPECT_EQ(fake::freed_pointers(), blocks);
    EXPECT_EQ(fake::util_free_calls.load(), c.count);
    for (void *slot : list.slots) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(list.read_idx, 0);
    EXPECT_EQ(list.write_idx, 0);
  }
}

TEST(CircList, NullPointersAreRefused) {
  fake::reset();
  kalvor_util_circ_list_info list;
  ASSERT_EQ(kalvor_util_circ_list_init(&list), 0);
  void *out = token(3);
  EXPECT_EQ(kalvor_util_circ_list_init(nullptr), -1);
  EXPECT_EQ(kalvor_util_circ_list_destroy(nullptr), -1);
  EXPECT_EQ(kalvor_util_enq_circ_list(nullptr, token(1)), -1);
  EXPECT_EQ(kalvor_util_enq_circ_list(&list, nullptr), -1);
  EXPECT_EQ(kalvor_util_deq_circ_list(nullptr, &out), -1);
  EXPECT_EQ(kalvor_util_deq_circ_list(&list, nullptr), -1);
  // One message for each of the six refused calls above.
  EXPECT_EQ(count_error("invalid input"), 6);
  EXPECT_EQ(out, token(3));
  // The null element was not queued.
  EXPECT_EQ(list.write_idx, 0);
  EXPECT_EQ(kalvor_util_deq_circ_list(&list, &out), -1);
}

// A record whose indexes lie outside 0 to 10 would make the list read or
// write beyond its slots; every operation refuses it and changes nothing.
TEST(CircList, IndexesOutsideTheSlotsAreRefused) {
  struct bad_case {
    int32_t r;
    int32_t w;
  };
  // Either index is bad in turn, above or below the range. For 11,0 and 0,11 and 4,-7 the wrapped
  // difference is 0, so these would pass for empty lists if the indexes themselves weren't
  // checked.
  for (const bad_case c : {bad_case{11, 0}, bad_case{0, 11}, bad_case{-1, 3}, bad_case{4, -7}, bad_case{1000, 2}}) {
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.w));
    fake::reset();
    kalvor_util_circ_list_info list{};
    list.read_idx = c.r;
    list.write_idx = c.w;
    const auto before = list;
    void *out = token(5);
    EXPECT_EQ(kalvor_util_enq_circ_list(&list, token(1)), -1);
    EXPECT_EQ(kalvor_util_deq_circ_list(&list, &out), -1);
    EXPECT_EQ(kalvor_util_circ_list_destroy(&list), -1);
    EXPECT_TRUE(same_bytes(before, list));
    EXPECT_EQ(out, token(5));
    EXPECT_EQ(fake::util_free_calls.load(), 0);
    const std::string message =
        "invalid list=" + ptr_text(&list) + " indexes r=" + std::to_string(c.r) + ", w=" + std::to_string(c.w);
    // Enqueue, dequeue and destroy each report the same record once.
    EXPECT_EQ(count_error(message), 3) << fake::android_transcript();
  }
}

}  // namespace
