// SPDX-License-Identifier: Apache-2.0
// The wake-lock manager beside the bare work it cannot avoid: a mutex
// lock/unlock per call and one POSIX timer created, armed and deleted per
// arming. Logging is switched off (util_log_mask 0) and the host platform
// keeps wake locks in the process, so the figures show the manager itself.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>

#include "kalvor_platform.h"
#include "kalvor_util.h"

namespace {

void quiet() {
  util_log_mask = 0;
  setenv("KALVOR_WAKE_LOCKS", "process", 1);
}

void notify(union sigval) {}

struct bare_timer {
  struct sigevent event {};
  bare_timer() {
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = notify;
  }
  timer_t start() {
    timer_t timer;
    timer_create(CLOCK_REALTIME, &event, &timer);
    struct itimerspec period {};
    period.it_value.tv_sec = 2;
    timer_settime(timer, 0, &period, nullptr);
    return timer;
  }
};

// Idle to held and back: one arming, two mutex holds.
void BM_WakeLockAcquireRelease_Baseline(benchmark::State &state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bare_timer bare;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    timer_t timer = bare.start();
    pthread_mutex_unlock(&mutex);
    pthread_mutex_lock(&mutex);
    timer_delete(timer);
    pthread_mutex_unlock(&mutex);
  }
}
BENCHMARK(BM_WakeLockAcquireRelease_Baseline);

void BM_WakeLockAcquireRelease(benchmark::State &state) {
  quiet();
  for (auto _ : state) {
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
  }
}
BENCHMARK(BM_WakeLockAcquireRelease);

// With a reference already held: the acquire re-arms (delete, create, arm)
// and the release only counts down.
void BM_WakeLockNestedAcquireRelease_Baseline(benchmark::State &state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bare_timer bare;
  timer_t timer = bare.start();
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    timer_delete(timer);
    timer = bare.start();
    pthread_mutex_unlock(&mutex);
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  timer_delete(timer);
}
BENCHMARK(BM_WakeLockNestedAcquireRelease_Baseline);

void BM_WakeLockNestedAcquireRelease(benchmark::State &state) {
  quiet();
  kalvor_util_wakelock_acquire();
  for (auto _ : state) {
    kalvor_util_wakelock_acquire();
    kalvor_util_wakelock_release();
  }
  kalvor_util_wakelock_release();
}
BENCHMARK(BM_WakeLockNestedAcquireRelease);

}  // namespace
