// SPDX-License-Identifier: Apache-2.0
// The reference-counted wake lock and its safety timer.
#define KALVOR_LOG_SOURCE "src/kalvor_util_wakelock.cpp"

#include "kalvor_util.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kalvor_error_text.h"
#include "kalvor_interrupt.h"
#include "kalvor_log.h"

namespace {

using kalvor::error_text;

constexpr const char *kWakeLockName = KALVOR_UTIL_WAKELOCK_NAME;
constexpr const char *kTimeoutProperty = KALVOR_UTIL_WAKELOCK_TIMEOUT_PROP;
constexpr const char *kTimeoutDefault = "2";
constexpr int kTimeoutMaxLen = 2;
constexpr int kReleaseAttempts = 5;

// Everything but the disabled flag and the time-out cache is guarded by mutex.
struct wakelock_state {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int32_t ref_count = 0;
  timer_t timer{};
  bool timer_live = false;
  // Counts timer starts. Each timer carries its number in its notification
  // value, so an expiry that was already on its way when its timer was
  // deleted and replaced can see that it is stale.
  uint32_t arming = 0;
  struct sigevent notify {};
  bool notify_built = false;
};

wakelock_state wl;
std::atomic<bool> wl_disabled{false};
// The value is stored before the flag is raised, so a reader that sees the
// flag sees the final value.
std::atomic<int> timeout_value{0};
std::atomic<bool> timeout_read{false};

// The mutex helpers and the release steps log under the name of the call
// they work for (func), as its own lines.
void wakelock_lock(const char *func) {
  if (pthread_mutex_lock(&wl.mutex) == 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, ">>>>>> LOCK MUTEX %p SUCCESS", static_cast<void *>(&wl.mutex));
  } else {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, ">>>>>> LOCK MUTEX %p FAILURE", static_cast<void *>(&wl.mutex));
  }
}

void wakelock_unlock(const char *func) {
  if (pthread_mutex_unlock(&wl.mutex) == 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "<<<<<< UNLOCK MUTEX %p SUCCESS", static_cast<void *>(&wl.mutex));
  } else {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "<<<<<< UNLOCK MUTEX %p FAILURE", static_cast<void *>(&wl.mutex));
  }
}

// The release steps, with the mutex held; func is the exported operation
// (or the expiry) that carries them out and names itself in the messages.
void wakelock_release_locked(const char *func) {
  if (wl.ref_count == 1) {
    kalvor_util_delete_wakelock_timer();
    for (int failures = 0; failures < kReleaseAttempts;) {
      KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): Releasing wakelock [%s]", func, kWakeLockName);
      if (release_wake_lock(kWakeLockName) >= 0) break;
      const int err = errno;
      char text[128];
      KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s: failed to release wake lock [%d:%s]. Retrying...%d", func, err,
                     error_text(err, text, sizeof text), failures);
      ++failures;
      sleep(1);
    }
  }
  if (wl.ref_count <= 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_LOW, "%s(): wakelock already released", func);
  } else {
    --wl.ref_count;
    KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): Waklock ref_count [%d]", func, wl.ref_count);
  }
}

// The safety timer's notify function; runs on a thread of its own per expiry.
void kalvor_util_wakelock_timeout(union sigval value) {
  kalvor_log_func_entry();
  wakelock_lock(__func__);
  // Only the expiry of the live timer drops references: a stale one would
  // take away those of the acquire that replaced its timer.
  const bool live = wl.timer_live && static_cast<uint32_t>(value.sival_int) == wl.arming;
  if (live && wl.ref_count >= 1) {
    kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Wakelock timer expired, releasing pending wakelocks...", __func__);
    wl.ref_count = 1;
    wakelock_release_locked(__func__);
  }
  wakelock_unlock(__func__);
  kalvor_log_func_exit();
}

// ---- Wake lock across fork ----------------------------------------------------
//
// No thread the child does not have may leave it the wake-lock mutex held:
// before a fork the handler takes it (after any acquire, release or expiry
// under way), parent and child let go of it after. The child has no timer
// of its parent's (timers are not inherited, nor their threads) and holds no
// reference: the platform wake lock it would name is its parent's, so it
// starts at a count of 0 and its first acquire takes the lock afresh.
// Installed at load time, after the log's handlers: the prepare handlers
// run in the reverse order, so this one waits for a holder that is logging
// before the log's takes logging_mutex.

void wakelock_fork_prepare() { (void)pthread_mutex_lock(&wl.mutex); }
void wakelock_fork_parent() { (void)pthread_mutex_unlock(&wl.mutex); }
void wakelock_fork_child() {
  wl.ref_count = 0;
  wl.timer_live = false;
  (void)pthread_mutex_unlock(&wl.mutex);
}

__attribute__((constructor(104))) void wakelock_install_fork_handlers() {
  (void)pthread_atfork(wakelock_fork_prepare, wakelock_fork_parent, wakelock_fork_child);
}

