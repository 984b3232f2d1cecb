// SPDX-License-Identifier: Apache-2.0
// The listener's wake-up descriptor and its hold count
// (kalvor_listener_wake.h has the invariants).

#include "kalvor_listener_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "kalvor_atomic.h"
#include "kalvor_listener.h"

namespace kalvor {

namespace {

atomic_view<uint32_t> listener_holds(kalvor_socklthrd_info &info) { return atomic_view<uint32_t>(info.wake_holds); }

}  // namespace

void listener_wake_reset(kalvor_socklthrd_info &info) {
  info.wake_fd = -1;
  listener_holds(info).store(0, std::memory_order_release);
}

void listener_wake_arm(kalvor_socklthrd_info &info, int fd) {
  info.wake_fd = fd;
  listener_holds(info).store(1, std::memory_order_release);
}

bool listener_wake_held(kalvor_socklthrd_info &info) {
  return listener_holds(info).load(std::memory_order_acquire) != 0;
}

bool listener_wake_hold(kalvor_socklthrd_info &info) {
  auto holds = listener_holds(info);
  uint32_t seen = holds.load(std::memory_order_acquire);
  while (seen != 0) {
    if (holds.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

void listener_wake_drop(kalvor_socklthrd_info &info) {
  const int fd = info.wake_fd;
  if (listener_holds(info).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    info.wake_fd = -1;
    (void)close(fd);
  }
}

// The thread's drop, which no lock of its user covers: a fork meanwhile
// would leave the child a descriptor its records say is closed.
void listener_wake_drop_on_thread(kalvor_socklthrd_info &info) {
  const listener_close_lock lock;
  listener_wake_drop(info);
}

// Fails only when the counter is already huge, which wakes the thread just as well.
void listener_wake_signal(int fd) { (void)eventfd_write(fd, 1); }

void listener_wake_drain(int fd) {
  eventfd_t count = 0;
  (void)eventfd_read(fd, &count);
}

}  // namespace kalvor
