// SPDX-License-Identifier: Apache-2.0
#include "fault_inject.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace fault {
namespace {

// The fields are atomics because a test may arm a plan while other threads are making calls.
// remaining is the switch: at zero or less the plan is disarmed and the other fields have no
// effect.
struct plan {
  std::atomic<int> skip{0};       // matching calls still to pass before failing
  std::atomic<int> remaining{0};  // failures still to make
  std::atomic<int> err{0};
  std::atomic<long> result{-1};
  std::atomic<int> fd{-1};
  std::atomic<size_t> size{0};  // malloc only
};

plan malloc_plan;
std::atomic<int> malloc_failures{0};
plan call_plans[static_cast<int>(call::count_)];
std::atomic<int> call_counts[static_cast<int>(call::count_)];
std::atomic<bool> mutex_after_join{false};
// Set on a thread by a join that was armed: its next mutex lock fails.
thread_local bool fail_next_mutex_lock = false;

// True when this call is to fail; err and result then say how.
bool take(plan &p, int fd_of_call, long &result) {
  // Pairs with the release store that arms the plan: a thread that sees the new count also sees
  // the fields written before it.
  if (p.remaining.load(std::memory_order_acquire) <= 0) return false;
  const int wanted_fd = p.fd.load();
  // A call on another descriptor leaves before skip is touched, so it does not count towards the
  // nth match.
  if (wanted_fd >= 0 && wanted_fd != fd_of_call) return false;
  // fetch_sub returns the value before the subtraction. With nth = 3 and count = 2, skip starts at
  // 2: the first two matches see 2 and 1 and pass, the third sees 0 and fails, the fourth sees -1
  // and fails, and the fifth finds remaining at 0 and passes.
  if (p.skip.fetch_sub(1) > 0) return false;
  if (p.remaining.fetch_sub(1) <= 0) return false;
  errno = p.err.load();
  result = p.result.load();
  return true;
}

template <typename Fn>
Fn next(const char *name) {
  // RTLD_NEXT searches the objects after this one; an ordinary lookup could return the wrapper
  // itself, which would then call itself without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail_malloc(size_t size, int nth, int count) {
  malloc_plan.size = size;
  malloc_plan.err = ENOMEM;
  malloc_plan.result = 0;
  malloc_plan.fd = -1;
  malloc_plan.skip = nth - 1;
  malloc_plan.remaining.store(count, std::memory_order_release);
}

void fail_call(call fn, int err, int nth, int count, long result, int fd) {
  plan &p = call_plans[static_cast<int>(fn)];
  p.err = err;
  p.result = result;
  p.fd = fd;
  p.skip = nth - 1;
  p.remaining.store(count, std::memory_order_release);
}

void fail_mutex_after_join() { mutex_after_join.store(true, std::memory_order_release); }

int calls(call fn) { return call_counts[static_cast<int>(fn)].load(); }
int failed_mallocs() { return malloc_failures.load(); }

void reset() {
  malloc_plan.remaining = 0;
  malloc_failures = 0;
  for (auto &p : call_plans) p.remaining = 0;
  for (auto &c : call_counts) c = 0;
  mutex_after_join = false;
}

}  // namespace fault

using fault::call;

namespace {

bool intercept(call fn, int fd, long &result) {
  ++fault::call_counts[static_cast<int>(fn)];
  return fault::take(fault::call_plans[static_cast<int>(fn)], fd, result);
}

}  // namespace

extern "C" {

// The mutex lock to pass calls on to: a sanitizer's, when one is linked in,
// else the C library's, looked up without a function-local static (its
// guard may lock a mutex itself); two threads may both look it up.
int __interceptor_pthread_mutex_lock(pthread_mutex_t *mutex) __attribute__((weak));
using mutex_lock_fn = int (*)(pthread_mutex_t *);
std::atomic<mutex_lock_fn> real_mutex_lock{nullptr};

int pthread_mutex_lock(pthread_mutex_t *mutex) {
  if (fault::fail_next_mutex_lock) {
    fault::fail_next_mutex_lock = false;
    return EINVAL;
  }
  if (__interceptor_pthread_mutex_lock != nullptr) return __interceptor_pthread_mutex_lock(mutex);
  mutex_lock_fn real = real_mutex_lock.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = fault::next<mutex_lock_fn>("pthread_mutex_lock");
    real_mutex_lock.store(real, std::memory_order_release);
  }
  return real(mutex);
}

int __interceptor_pthread_join(pthread_t thread, void **ret) __attribute__((weak));

