// SPDX-License-Identifier: Apache-2.0
// The wake-lock manager. Its time-out is read once per process, so every
// case runs in a child process of its own with its own property value.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "kalvor_log.h"
#include "kalvor_util.h"

#if defined(__SANITIZE_THREAD__)
// glibc starts the helper thread of SIGEV_THREAD timers behind the thread
// sanitizer's back, and the sanitizer crashes in it. Under tsan this program
// therefore provides the three timer calls itself, on glibc's model: the
// kernel timer signals one helper thread, which starts a detached thread for
// each expiry whose timer still exists. libkalvor binds to these definitions
// because the program exports its symbols.
namespace tsan_timers {

struct timer_entry {
  void (*notify)(union sigval);
  union sigval value;
  int kernel_id;
};

// Never destroyed: the helper thread outlives the program's static objects.
struct shim_state {
  std::mutex mutex;
  std::condition_variable helper_ready;
  std::map<uintptr_t, timer_entry> live;
  uintptr_t next_id = 1;
  pid_t helper_tid = 0;
};
shim_state &state() {
  static shim_state *const instance = new shim_state;
  return *instance;
}

int timer_signal() { return SIGRTMIN + 3; }

void *expiry_thread(void *arg) {
  const timer_entry entry = *static_cast<timer_entry *>(arg);
  delete static_cast<timer_entry *>(arg);
  entry.notify(entry.value);
  return nullptr;
}

void *helper_thread(void *) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, timer_signal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().helper_tid = gettid();
    state().helper_ready.notify_all();
  }
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&set, &info) < 0) continue;
    const auto id = reinterpret_cast<uintptr_t>(info.si_value.sival_ptr);
    timer_entry *copy = nullptr;
    {
      std::lock_guard<std::mutex> guard(state().mutex);
      auto it = state().live.find(id);
      if (it == state().live.end()) continue;  // deleted after it fired
      copy = new timer_entry(it->second);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attr, expiry_thread, copy) != 0) delete copy;
    pthread_attr_destroy(&attr);
  }
  return nullptr;
}

pid_t helper() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_t thread;
    pthread_create(&thread, nullptr, helper_thread, nullptr);
    pthread_detach(thread);
  });
  std::unique_lock<std::mutex> lock(state().mutex);
  state().helper_ready.wait(lock, [] { return state().helper_tid != 0; });
  return state().helper_tid;
}

}  // namespace tsan_timers

extern "C" int timer_create(clockid_t clock, struct sigevent *event, timer_t *out) {
  using namespace tsan_timers;
  if (event == nullptr || event->sigev_notify != SIGEV_THREAD || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const pid_t tid = helper();
  uintptr_t id;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    id = state().next_id++;
  }
  struct sigevent kernel_event {};
  kernel_event.sigev_notify = SIGEV_THREAD_ID;
  kernel_event.sigev_signo = timer_signal();
  kernel_event.sigev_value.sival_ptr = reinterpret_cast<void *>(id);
  kernel_event._sigev_un._tid = tid;
  int kernel_id = -1;
  if (syscall(SYS_timer_create, clock, &kernel_event, &kernel_id) != 0) return -1;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().live[id] = {event->sigev_notify_function, event->sigev_value, kernel_id};
  }
  *out = reinterpret_cast<timer_t>(id);
  return 0;
}

extern "C" int timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old) {
  using namespace tsan_timers;
  int kernel_id;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    auto it = state().live.find(reinterpret_cast<uintptr_t>(timer));
    if (it == state().live.end()) {
      errno = EINVAL;
      return -1;
    }
    kernel_id = it->second.kernel_id;
  }
  return static_cast<int>(syscall(SYS_timer_settime, kernel_id, flags, value, old));
}

extern "C" int timer_delete(timer_t timer) {
  using namespace tsan_timers;
  int kernel_id;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    auto it = state().live.find(reinterpret_cast<uintptr_t>(timer));
    if (it == state().live.end()) {
      errno = EINVAL;
      return -1;
    }
    kernel_id = it->second.kernel_id;
    state().live.erase(it);
  }
  return static_cast<int>(syscall(SYS_timer_delete, kernel_id));
}
#endif  // __SANITIZE_THREAD__

