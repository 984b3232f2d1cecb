// SPDX-License-Identifier: Apache-2.0
// Fault injection for black-box tests: a test program that links this
// library replaces malloc and a set of system calls with wrappers that pass
// every call through, except the ones a test has armed to fail. Arm right
// before the call under test; reset() disarms everything.
#ifndef KALVOR_FAULT_INJECT_H
#define KALVOR_FAULT_INJECT_H

#include <cstddef>

namespace fault {

enum class call {
  sendmsg,
  recvmsg,  // and recvmmsg
  select,
  poll,
  connect,
  send,
  recvfrom,
  timer_create,
  timer_settime,
  bind,
  pthread_create,  // the result is the error number, as pthread_create returns it
  eventfd,
  socket,
  count_  // number of calls above
};

// The nth later malloc of exactly size bytes (any size when size is 0)
// returns null with errno ENOMEM, and so do the count - 1 matching ones after it.
void fail_malloc(size_t size, int nth = 1, int count = 1);

// The nth later call of fn (on descriptor fd, or any when fd is -1) returns
// result with errno err instead of running, and so do the count - 1 matching
// calls after it. A result of -1 is a plain failure; for send a positive
// result below the length makes a short send (the bytes are not sent).
void fail_call(call fn, int err, int nth = 1, int count = 1, long result = -1, int fd = -1);

// The first pthread_mutex_lock that a thread makes after its next
// successful pthread_join returns EINVAL without locking: the relock of a
// caller that joined a thread with its own lock let go.
void fail_mutex_after_join();

// Calls of fn seen since the last reset, failed or not.
int calls(call fn);
// Allocations failed since the last reset.
int failed_mallocs();

void reset();

}  // namespace fault

#endif
