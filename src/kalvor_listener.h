// SPDX-License-Identifier: Apache-2.0
// The socket listener thread: it waits on its table's descriptors and its
// wake-up descriptor with poll, and calls each readable descriptor's read
// callback in a pass (kalvor_listener_pass.h); teardown stops it through the
// running flag and the wake-up descriptor (kalvor_listener_wake.h).
#ifndef KALVOR_LISTENER_H
#define KALVOR_LISTENER_H

#pragma GCC visibility push(hidden)

namespace kalvor {

// The listener close mutex, held for the scope of the guard: by a listener
// thread while it closes a descriptor of its own, outside any lock of its
// user (the wake-up descriptor as it ends, a socket handed over by a
// teardown), and by a fork: a child sees each descriptor either open and
// still recorded or closed, never closed in the parent alone. No registry
// call takes it, so the client's fork handler, which runs after this one and
// waits for registry calls, cannot wait for a holder of it.
class listener_close_lock {
 public:
  listener_close_lock();
  ~listener_close_lock();
  listener_close_lock(const listener_close_lock &) = delete;
  listener_close_lock &operator=(const listener_close_lock &) = delete;
};

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_LISTENER_H
