// SPDX-License-Identifier: Apache-2.0
// The listener's pass state (kalvor_listener_pass.h has the invariants).

#include "kalvor_listener_pass.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "kalvor_atomic.h"
#include "kalvor_listener.h"

namespace kalvor {

namespace {

enum listener_pass_stage : uint32_t {
  kListenerIdle = 0,          // waiting, or between passes
  kListenerServing = 1,       // calling callbacks
  kListenerClosePending = 2,  // serving, and deferred_fd is the thread's to close
  kListenerClosed = 3,        // teardown has closed the socket or handed it over
  kListenerAwaited = 4,       // serving, and a teardown waits for the pass to end
};

// The record whose table this thread is serving, if any.
thread_local const kalvor_socklthrd_info *listener_serving = nullptr;

atomic_view<uint32_t> listener_pass_state(kalvor_socklthrd_info &info) {
  return atomic_view<uint32_t>(info.pass_state);
}

long listener_futex(uint32_t *word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

}  // namespace

void listener_pass_reset(kalvor_socklthrd_info &info) {
  info.deferred_fd = -1;
  listener_pass_state(info).store(kListenerIdle, std::memory_order_release);
}

// A pass begins unless teardown closed the socket since the wait returned.
bool listener_pass_begin(kalvor_socklthrd_info &info) {
  uint32_t expected = kListenerIdle;
  if (!listener_pass_state(info).compare_exchange_strong(expected, kListenerServing, std::memory_order_acq_rel)) {
    return false;
  }
  listener_serving = &info;
  return true;
}

// A socket handed over during the pass is closed right after it; a teardown
// that waits for the pass is let go.
void listener_pass_end(kalvor_socklthrd_info &info) {
  listener_serving = nullptr;
  auto state = listener_pass_state(info);
  uint32_t expected = kListenerServing;
  if (state.compare_exchange_strong(expected, kListenerIdle, std::memory_order_acq_rel)) return;
  if (expected == kListenerClosePending) {
    const listener_close_lock lock;
    (void)close(info.deferred_fd);
    info.deferred_fd = -1;
  }
  state.store(kListenerClosed, std::memory_order_release);
  // A teardown on another thread may wait in either state.
  (void)listener_futex(&info.pass_state, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// Teardown's side of the pass state.
listener_close_action listener_close_now(kalvor_socklthrd_info &info, int fd) {
  auto state = listener_pass_state(info);
  const bool own_pass = listener_serving == &info;
  bool awaiting = false;  // this call marked the pass awaited: it closes the socket after it
  uint32_t seen = state.load(std::memory_order_acquire);
  for (;;) {
    switch (seen) {
      case kListenerIdle:
        if (state.compare_exchange_weak(seen, kListenerClosed, std::memory_order_acq_rel)) {
          return listener_close_action::close_now;
        }
        break;
      case kListenerServing:
        if (own_pass) {
          info.deferred_fd = fd;
          if (state.compare_exchange_weak(seen, kListenerClosePending, std::memory_order_acq_rel)) {
            return listener_close_action::handed_over;
          }
        } else if (state.compare_exchange_weak(seen, kListenerAwaited, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
          seen = kListenerAwaited;
          awaiting = true;
        }
        break;
      case kListenerAwaited:
      case kListenerClosePending: {
        // Another teardown closes the socket at or after the end of this pass.
        if (own_pass) return listener_close_action::handed_over;
        // Sleeps only while the word still says a pass is being served.
        (void)listener_futex(&info.pass_state, FUTEX_WAIT_PRIVATE, seen);
        const uint32_t waited_for = seen;
        seen = state.load(std::memory_order_acquire);
        // The pass closed the socket that a callback handed over.
        if (waited_for == kListenerClosePending && seen == kListenerClosed) return listener_close_action::handed_over;
        if (waited_for == kListenerAwaited && seen == kListenerClosed) {
          return awaiting ? listener_close_action::close_now : listener_close_action::already_closed;
        }
        break;
      }
      default: return listener_close_action::already_closed;
    }
  }
}

}  // namespace kalvor