namespace {

using namespace std::chrono_literals;
using fake::sink;

constexpr const char *kProp = "persist.data.kalvor.wl.timeout";

// Runs body in a forked child with the property set (or unset) and expects
// the child to pass. The child's failures print on the shared stdout; it
// leaves through exit() so that the sanitizers' exit checks run.
void in_child(std::optional<std::string> timeout, const std::function<void()> &body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fake::reset();
    if (timeout) fake::set_property(kProp, *timeout);
    body();
    std::this_thread::sleep_for(50ms);  // let a finished expiry thread end
    std::fflush(stdout);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Waits up to limit for pred.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Android-log records with this exact text, at this priority.
int count_exact(const std::string &text, int priority) {
  int n = 0;
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.text == text && r.priority == priority) ++n;
  }
  return n;
}

int index_of(const std::string &text) {
  const auto all = fake::texts(sink::android);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int lock_traces() { return fake::count(sink::android, ">>>>>> LOCK MUTEX 0x"); }

// POSIX timers of this process, as the kernel lists them.
int live_timers() {
  std::ifstream in("/proc/self/timers");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ID:", 0) == 0) ++n;
  }
  return n;
}

std::string err_text(int err) { return std::strerror(err); }

const std::string kAcquireCount = "kalvor_util_wakelock_acquire(): Waklock ref_count [";
const std::string kReleaseCount = "kalvor_util_wakelock_release(): Waklock ref_count [";
const std::string kAlreadyReleased = "kalvor_util_wakelock_release(): wakelock already released";
const std::string kExpired = "kalvor_util_wakelock_timeout(): Wakelock timer expired, releasing pending wakelocks...";
const std::string kReleasing = "(): Releasing wakelock [kalvor_wl]";

TEST(WakeLock, DefaultTimeoutCountsAndRestartsTheTimer) {
  in_child(std::nullopt, [] {
    EXPECT_EQ(kalvor_util_get_wakelock_timeout(), 2);
    EXPECT_EQ(kalvor_util_get_wakelock_timeout(), 2);
    EXPECT_EQ(count_exact("property [persist.data.kalvor.wl.timeout] value[2]", ANDROID_LOG_INFO), 1)
        << fake::android_transcript();

    // Acquires one second apart: each re-arms the two-second timer, so the
    // first timer's expiry (at 2 s) never comes.
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(1s);
      kalvor_util_wakelock_acquire();
      EXPECT_EQ(live_timers(), 1);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fake::count(sink::android, kExpired), 0);
    EXPECT_EQ(fake::acquire_calls.load(), 1);
    EXPECT_EQ(fake::count(sink::android, "kalvor_util_wakelock_acquire(): resetting timer for wakelock"), 2);
    EXPECT_EQ(count_exact("kalvor_util_wakelock_acquire(): Acquiring wakelock [kalvor_wl]", ANDROID_LOG_INFO), 1);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(count_exact(kAcquireCount + std::to_string(n) + "]", ANDROID_LOG_INFO), 1);

    for (int i = 0; i < 3; ++i) kalvor_util_wakelock_release();
    EXPECT_EQ(fake::release_calls.load(), 1);
    for (int n = 2; n >= 0; --n) EXPECT_EQ(count_exact(kReleaseCount + std::to_string(n) + "]", ANDROID_LOG_INFO), 1);
    // The platform lock goes in the third release, before the count reaches 0.
    const int releasing = index_of("kalvor_util_wakelock_release" + kReleasing);
    EXPECT_GT(releasing, index_of(kReleaseCount + "1]"));
    EXPECT_LT(releasing, index_of(kReleaseCount + "0]"));
    EXPECT_EQ(live_timers(), 0);

    // Nothing outstanding: no platform call, a low-level line.
    kalvor_util_wakelock_release();
    EXPECT_EQ(fake::release_calls.load(), 1);
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);

    // Every operation traced its lock and unlock of the same mutex.
    EXPECT_EQ(lock_traces(), 7);
    EXPECT_EQ(fake::count(sink::android, "<<<<<< UNLOCK MUTEX 0x"), 7);
    const auto texts = fake::texts(sink::android);
    std::string first_lock;
    for (const auto &t : texts) {
      if (t.rfind(">>>>>> LOCK MUTEX ", 0) != 0) continue;
      if (first_lock.empty()) first_lock = t;
      EXPECT_EQ(t, first_lock);
      EXPECT_EQ(t.substr(t.size() - 8), " SUCCESS");
    }

    // The two timer calls on their own: no lock, no count.
    ASSERT_EQ(kalvor_util_start_wakelock_timer(), 0);
    EXPECT_EQ(live_timers(), 1);
    kalvor_util_delete_wakelock_timer();
    EXPECT_EQ(live_timers(), 0);
    kalvor_util_delete_wakelock_timer();
    EXPECT_EQ(live_timers(), 0);
    EXPECT_EQ(lock_traces(), 7);
  });
}

