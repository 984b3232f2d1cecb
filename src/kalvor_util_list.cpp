// SPDX-License-Identifier: Apache-2.0
// The bounded circular list of pointers.
#define KALVOR_LOG_SOURCE "src/kalvor_util_list.cpp"

#include "kalvor_util.h"

#include <cstdint>
#include <span>

#include "kalvor_log.h"

static_assert(sizeof(kalvor_util_circ_list_info) == 11 * sizeof(void *) + 8);

namespace {

constexpr int32_t kSlots = KALVOR_UTIL_CIRC_LIST_SLOTS;

bool indexes_valid(const kalvor_util_circ_list_info *list) {
  return list->read_idx >= 0 && list->read_idx < kSlots && list->write_idx >= 0 && list->write_idx < kSlots;
}

int32_t list_free(int32_t r, int32_t w) { return r > w ? r - w - 1 : kSlots - 1 + r - w; }
int32_t list_avail(int32_t r, int32_t w) { return w >= r ? w - r : w - r + kSlots; }

// The checks every call but init makes, logged under the name of the call
// (func): the arguments are given and the indexes are inside the slots
// (the record is the caller's memory).
bool list_usable(const char *func, const kalvor_util_circ_list_info *list, bool args_given) {
  if (!args_given) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "invalid input");
    return false;
  }
  if (!indexes_valid(list)) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "invalid list=%p indexes r=%d, w=%d", static_cast<const void *>(list),
                   list->read_idx, list->write_idx);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_util_circ_list_init(kalvor_util_circ_list_info *list) {
  kalvor_log_func_entry();
  if (list == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  for (auto &slot : list->slots) slot = nullptr;
  list->read_idx = 0;
  list->write_idx = 0;
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_util_circ_list_destroy(kalvor_util_circ_list_info *list) {
  kalvor_log_func_entry();
  if (!list_usable(__func__, list, list != nullptr)) {
    kalvor_log_func_exit();
    return -1;
  }
  const std::span<void *, kSlots> slots(list->slots);
  int32_t r = list->read_idx;
  const int32_t w = list->write_idx;
  if (r != w) {
    if (w < r) {
      for (int32_t i = r; i < kSlots; ++i) util_free(slots[static_cast<size_t>(i)]);
      r = 0;
    }
    for (int32_t i = r; i < w; ++i) util_free(slots[static_cast<size_t>(i)]);
  }
  const int result = kalvor_util_circ_list_init(list);
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_util_enq_circ_list(kalvor_util_circ_list_info *list, void *data) {
  kalvor_log_func_entry();
  if (!list_usable(__func__, list, list != nullptr && data != nullptr)) {
    kalvor_log_func_exit();
    return -1;
  }
  const int32_t free_places = list_free(list->read_idx, list->write_idx);
  if (function_debug != 0) {
    kalvor_log(KALVOR_LOG_MEDIUM, "r=%d, w=%d, free=%d", list->read_idx, list->write_idx, free_places);
  }
  if (free_places == 0) {
    kalvor_log(KALVOR_LOG_ERROR, "no more free space to store data=%p", data);
    kalvor_log_func_exit();
    return -1;
  }
  list->slots[list->write_idx] = data;
  list->write_idx = (list->write_idx + 1) % kSlots;
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_util_deq_circ_list(kalvor_util_circ_list_info *list, void **data_out) {
  kalvor_log_func_entry();
  if (!list_usable(__func__, list, list != nullptr && data_out != nullptr)) {
    kalvor_log_func_exit();
    return -1;
  }
  const int32_t avail = list_avail(list->read_idx, list->write_idx);
  if (function_debug != 0) {
    kalvor_log(KALVOR_LOG_MEDIUM, "r=%d, w=%d, avail=%d", list->read_idx, list->write_idx, avail);
  }
  if (avail == 0) {
    kalvor_log(KALVOR_LOG_ERROR, "no more data available on list=%p", static_cast<void *>(list));
    kalvor_log_func_exit();
    return -1;
  }
  *data_out = list->slots[list->read_idx];
  list->read_idx = (list->read_idx + 1) % kSlots;
  kalvor_log_func_exit();
  return 0;
}
}  // extern "C"