// atoi without its undefined overflow.
int parse_int(const char *text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// True (and the flag raised) when the manager is switched off for good.
bool wakelock_disabled() {
  if (wl_disabled.load(std::memory_order_relaxed)) return true;
  if (kalvor_util_get_wakelock_timeout() == 0) {
    wl_disabled.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// The acquire steps, with the mutex held: a fresh safety timer, and the
// platform wake lock at the first reference.
void wakelock_acquire_locked(const char *func) {
  if (wl.ref_count >= 1) {
    kalvor_util_delete_wakelock_timer();
    KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): resetting timer for wakelock", func);
  }
  if (kalvor_util_start_wakelock_timer() != 0) {
    const int err = errno;
    char text[128];
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): failed to create timer [%d:%s]", func, err,
                   error_text(err, text, sizeof text));
    // Without a safety timer no reference may stay outstanding.
    if (wl.ref_count >= 1) {
      wl.ref_count = 1;
      wakelock_release_locked(func);
    }
  } else {
    bool held = true;
    if (wl.ref_count == 0) {
      KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): Acquiring wakelock [%s]", func, kWakeLockName);
      if (acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLockName) < 0) {
        const int err = errno;
        char text[128];
        KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s: failed to acquire wake lock [%d:%s]", func, err,
                       error_text(err, text, sizeof text));
        kalvor_util_delete_wakelock_timer();
        held = false;
      }
    }
    if (held) {
      ++wl.ref_count;
      KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): Waklock ref_count [%d]", func, wl.ref_count);
    }
  }
}

// An acquire or release (step, run with the mutex held) unless the manager
// is switched off; func names the exported call in the messages.
void wakelock_step(const char *func, void (*step)(const char *)) {
  if (wakelock_disabled()) return;
  wakelock_lock(func);
  step(func);
  wakelock_unlock(func);
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_util_get_wakelock_timeout(void) {
  kalvor_log_func_entry();
  if (timeout_read.load(std::memory_order_acquire)) {
    const int cached = timeout_value.load(std::memory_order_relaxed);
    kalvor_log_func_exit();
    return cached;
  }
  char value[PROPERTY_VALUE_MAX];
  std::memset(value, 0, sizeof value);
  const int len = property_get(kTimeoutProperty, value, kTimeoutDefault);
  value[sizeof value - 1] = '\0';
  const char *taken = value;
  if (len <= kTimeoutMaxLen) {
    kalvor_log(KALVOR_LOG_MEDIUM, "property [%s] value[%s]", kTimeoutProperty, value);
  } else {
    kalvor_log(KALVOR_LOG_ERROR, "property [%s] has size [%d] that exceeds max [%d] default[%s]\n", kTimeoutProperty,
               len, kTimeoutMaxLen, kTimeoutDefault);
    taken = kTimeoutDefault;
  }
  const int timeout = parse_int(taken);
  timeout_value.store(timeout, std::memory_order_relaxed);
  timeout_read.store(true, std::memory_order_release);
  kalvor_log_func_exit();
  return timeout;
}

KALVOR_API int kalvor_util_start_wakelock_timer(void) {
  kalvor_log_func_entry();
  if (!wl.notify_built) {
    std::memset(&wl.notify, 0, sizeof wl.notify);
    wl.notify.sigev_notify = SIGEV_THREAD;
    wl.notify.sigev_notify_function = kalvor_util_wakelock_timeout;
    wl.notify.sigev_notify_attributes = nullptr;
    wl.notify.sigev_signo = 0;
    wl.notify_built = true;
  }
  // timer_create copies the record, value included.
  wl.notify.sigev_value.sival_int = static_cast<int>(++wl.arming);
  timer_t timer;
  if (timer_create(CLOCK_REALTIME, &wl.notify, &timer) != 0) {
    const int err = errno;
    kalvor_log(KALVOR_LOG_ERROR, "%s:Error creating timer\n", __func__);
    kalvor_log_func_exit();
    errno = err;  // for the caller's message
    return -1;
  }
  wl.timer = timer;
  wl.timer_live = true;
  struct itimerspec period {};
  period.it_value.tv_sec = static_cast<time_t>(kalvor_util_get_wakelock_timeout());
  if (timer_settime(wl.timer, 0, &period, nullptr) != 0) {
    const int err = errno;
    kalvor_log(KALVOR_LOG_ERROR, "%s: settime failed\n", __func__);
    // An unarmed timer would otherwise stay behind: an acquire at count 0
    // starts the next one without deleting first.
    kalvor_util_delete_wakelock_timer();
    kalvor_log_func_exit();
    errno = err;  // for the caller's message
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API void kalvor_util_delete_wakelock_timer(void) {
  if (wl.timer_live) {
    (void)timer_delete(wl.timer);
    wl.timer_live = false;
  }
}

KALVOR_API void kalvor_util_wakelock_acquire(void) {
  // A cancel at a log line's write must not leave the mutex held.
  const kalvor::no_cancel no_cancel;
  kalvor_log_func_entry();
  wakelock_step(__func__, wakelock_acquire_locked);
  kalvor_log_func_exit();
}

KALVOR_API void kalvor_util_wakelock_release(void) {
  // As for acquire; the retries' sleep is a cancellation point too.
  const kalvor::no_cancel no_cancel;
  kalvor_log_func_entry();
  wakelock_step(__func__, wakelock_release_locked);
  kalvor_log_func_exit();
}
}  // extern "C"