TEST(WakeLock, ExpiryDropsAllReferences) {
  in_child("1", [] {
    for (int i = 0; i < 3; ++i) kalvor_util_wakelock_acquire();
    ASSERT_TRUE(wait_for(
        [] { return fake::count(sink::android, "kalvor_util_wakelock_timeout(): Waklock ref_count [0]") == 1; }, 3s))
        << fake::android_transcript();
    EXPECT_EQ(count_exact(kExpired, ANDROID_LOG_INFO), 1);
    EXPECT_EQ(fake::count(sink::android, "kalvor_util_wakelock_timeout" + kReleasing), 1);
    EXPECT_EQ(fake::release_calls.load(), 1);
    EXPECT_EQ(live_timers(), 0);
    for (int i = 0; i < 3; ++i) kalvor_util_wakelock_release();
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 3);
    EXPECT_EQ(fake::release_calls.load(), 1);
  });
}

// Function names of the file lines: the names of the functions that log,
// never those of internal helpers.
std::vector<std::string> file_line_names(FILE *file) {
  std::vector<std::string> names;
  std::rewind(file);
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const std::string text(line);
    const size_t start = text.find("  ");  // after the stamp
    const size_t end = text.find(": ", start);
    if (start == std::string::npos || end == std::string::npos) continue;  // an empty line
    names.push_back(text.substr(start + 2, end - start - 2));
  }
  return names;
}

TEST(WakeLock, FileLinesNameTheExportedCall) {
  in_child("1", [] {
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Stored atomically: the expiry thread tests it without the lock.
    pthread_mutex_lock(&logging_mutex);
    __atomic_store_n(&logging_fd, file, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&logging_mutex);
    kalvor_log_to_file_mask = 0xf;
    fake::fail_releases = 1;  // one failed release: a retry line
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
    kalvor_util_wakelock_release();
    kalvor_util_wakelock_release();  // already released
    kalvor_util_wakelock_acquire();  // left to the timer
    ASSERT_TRUE(wait_for([] { return fake::release_calls.load() == 3; }, 5s));
    std::this_thread::sleep_for(50ms);  // the expiry's last lines
    pthread_mutex_lock(&logging_mutex);
    __atomic_store_n(&logging_fd, nullptr, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&logging_mutex);
    std::map<std::string, int> lines;
    for (const auto &name : file_line_names(file)) ++lines[name];
    std::fclose(file);
    EXPECT_EQ(lines.count("wakelock_lock"), 0u);
    EXPECT_EQ(lines.count("wakelock_unlock"), 0u);
    EXPECT_EQ(lines.count("wakelock_release_locked"), 0u);
    // Lock and unlock lines, counts, releasing, retry, already released.
    EXPECT_GE(lines["kalvor_util_wakelock_acquire"], 2 * 3 + 3);
    EXPECT_GE(lines["kalvor_util_wakelock_release"], 3 * 2 + 2 + 1 + 1 + 1);
    EXPECT_GE(lines["kalvor_util_wakelock_timeout"], 2 + 1 + 1 + 1);
    for (const auto &[name, n] : lines) EXPECT_TRUE(name.starts_with("kalvor_util_")) << name << " x" << n;
  });
}

