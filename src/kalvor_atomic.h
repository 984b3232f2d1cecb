// SPDX-License-Identifier: Apache-2.0
// Atomic access to plain fields of the C records and exported globals.
//
// The listener record and nl_seqno stay plain C objects for C callers, yet
// the library reads and writes some of their fields from several threads.
// std::atomic_ref would do, but the libc++ of today's device toolchains lacks
// it, so this wraps the compiler's __atomic builtins, which GCC and clang
// both have, behind the same few calls.
#pragma once

#include <atomic>
#include <type_traits>

namespace kalvor {

constexpr int builtin_order(std::memory_order order) {
  switch (order) {
    case std::memory_order_relaxed: return __ATOMIC_RELAXED;
    case std::memory_order_consume: return __ATOMIC_CONSUME;
    case std::memory_order_acquire: return __ATOMIC_ACQUIRE;
    case std::memory_order_release: return __ATOMIC_RELEASE;
    case std::memory_order_acq_rel: return __ATOMIC_ACQ_REL;
    default: return __ATOMIC_SEQ_CST;
  }
}

// What a failed compare-exchange may use: no release part.
constexpr std::memory_order failure_order(std::memory_order order) {
  if (order == std::memory_order_acq_rel) return std::memory_order_acquire;
  if (order == std::memory_order_release) return std::memory_order_relaxed;
  return order;
}

template <class T>
class atomic_view {
  static_assert(std::is_trivially_copyable_v<T> && (std::is_integral_v<T> || std::is_pointer_v<T>));
  static_assert(__atomic_always_lock_free(sizeof(T), nullptr),
                "plain fields are only shared where the CPU has lock-free atomics");

 public:
  explicit atomic_view(T &object) : object_(&object) {}

  [[nodiscard]] T load(std::memory_order order = std::memory_order_seq_cst) const {
    return __atomic_load_n(object_, builtin_order(order));
  }
  void store(T value, std::memory_order order = std::memory_order_seq_cst) const {
    __atomic_store_n(object_, value, builtin_order(order));
  }
  [[nodiscard]] T fetch_add(T value,
                            std::memory_order order = std::memory_order_seq_cst) const requires std::is_integral_v<T> &&
      (!std::is_same_v<T, bool>) {
    return __atomic_fetch_add(object_, value, builtin_order(order));
  }
  [[nodiscard]] T fetch_sub(T value,
                            std::memory_order order = std::memory_order_seq_cst) const requires std::is_integral_v<T> &&
      (!std::is_same_v<T, bool>) {
    return __atomic_fetch_sub(object_, value, builtin_order(order));
  }
  bool compare_exchange_weak(T &expected, T desired, std::memory_order order = std::memory_order_seq_cst) const {
    return __atomic_compare_exchange_n(object_, &expected, desired, true, builtin_order(order),
                                       builtin_order(failure_order(order)));
  }
  bool compare_exchange_weak(T &expected, T desired, std::memory_order success, std::memory_order failure) const {
    return __atomic_compare_exchange_n(object_, &expected, desired, true, builtin_order(success),
                                       builtin_order(failure));
  }
  bool compare_exchange_strong(T &expected, T desired, std::memory_order order = std::memory_order_seq_cst) const {
    return __atomic_compare_exchange_n(object_, &expected, desired, false, builtin_order(order),
                                       builtin_order(failure_order(order)));
  }

 private:
  T *object_;
};

}  // namespace kalvor
