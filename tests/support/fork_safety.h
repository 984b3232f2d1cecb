// SPDX-License-Identifier: Apache-2.0
// Forks in the tests that load the library as host processes do, under the
// sanitizers: their consent to threads in forked children, fresh thread
// identifiers there, and a gate that keeps forks out of library calls.
#ifndef KALVOR_TEST_FORK_SAFETY_H
#define KALVOR_TEST_FORK_SAFETY_H

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

// Children of these tests fork while threads run and start threads of their
// own; the thread sanitizer allows that only when asked. The address
// sanitizer of this toolchain does not lock its allocator around a fork, so a
// child can inherit one of its locks held by a parent thread that was freeing
// memory; its quarantine, which allocates on every free, makes that likely:
// these programs run without it (every other check stays on). This
// toolchain keeps a per-thread quarantine when only the global one is off.
#define KALVOR_ALLOW_THREADS_AFTER_FORK()                                        \
  extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; } \
  extern "C" const char *__asan_default_options() { return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"; }

namespace hostsafety {

// Call first thing in a forked child that starts threads. The thread
// sanitizer keeps the parent's threads registered in the child and dies when
// a new thread gets one of their identifiers, which the C library hands out
// again by reusing their cached stacks; a larger default stack size makes new
// threads take fresh memory instead. Nothing changes without the sanitizer.
inline void fresh_thread_ids_after_fork() {
#if defined(__SANITIZE_THREAD__)
#define KALVOR_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KALVOR_TSAN_BUILD 1
#endif
#endif
#ifdef KALVOR_TSAN_BUILD
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_setstacksize(&attr, (size > 0 ? size : 8u << 20) + (1u << 20));
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

// Whether this build runs under the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The address sanitizer of this toolchain does not take its allocator's
// size-class locks around a fork either: a thread of the parent that is
// inside the allocator at the fork (every thread start allocates there)
// leaves the child's copy of that lock held, and the child's own first
// thread start then waits for it forever (seen as a child stuck in
// SizeClassAllocator64::GetFromAllocator). Under that sanitizer a test's
// forks therefore wait until no other thread of the test is inside a call
// of the library (calls take the gate shared, forks alone), and a call that
// may start the listener thread stays in the gate until that thread has run
// a callback, by then past its start; the library's own locks get no such
// help. Without the sanitizer the gate does nothing.
class fork_gate {
 public:
  class call {
   public:
    explicit call(fork_gate &gate) : gate_(gate) {
      if (!kActive) return;
      std::unique_lock<std::mutex> lock(gate_.mutex_);
      gate_.changed_.wait(lock, [this] { return !gate_.forking_; });
      gate_.calls_ += 1;
    }
    ~call() {
      if (!kActive) return;
      std::lock_guard<std::mutex> lock(gate_.mutex_);
      gate_.calls_ -= 1;
      gate_.changed_.notify_all();
    }
    call(const call &) = delete;
    call &operator=(const call &) = delete;

   private:
    fork_gate &gate_;
  };

  bool active() const { return kActive; }

  // A fork that waiting calls do not overtake: new calls wait for it.
  pid_t fork() {
    if (!kActive) return ::fork();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !forking_; });
    forking_ = true;
    changed_.wait(lock, [this] { return calls_ == 0; });
    const pid_t pid = ::fork();
    if (pid != 0) {
      forking_ = false;
      changed_.notify_all();
    }
    return pid;
  }

 private:
  static constexpr bool kActive = kAddressSanitizer;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool forking_ = false;
  int calls_ = 0;
};

}  // namespace hostsafety

#endif  // KALVOR_TEST_FORK_SAFETY_H