TEST(WakeLock, StaleExpiryKeepsTheReferencesOfANewerArming) {
  in_child("1", [] {
    kalvor_util_wakelock_acquire();  // arms the first timer for one second
    // Park the next acquire inside the wake-lock mutex: its first trace line
    // needs logging_mutex, which this thread holds across the first timer's
    // expiry. That expiry's callback then waits for the mutex while the
    // acquire deletes its timer and arms a new one. (The mask stays as it is:
    // the timer threads read it without a lock, and the child ends here.)
    kalvor_log_to_file_mask |= KALVOR_LOG_MEDIUM;
    ASSERT_EQ(pthread_mutex_lock(&logging_mutex), 0);
    std::thread second([] { kalvor_util_wakelock_acquire(); });
    std::this_thread::sleep_for(1800ms);
    ASSERT_EQ(pthread_mutex_unlock(&logging_mutex), 0);
    second.join();

    // The stale callback takes the mutex (its trace is the third) and leaves
    // both references alone.
    ASSERT_TRUE(wait_for([] { return lock_traces() >= 3; }, 500ms)) << fake::android_transcript();
    EXPECT_EQ(fake::count(sink::android, kExpired), 0) << fake::android_transcript();
    EXPECT_EQ(fake::release_calls.load(), 0);
    EXPECT_EQ(count_exact(kAcquireCount + "2]", ANDROID_LOG_INFO), 1);
    EXPECT_EQ(live_timers(), 1);

    // The live timer's expiry still drops everything, once.
    ASSERT_TRUE(wait_for([] { return fake::count(sink::android, kExpired) == 1; }, 3s)) << fake::android_transcript();
    ASSERT_TRUE(wait_for([] { return fake::count(sink::android, "<<<<<< UNLOCK MUTEX") >= 4; }, 1s));
    EXPECT_EQ(fake::release_calls.load(), 1);
    EXPECT_EQ(fake::count(sink::android, "kalvor_util_wakelock_timeout(): Waklock ref_count [0]"), 1);
    EXPECT_EQ(live_timers(), 0);
    kalvor_util_wakelock_release();
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);
  });
}

TEST(WakeLock, ZeroOrNoNumberSwitchesTheManagerOff) {
  for (const char *value : {"0", "ab", " 0"}) {
    SCOPED_TRACE(value);
    in_child(value, [value] {
      kalvor_util_wakelock_acquire();
      kalvor_util_wakelock_release();
      kalvor_util_wakelock_acquire();
      kalvor_util_wakelock_release();
      EXPECT_EQ(kalvor_util_get_wakelock_timeout(), 0);
      EXPECT_EQ(fake::acquire_calls.load(), 0);
      EXPECT_EQ(fake::release_calls.load(), 0);
      EXPECT_EQ(fake::count(sink::android, "MUTEX"), 0);
      EXPECT_EQ(fake::count(sink::android, "ref_count"), 0);
      EXPECT_EQ(live_timers(), 0);
      EXPECT_EQ(
          count_exact(std::string("property [persist.data.kalvor.wl.timeout] value[") + value + "]", ANDROID_LOG_INFO),
          1);
    });
  }
}

TEST(WakeLock, OverlongPropertyFallsBackToTwoSeconds) {
  in_child("120", [] {
    EXPECT_EQ(kalvor_util_get_wakelock_timeout(), 2);
    EXPECT_EQ(count_exact("property [persist.data.kalvor.wl.timeout] has size [3] that exceeds max [2] default[2]\n",
                          ANDROID_LOG_ERROR),
              1)
        << fake::android_transcript();
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
    EXPECT_EQ(fake::acquire_calls.load(), 1);
    EXPECT_EQ(fake::release_calls.load(), 1);
  });
}

// An empty value reads as unset: wake locks stay on with the default.
TEST(WakeLock, EmptyPropertyKeepsTheDefault) {
  in_child("", [] {
    EXPECT_EQ(kalvor_util_get_wakelock_timeout(), 2);
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
    EXPECT_EQ(fake::acquire_calls.load(), 1);
    EXPECT_EQ(fake::release_calls.load(), 1);
  });
}

TEST(WakeLock, NegativeTimeoutFailsEveryArmingAndTakesNothing) {
  in_child("-1", [] {
    EXPECT_EQ(kalvor_util_get_wakelock_timeout(), -1);
    for (int i = 0; i < 3; ++i) kalvor_util_wakelock_acquire();
    EXPECT_EQ(count_exact("kalvor_util_start_wakelock_timer: settime failed\n", ANDROID_LOG_ERROR), 3);
    EXPECT_EQ(count_exact("kalvor_util_wakelock_acquire(): failed to create timer [" + std::to_string(EINVAL) + ":" +
                              err_text(EINVAL) + "]",
                          ANDROID_LOG_ERROR),
              3)
        << fake::android_transcript();
    EXPECT_EQ(fake::acquire_calls.load(), 0);
    EXPECT_EQ(fake::count(sink::android, "ref_count"), 0);
    // The unarmed timers are not left behind.
    EXPECT_EQ(live_timers(), 0);
    kalvor_util_wakelock_release();
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);
    EXPECT_EQ(fake::release_calls.load(), 0);
  });
}

