// SPDX-License-Identifier: Apache-2.0
// Helpers of the tests that load the library the way real host processes do:
// a daemon process that multicasts events, bounded waits for children, and
// the thread sanitizer's consent to threads in forked children.
#ifndef KALVOR_HOST_SAFETY_H
#define KALVOR_HOST_SAFETY_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"

// Children of these tests fork while threads run and start threads of their
// own; the thread sanitizer allows that only when asked. The address
// sanitizer of this toolchain does not lock its allocator around a fork, so a
// child can inherit one of its locks held by a parent thread that was freeing
// memory; its quarantine, which allocates on every free, makes that likely:
// these programs run without it (every other check stays on).
#define KALVOR_ALLOW_THREADS_AFTER_FORK()                                        \
  extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; } \
  extern "C" const char *__asan_default_options() { return "quarantine_size_mb=0"; }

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

using clock = std::chrono::steady_clock;

inline long ms_since(clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
}

// The daemon: a process of its own that multicasts event messages to the
// event group, one every `pause` (none: as fast as it can), until destroyed.
class flood_daemon {
 public:
  explicit flood_daemon(std::chrono::microseconds pause) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the parent ended before the line above
    util_log_mask = 0;
    log_to_file = 0;
    kalvor_nl_sk_info sk{};
    if (kalvor_nl_open_sock(&sk, 16 /* NETLINK_GENERIC */, 0) != 0) _exit(3);
    kalvor_nl_event_info ev{};
    ev.param_mask = KALVOR_EVT_PARAM_LINK;
    for (uint32_t n = 0;; ++n) {
      ev.event = 1 + n % 12;
      ev.link = n;
      char *block = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) _exit(4);
      (void)kalvor_nl_send_msg(sk.fd, 0, block, static_cast<uint16_t>(len));
      std::free(block);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  ~flood_daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  flood_daemon(const flood_daemon &) = delete;
  flood_daemon &operator=(const flood_daemon &) = delete;

 private:
  pid_t pid_ = -1;
};

// Log lines of the levels in mask (all by default) to a scratch file while it lives. Children share the
// file's offset, so the library may rotate it: whatever stream logging_fd
// holds at the end is the one closed.
class log_everything {
 public:
  explicit log_everything(uint32_t mask = 0xff) {
    pthread_mutex_lock(&logging_mutex);
    saved_mask_ = kalvor_log_to_file_mask;
    saved_to_file_ = log_to_file;
    __atomic_store_n(&logging_fd, std::tmpfile(), __ATOMIC_RELAXED);
    kalvor_log_to_file_mask = mask;
    log_to_file = 1;
    pthread_mutex_unlock(&logging_mutex);
  }
  ~log_everything() {
    pthread_mutex_lock(&logging_mutex);
    FILE *file = __atomic_exchange_n(&logging_fd, nullptr, __ATOMIC_RELAXED);
    kalvor_log_to_file_mask = saved_mask_;
    log_to_file = saved_to_file_;
    pthread_mutex_unlock(&logging_mutex);
    if (file != nullptr) std::fclose(file);
  }
  log_everything(const log_everything &) = delete;
  log_everything &operator=(const log_everything &) = delete;

 private:
  uint32_t saved_mask_ = 0;
  uint8_t saved_to_file_ = 0;
};

// The first line of a small /proc file, or "?".
inline std::string proc_line(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return "?";
  char buf[512] = "";
  const bool got = std::fgets(buf, sizeof buf, file) != nullptr;
  std::fclose(file);
  std::string text = got ? buf : "?";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Where each thread of a process that does not end is waiting (its state,
// kernel wait channel and system call with arguments), on standard error:
// what a hung child leaves behind before it is killed.
inline void report_stuck_threads(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string stat = proc_line(task + "/stat");
    const size_t paren = stat.rfind(')');
    const std::string state = paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
    std::fprintf(stderr, "  pid %d thread %s (%s): state %s, wchan %s, syscall %s\n", static_cast<int>(pid),
                 entry->d_name, proc_line(task + "/comm").c_str(), state.c_str(), proc_line(task + "/wchan").c_str(),
                 proc_line(task + "/syscall").c_str());
  }
  closedir(dir);
}

// Waits up to `limit` for the child to end; kills it when it does not, after
// reporting where its threads wait. Its wait status, or -1 when it had to be
// killed.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -2;
    if (clock::now() >= until) {
      report_stuck_threads(pid);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace hostsafety

#endif  // KALVOR_HOST_SAFETY_H