int pthread_join(pthread_t thread, void **ret) {
  static auto real = __interceptor_pthread_join != nullptr ? __interceptor_pthread_join
                                                           : fault::next<int (*)(pthread_t, void **)>("pthread_join");
  const int rc = real(thread, ret);
  if (rc == 0 && fault::mutex_after_join.exchange(false)) fault::fail_next_mutex_lock = true;
  return rc;
}

// The allocator to pass calls on to: a sanitizer's, when one is linked in,
// else the C library's. No dlsym here: the dynamic loader itself allocates
// through this function before any lookup could run.
void *__interceptor_malloc(size_t size) __attribute__((weak));
void *__libc_malloc(size_t size);

void *malloc(size_t size) {
  fault::plan &p = fault::malloc_plan;
  if (p.remaining.load(std::memory_order_acquire) > 0) {
    const size_t wanted = p.size.load();
    long unused;
    if ((wanted == 0 || wanted == size) && fault::take(p, -1, unused)) {
      ++fault::malloc_failures;
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  // Looked up before the plan is asked, so the lookup cannot overwrite the errno that an injected
  // failure sets. The static keeps the pointer for later calls; the wrappers below follow the same
  // order.
  static auto real = fault::next<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
  long result;
  if (intercept(call::sendmsg, fd, result)) return result;
  return real(fd, msg, flags);
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  static auto real = fault::next<ssize_t (*)(int, struct msghdr *, int)>("recvmsg");
  long result;
  if (intercept(call::recvmsg, fd, result)) return result;
  return real(fd, msg, flags);
}

// The same plan as recvmsg: a batch read is a receive too.
int recvmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags, struct timespec *timeout) {
  static auto real = fault::next<int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *)>("recvmmsg");
  long result;
  if (intercept(call::recvmsg, fd, result)) return static_cast<int>(result);
  return real(fd, msgs, n, flags, timeout);
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout) {
  static auto real = fault::next<int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *)>("select");
  long result;
  if (intercept(call::select, -1, result)) return static_cast<int>(result);
  return real(nfds, readfds, writefds, exceptfds, timeout);
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  static auto real = fault::next<int (*)(struct pollfd *, nfds_t, int)>("poll");
  long result;
  // Matching looks at the first entry alone: a plan armed for a descriptor further on in fds does
  // not fire.
  if (intercept(call::poll, nfds > 0 ? fds[0].fd : -1, result)) return static_cast<int>(result);
  return real(fds, nfds, timeout);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  static auto real = fault::next<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
  long result;
  if (intercept(call::connect, fd, result)) return static_cast<int>(result);
  return real(fd, addr, len);
}

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  static auto real = fault::next<int (*)(int, const struct sockaddr *, socklen_t)>("bind");
  long result;
  if (intercept(call::bind, fd, result)) return static_cast<int>(result);
  return real(fd, addr, len);
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  static auto real = fault::next<ssize_t (*)(int, const void *, size_t, int)>("send");
  long result;
  if (intercept(call::send, fd, result)) return result;
  return real(fd, buf, len, flags);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr, socklen_t *addr_len) {
  static auto real = fault::next<ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *)>("recvfrom");
  long result;
  if (intercept(call::recvfrom, fd, result)) return result;
  return real(fd, buf, len, flags, addr, addr_len);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  static auto real =
      fault::next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
  long result;
  if (intercept(call::pthread_create, -1, result)) return errno;
  return real(thread, attr, start, arg);
}

int eventfd(unsigned int count, int flags) {
  static auto real = fault::next<int (*)(unsigned int, int)>("eventfd");
  long result;
  if (intercept(call::eventfd, -1, result)) return static_cast<int>(result);
  return real(count, flags);
}

int socket(int domain, int type, int protocol) {
  static auto real = fault::next<int (*)(int, int, int)>("socket");
  long result;
  if (intercept(call::socket, -1, result)) return static_cast<int>(result);
  return real(domain, type, protocol);
}

int timer_create(clockid_t clock, struct sigevent *event, timer_t *timer) {
  static auto real = fault::next<int (*)(clockid_t, struct sigevent *, timer_t *)>("timer_create");
  long result;
  // There is no descriptor to compare, so -1 is passed, and a plan armed for a particular fd never
  // matches here.
  if (intercept(call::timer_create, -1, result)) return static_cast<int>(result);
  return real(clock, event, timer);
}

int timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old) {
  static auto real =
      fault::next<int (*)(timer_t, int, const struct itimerspec *, struct itimerspec *)>("timer_settime");
  long result;
  if (intercept(call::timer_settime, -1, result)) return static_cast<int>(result);
  return real(timer, flags, value, old);
}

}  // extern "C"