TEST(WakeLock, FailedPlatformAcquireDeletesTheTimerAndIsRetried) {
  in_child("1", [] {
    fake::fail_acquire = true;
    kalvor_util_wakelock_acquire();
    EXPECT_EQ(count_exact("kalvor_util_wakelock_acquire: failed to acquire wake lock [" + std::to_string(EIO) + ":" +
                              err_text(EIO) + "]",
                          ANDROID_LOG_ERROR),
              1)
        << fake::android_transcript();
    EXPECT_EQ(fake::count(sink::android, "ref_count"), 0);
    EXPECT_EQ(live_timers(), 0);
    kalvor_util_wakelock_release();
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);
    EXPECT_EQ(fake::release_calls.load(), 0);

    fake::fail_acquire = false;
    kalvor_util_wakelock_acquire();
    EXPECT_EQ(fake::acquire_calls.load(), 2);
    EXPECT_EQ(count_exact(kAcquireCount + "1]", ANDROID_LOG_INFO), 1);
    kalvor_util_wakelock_release();
    EXPECT_EQ(fake::release_calls.load(), 1);
  });
}

TEST(WakeLock, FailedTimerCreationDropsOutstandingReferences) {
  in_child("2", [] {
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_acquire();
    // No queued signal may be allocated, so timer_create fails with EAGAIN.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
    kalvor_util_wakelock_acquire();
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &saved), 0);

    EXPECT_EQ(count_exact("kalvor_util_start_wakelock_timer:Error creating timer\n", ANDROID_LOG_ERROR), 1)
        << fake::android_transcript();
    EXPECT_EQ(count_exact("kalvor_util_wakelock_acquire(): failed to create timer [" + std::to_string(EAGAIN) + ":" +
                              err_text(EAGAIN) + "]",
                          ANDROID_LOG_ERROR),
              1);
    EXPECT_EQ(fake::release_calls.load(), 1);
    EXPECT_EQ(count_exact(kAcquireCount + "0]", ANDROID_LOG_INFO), 1);
    EXPECT_EQ(fake::count(sink::android, "kalvor_util_wakelock_acquire" + kReleasing), 1);
    EXPECT_EQ(live_timers(), 0);

    // Idle again: the next acquire takes the platform lock anew.
    kalvor_util_wakelock_acquire();
    EXPECT_EQ(fake::acquire_calls.load(), 2);
    EXPECT_EQ(count_exact(kAcquireCount + "1]", ANDROID_LOG_INFO), 2);
    kalvor_util_wakelock_release();
    EXPECT_EQ(fake::release_calls.load(), 2);
  });
}

// The one case that sits through the five one-second retries.
TEST(WakeLock, FailingPlatformReleaseIsTriedFiveTimes) {
  in_child(std::nullopt, [] {
    kalvor_util_wakelock_acquire();
    fake::fail_releases = 100;
    const auto begin = std::chrono::steady_clock::now();
    kalvor_util_wakelock_release();
    const auto took = std::chrono::steady_clock::now() - begin;
    fake::fail_releases = 0;
    EXPECT_GE(took, 4500ms);
    EXPECT_EQ(fake::release_calls.load(), 5);
    EXPECT_EQ(fake::count(sink::android, "kalvor_util_wakelock_release" + kReleasing), 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(count_exact("kalvor_util_wakelock_release: failed to release wake lock [" + std::to_string(EIO) + ":" +
                                err_text(EIO) + "]. Retrying..." + std::to_string(i),
                            ANDROID_LOG_ERROR),
                1)
          << fake::android_transcript();
    }
    EXPECT_EQ(count_exact(kReleaseCount + "0]", ANDROID_LOG_INFO), 1);
    EXPECT_EQ(live_timers(), 0);
    kalvor_util_wakelock_release();
    EXPECT_EQ(count_exact(kAlreadyReleased, ANDROID_LOG_DEBUG), 1);
    EXPECT_EQ(fake::release_calls.load(), 5);
  });
}

// Many threads acquire and release at once (a run for the thread sanitizer):
// the count ends at 0 with the platform lock released as often as taken.
TEST(WakeLock, ConcurrentAcquiresAndReleasesBalance) {
  in_child("1", [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
          kalvor_util_wakelock_acquire();
          kalvor_util_wakelock_release();
        }
      });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(fake::acquire_calls.load(), fake::release_calls.load());
    EXPECT_GE(fake::acquire_calls.load(), 1);
    EXPECT_EQ(fake::count(sink::android, kAlreadyReleased), 0);
    EXPECT_EQ(live_timers(), 0);
  });
}

}  // namespace
