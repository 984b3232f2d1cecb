// SPDX-License-Identifier: Apache-2.0
// What the library does about the interruptions of its calls: a host's
// pthread_cancel is held off for the span of a call, and the lines about
// waits that a signal interrupted are rate-limited.
#ifndef KALVOR_INTERRUPT_H
#define KALVOR_INTERRUPT_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace kalvor {

// Cancellation is disabled while it lives and restored after: a cancellation
// point inside a call (a condition wait, a poll, a log line's write) must not
// end the thread with a lock of the library held. A cancel that comes
// meanwhile is acted on at the host's next cancellation point after the
// call. Bionic has no pthread_cancel.
class no_cancel {
 public:
  no_cancel() {
#ifndef __BIONIC__
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
#endif
  }
  ~no_cancel() {
#ifndef __BIONIC__
    (void)pthread_setcancelstate(old_, nullptr);
#endif
  }
  no_cancel(const no_cancel &) = delete;
  no_cancel &operator=(const no_cancel &) = delete;

 private:
  int old_ = 0;
};

// Interrupted waits of one waiter: the first is reported, then at most one
// report a second, each with the number of interruptions since the last one.
// An interrupted wait is no error, but a flood of signals must not flood the
// log. Not shared between threads.
class interrupt_report {
 public:
  // Counts an interruption; true when it is to be reported, with the count
  // (this one included) in unreported().
  bool due() {
    pending_ += 1;
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (reported_ns_ != 0 && now_ns - reported_ns_ < 1000000000) return false;
    reported_ns_ = now_ns;
    return true;
  }
  // The count for the report that due() allowed; starts the next count.
  uint32_t take() {
    const uint32_t n = pending_;
    pending_ = 0;
    reports_ += 1;
    return n;
  }
  // Whether the report just taken is the first: it keeps the plain text.
  [[nodiscard]] bool first() const { return reports_ == 1; }

 private:
  uint32_t pending_ = 0;
  uint32_t reports_ = 0;
  int64_t reported_ns_ = 0;
};

}  // namespace kalvor

#endif  // KALVOR_INTERRUPT_H
