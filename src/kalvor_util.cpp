// SPDX-License-Identifier: Apache-2.0
// Daemon utilities: the reference-counted wake lock with its safety timer,
// the circular list, address and IPsec text, and daemonizing.
#define KALVOR_LOG_SOURCE "src/kalvor_util.cpp"

#include "kalvor_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "kalvor_error_text.h"
#include "kalvor_log.h"

// Keeps one system wake lock for any number of nested callers, queues pointers in a fixed ring,
// turns address and key records into text, and detaches the process from its terminal. An acquire
// starts a fresh one-shot timer before it raises the count; a release, or the timer's expiry on
// another thread, lowers it through one shared routine. That state sits in wl under its mutex,
// which the timer start and delete calls leave to their caller to hold. The list and text calls
// keep no state of their own and report failure as -1 or a null name.
static_assert(sizeof(kalvor_ip_addr_info) == 24);
// Callers hand in the list structure, so its layout is part of the interface: eleven pointers plus
// 8 bytes for the rest. A further member or slot stops the build here instead of silently moving
// the indexes.
static_assert(sizeof(kalvor_util_circ_list_info) == 11 * sizeof(void *) + 8);

namespace {

using kalvor::error_text;

// ---- Wake lock ---------------------------------------------------------------

constexpr const char *kWakeLockName = KALVOR_UTIL_WAKELOCK_NAME;
constexpr const char *kTimeoutProperty = KALVOR_UTIL_WAKELOCK_TIMEOUT_PROP;
// In seconds, and kept as text because property_get takes its default as a string. It also
// replaces a property value that is too long.
constexpr const char *kTimeoutDefault = "2";
// Counted in characters, not seconds: "99" is the largest time-out that gets through, while "100"
// has three characters and falls back to the default.
constexpr int kTimeoutMaxLen = 2;
// Each failure is followed by a one second pause with the mutex held, so a release that keeps
// failing makes other acquires, releases and expiries wait about five seconds.
constexpr int kReleaseAttempts = 5;

// Everything but the disabled flag and the time-out cache is guarded by mutex.
struct wakelock_state {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // The system wake lock is taken on the step from 0 to 1 and given back on the step from 1 to 0.
  // Steps in between change this number and, for an acquire, restart the timer.
  int32_t ref_count = 0;
  timer_t timer{};
  // timer_t has no value reserved for "no timer", so this flag alone tells whether timer may be
  // passed to timer_delete or timer_settime.
  bool timer_live = false;
  // Counts timer starts. Each timer carries its number in its notification
  // value, so an expiry that was already on its way when its timer was
  // deleted and replaced can see that it is stale.
  uint32_t arming = 0;
  // Filled in at the first timer start and reused afterwards; from then on only its value member
  // changes, to carry the new arming number.
  struct sigevent notify {};
  bool notify_built = false;
};

wakelock_state wl;
// Goes from false to true and is never lowered again. Relaxed order is enough, since no other data
// is published through it.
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
  // Only the last reference touches the timer and the system lock. A release at count 3 just
  // leaves 2, and the timer started by the latest acquire keeps running.
  if (wl.ref_count == 1) {
    // This also clears timer_live, so an expiry already waiting for the mutex finds nothing to do
    // once this release lets go of it.
    kalvor_util_delete_wakelock_timer();
    // A success leaves the loop at once. The count is lowered further down even after five
    // failures, so the next acquire starts from 0 and asks for the system lock again.
    for (int failures = 0; failures < kReleaseAttempts;) {
      KALVOR_LOG_AS_(func, KALVOR_LOG_MEDIUM, "%s(): Releasing wakelock [%s]", func, kWakeLockName);
      if (release_wake_lock(kWakeLockName) >= 0) break;
      // Copied before any other call, because logging and text formatting may change errno.
      const int err = errno;
      char text[128];
      KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s: failed to release wake lock [%d:%s]. Retrying...%d", func, err,
                     error_text(err, text, sizeof text), failures);
      ++failures;
      sleep(1);
    }
  }
  // Reached with 0 by a release that has no matching acquire, or that comes after the timer has
  // dropped all references. Leaving the count alone keeps it from going negative, which would make
  // later acquires skip the test for 0.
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
  // For example, if the expiry of start 4 waits for the mutex while an acquire deletes that timer
  // and makes start 5, it carries 4 against an arming of 5 and is ignored.
  if (live && wl.ref_count >= 1) {
    kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Wakelock timer expired, releasing pending wakelocks...", __func__);
    // Forces the last-reference path whatever the count was: 3 becomes 1, the system lock is
    // released and the count ends at 0. Releases that those three callers still make then find the
    // lock already released.
    wl.ref_count = 1;
    wakelock_release_locked(__func__);
  }
  wakelock_unlock(__func__);
  kalvor_log_func_exit();
}

// atoi without its undefined overflow.
int parse_int(const char *text) {
  // strtol stops at the first character that is not part of the number, so "2s" gives 2. Text
  // without a leading number gives 0, which switches the manager off just as "0" does.
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// True (and the flag raised) when the manager is switched off for good.
bool wakelock_disabled() {
  if (wl_disabled.load(std::memory_order_relaxed)) return true;
  // The time-out is cached after its first read, so a later change of the property neither
  // disables nor re-enables the manager in this process.
  if (kalvor_util_get_wakelock_timeout() == 0) {
    wl_disabled.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// ---- Circular list -------------------------------------------------------------

constexpr int32_t kSlots = KALVOR_UTIL_CIRC_LIST_SLOTS;

// The indexes live in the caller's structure, so they are checked before each use as a subscript.
// The count helpers below also give meaningful results only for indexes in this range.
bool indexes_valid(const kalvor_util_circ_list_info *list) {
  return list->read_idx >= 0 && list->read_idx < kSlots && list->write_idx >= 0 && list->write_idx < kSlots;
}

// One slot always stays empty, so that equal indexes can only mean an empty list. With 11 slots,
// r=0 and w=0 give 10 free places, r=2 and w=5 give 7, and r=3 and w=2 give 0, a full list.
int32_t list_free(int32_t r, int32_t w) { return r > w ? r - w - 1 : kSlots - 1 + r - w; }
// The number of stored pointers, with the wrap added back when the write index is behind. With 11
// slots, r=9 and w=2 give 4: slots 9, 10, 0 and 1. For valid indexes this and list_free add up to
// kSlots - 1.
int32_t list_avail(int32_t r, int32_t w) { return w >= r ? w - r : w - r + kSlots; }

// ---- Address text ----------------------------------------------------------------

constexpr uint32_t kAddrBytes = sizeof(kalvor_ip_addr_info::addr);
constexpr int kTextSize = 150;        // working texts of the range conversion
constexpr size_t kScratchSize = 64;   // longest converter text: full IPv6 and "/-2147483648"

// Eight groups of four lowercase hex digits, never shortened.
void v6_full_text(const uint8_t *a, char (&out)[kScratchSize]) {
  // The text takes 39 characters and a terminator. Bytes appear in stored order, so a record that
  // begins 0x20 0x01 gives "2001:" at the front.
  std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
}

uint32_t host_v4(const kalvor_ip_addr_info *addr) {
  uint32_t value;
  std::memcpy(&value, addr->addr, sizeof value);
  return value;
}

// Copies a finished text into the caller's buffer if it fits; the storage
// checks guarantee that it does for every prefix length up to three digits.
bool put_text(std::string_view text, char *buf, uint32_t buf_len) {
  // Equality is refused too, because the terminator needs a byte of its own: an 11-character text
  // needs a buffer of at least 12. Nothing is written on failure.
  if (text.size() >= buf_len) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

// n is the result of snprintf. A negative one, an output error, becomes an empty text; any other
// must be below kScratchSize, or the view would run past the array.
std::string_view scratch_view(const char (&scratch)[kScratchSize], int n) {
  return {scratch, n < 0 ? 0 : static_cast<size_t>(n)};
}

// ---- IPsec names -------------------------------------------------------------------

struct code_name {
  int32_t code;
  const char *name;
};

constexpr std::array<code_name, 2> kProtoNames{{{2, "ah"}, {3, "esp"}}};
constexpr std::array<code_name, 1> kModeNames{{{1, "tunnel"}}};
constexpr std::array<code_name, 4> kIntegrityNames{
    {{5, "hmac(sha1)"}, {6, "hmac(sha256)"}, {7, "hmac(md5)"}, {12, "xcbc(aes)"}}};
constexpr std::array<code_name, 2> kEncryptionNames{{{9, "cbc(des)"}, {10, "cbc(des3_ede)"}}};
// The two AES codes are kept out of the table above because their name also depends on the mode
// fields of the record.
constexpr int32_t kEncAes = 12;
constexpr int32_t kEncAesAlt = 19;
constexpr int32_t kAesModeCbc = 1;
constexpr int32_t kAesModeCtr = 2;

// A code that is not in the table gives null, which the exported lookups pass on to their callers.
// The names are string literals, so they stay valid for the whole run and must not be freed.
template <size_t N>
constexpr const char *name_of(const std::array<code_name, N> &table, int32_t code) {
  for (const auto &entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

extern "C" {

// ---- Wake lock ---------------------------------------------------------------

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
  // An over-long value is replaced as a whole, not cut: "100" gives the default of 2, not 10.
  if (len <= kTimeoutMaxLen) {
    kalvor_log(KALVOR_LOG_MEDIUM, "property [%s] value[%s]", kTimeoutProperty, value);
  } else {
    kalvor_log(KALVOR_LOG_ERROR, "property [%s] has size [%d] that exceeds max [%d] default[%s]\n", kTimeoutProperty,
               len, kTimeoutMaxLen, kTimeoutDefault);
    taken = kTimeoutDefault;
  }
  // Threads that meet on the very first call may each get this far; each reads the property and
  // stores its own result, without a lock.
  const int timeout = parse_int(taken);
  timeout_value.store(timeout, std::memory_order_relaxed);
  timeout_read.store(true, std::memory_order_release);
  kalvor_log_func_exit();
  return timeout;
}

// Call with the mutex held and with any earlier timer deleted, since the new id overwrites the old
// one. Taking the mutex here would deadlock, because acquire already holds it.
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
  // Raised before the timer is armed, so that the delete in the failure branch below finds a timer
  // to remove.
  wl.timer_live = true;
  // The interval stays zero, so the timer fires once, and the flags of 0 below make the time
  // relative to now. A zero it_value would leave the timer unarmed; acquire avoids that by
  // returning early when the time-out is 0.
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
  // The check makes a second delete harmless, so callers need not know whether a timer is running.
  if (wl.timer_live) {
    (void)timer_delete(wl.timer);
    wl.timer_live = false;
  }
}

KALVOR_API void kalvor_util_wakelock_acquire(void) {
  kalvor_log_func_entry();
  // Tested before the mutex is touched: once disabled, neither acquire nor release locks anything,
  // starts a timer or changes the count.
  if (wakelock_disabled()) {
    kalvor_log_func_exit();
    return;
  }
  wakelock_lock(__func__);
  // Every nested acquire gives all holders the full time again. With a time-out of 2 seconds,
  // acquires at 0 s and 1.5 s lead to one expiry at about 3.5 s.
  if (wl.ref_count >= 1) {
    kalvor_util_delete_wakelock_timer();
    kalvor_log(KALVOR_LOG_MEDIUM, "%s(): resetting timer for wakelock", __func__);
  }
  // The timer comes before the system lock, so the lock is never requested without a running limit
  // on how long it can be held.
  if (kalvor_util_start_wakelock_timer() != 0) {
    const int err = errno;
    char text[128];
    kalvor_log(KALVOR_LOG_ERROR, "%s(): failed to create timer [%d:%s]", __func__, err,
               error_text(err, text, sizeof text));
    // Without a safety timer no reference may stay outstanding.
    if (wl.ref_count >= 1) {
      // The old timer is already gone at this point, so all nested references are dropped in one
      // step, as on an expiry. At count 0 there is nothing to give back.
      wl.ref_count = 1;
      wakelock_release_locked(__func__);
    }
  } else {
    bool held = true;
    if (wl.ref_count == 0) {
      kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Acquiring wakelock [%s]", __func__, kWakeLockName);
      if (acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLockName) < 0) {
        const int err = errno;
        char text[128];
        kalvor_log(KALVOR_LOG_ERROR, "%s: failed to acquire wake lock [%d:%s]", __func__, err,
                   error_text(err, text, sizeof text));
        // The count is still 0 here, so no later release would reach the delete. The timer is
        // removed now and the acquire ends with nothing held.
        kalvor_util_delete_wakelock_timer();
        held = false;
      }
    }
    if (held) {
      ++wl.ref_count;
      kalvor_log(KALVOR_LOG_MEDIUM, "%s(): Waklock ref_count [%d]", __func__, wl.ref_count);
    }
  }
  wakelock_unlock(__func__);
  kalvor_log_func_exit();
}

KALVOR_API void kalvor_util_wakelock_release(void) {
  kalvor_log_func_entry();
  if (wakelock_disabled()) {
    kalvor_log_func_exit();
    return;
  }
  wakelock_lock(__func__);
  wakelock_release_locked(__func__);
  wakelock_unlock(__func__);
  kalvor_log_func_exit();
}

// ---- Circular list -------------------------------------------------------------

KALVOR_API int kalvor_util_circ_list_init(kalvor_util_circ_list_info *list) {
  kalvor_log_func_entry();
  if (list == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  // Pointers still in the list are forgotten, not freed. Use this on a new structure, and destroy
  // on one that may hold data.
  for (auto &slot : list->slots) slot = nullptr;
  list->read_idx = 0;
  list->write_idx = 0;
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_util_circ_list_destroy(kalvor_util_circ_list_info *list) {
  kalvor_log_func_entry();
  if (list == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  if (!indexes_valid(list)) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid list=%p indexes r=%d, w=%d", static_cast<void *>(list), list->read_idx,
               list->write_idx);
    kalvor_log_func_exit();
    return -1;
  }
  // The fixed extent ties the array in the header to kSlots at compile time: a different array
  // size would not build.
  const std::span<void *, kSlots> slots(list->slots);
  int32_t r = list->read_idx;
  const int32_t w = list->write_idx;
  // Only the occupied slots are freed. If the list has wrapped, say r=9 and w=2 of 11 slots, the
  // first loop takes 9 and 10, and the second takes 0 and 1.
  if (r != w) {
    if (w < r) {
      for (int32_t i = r; i < kSlots; ++i) util_free(slots[static_cast<size_t>(i)]);
      r = 0;
    }
    for (int32_t i = r; i < w; ++i) util_free(slots[static_cast<size_t>(i)]);
  }
  // Clears the freed pointers and resets both indexes, so a second destroy frees nothing and the
  // list can be filled again.
  const int result = kalvor_util_circ_list_init(list);
  kalvor_log_func_exit();
  return result;
}

// Stores the pointer itself, not a copy of the data. Whatever is still queued at destroy goes to
// util_free, so it must be memory that util_free accepts. On failure the caller keeps the data.
// The list has no lock, so threads sharing one must take turns.
KALVOR_API int kalvor_util_enq_circ_list(kalvor_util_circ_list_info *list, void *data) {
  kalvor_log_func_entry();
  if (list == nullptr || data == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  if (!indexes_valid(list)) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid list=%p indexes r=%d, w=%d", static_cast<void *>(list), list->read_idx,
               list->write_idx);
    kalvor_log_func_exit();
    return -1;
  }
  const int32_t free_places = list_free(list->read_idx, list->write_idx);
  if (function_debug != 0) {
    kalvor_log(KALVOR_LOG_MEDIUM, "r=%d, w=%d, free=%d", list->read_idx, list->write_idx, free_places);
  }
  if (free_places == 0) {
    kalvor_log(KALVOR_LOG_ERROR, "no more free space to store data=%p", data);
    kalvor_log_func_exit();
    return -1;
  }
  list->slots[list->write_idx] = data;
  // Wraps from the last slot to 0. The free-place check above guarantees that this step cannot
  // make the indexes equal, which would turn a full list into an empty one.
  list->write_idx = (list->write_idx + 1) % kSlots;
  kalvor_log_func_exit();
  return 0;
}

// Takes the oldest pointer and hands it to the caller, who then has to free it. An empty list
// counts as a failure, and *data_out is left unchanged on every failure.
KALVOR_API int kalvor_util_deq_circ_list(kalvor_util_circ_list_info *list, void **data_out) {
  kalvor_log_func_entry();
  if (list == nullptr || data_out == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  if (!indexes_valid(list)) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid list=%p indexes r=%d, w=%d", static_cast<void *>(list), list->read_idx,
               list->write_idx);
    kalvor_log_func_exit();
    return -1;
  }
  const int32_t avail = list_avail(list->read_idx, list->write_idx);
  if (function_debug != 0) {
    kalvor_log(KALVOR_LOG_MEDIUM, "r=%d, w=%d, avail=%d", list->read_idx, list->write_idx, avail);
  }
  if (avail == 0) {
    kalvor_log(KALVOR_LOG_ERROR, "no more data available on list=%p", static_cast<void *>(list));
    kalvor_log_func_exit();
    return -1;
  }
  *data_out = list->slots[list->read_idx];
  // The slot keeps its old pointer but now lies outside the occupied range, so destroy will not
  // free it a second time.
  list->read_idx = (list->read_idx + 1) % kSlots;
  kalvor_log_func_exit();
  return 0;
}

// ---- Address text ----------------------------------------------------------------

KALVOR_API int kalvor_util_convert_ip_addr_to_str(const kalvor_ip_addr_info *addr, uint32_t prefix_len, char *buf,
                                                  uint32_t buf_len) {
  kalvor_log_func_entry();
  if (addr == nullptr || buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  char text[kScratchSize];
  int n = -1;
  if (addr->addr_type == KALVOR_IP_ADDR_TYPE_V4) {
    if (buf_len < KALVOR_IP_ADDR_V4_STR_MIN) {
      kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for V4 address", buf_len);
      kalvor_log_func_exit();
      return -1;
    }
    const uint8_t *a = addr->addr;
    n = prefix_len != 0 ? std::snprintf(text, sizeof text, "%d.%d.%d.%d/%d", a[0], a[1], a[2], a[3],
                                        static_cast<int>(prefix_len))
                        : std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  } else if (addr->addr_type == KALVOR_IP_ADDR_TYPE_V6) {
    if (buf_len < KALVOR_IP_ADDR_V6_STR_MIN) {
      kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for V6 address", buf_len);
      kalvor_log_func_exit();
      return -1;
    }
    // A separate array is needed because snprintf may not read from the buffer it is writing to.
    char full[kScratchSize];
    v6_full_text(addr->addr, full);
    n = prefix_len != 0 ? std::snprintf(text, sizeof text, "%s/%d", full, static_cast<int>(prefix_len))
                        : std::snprintf(text, sizeof text, "%s", full);
  } else {
    kalvor_log(KALVOR_LOG_ERROR, "kalvor_util_convert_ip_addr_to_str: unknown address type=%d", addr->addr_type);
    kalvor_log_func_exit();
    return -1;
  }
  // Only a prefix length of more than three digits can overflow the minimum.
  if (!put_text(scratch_view(text, n), buf, buf_len)) {
    if (addr->addr_type == KALVOR_IP_ADDR_TYPE_V4) {
      kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for V4 address", buf_len);
    } else {
      kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for V6 address", buf_len);
    }
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_util_convert_vek_ip_addr_to_str(const kalvor_ip_addr_info *addr, char *buf, uint32_t buf_len) {
  kalvor_log_func_entry();
  if (addr == nullptr || buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  char text[kScratchSize];
  int n = -1;
  if (addr->addr_type == KALVOR_IP_ADDR_TYPE_V4) {
    if (buf_len < KALVOR_IP_ADDR_V4_STR_MIN) {
      kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for V4 address", buf_len);
      kalvor_log_func_exit();
      return -1;
    }
    const uint32_t v = host_v4(addr);
    n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff),
                      static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff));
  } else if (addr->addr_type == KALVOR_IP_ADDR_TYPE_V6) {
    if (buf_len < KALVOR_IP_ADDR_V6_STR_MIN) {
      kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for V6 address", buf_len);
      kalvor_log_func_exit();
      return -1;
    }
    v6_full_text(addr->addr, text);
    n = static_cast<int>(std::strlen(text));
  } else {
    kalvor_log(KALVOR_LOG_ERROR, "kalvor_util_convert_vek_ip_addr_to_str: unknown address type=%d", addr->addr_type);
    kalvor_log_func_exit();
    return -1;
  }
  (void)put_text(scratch_view(text, n), buf, buf_len);  // fits: the storage checks above
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_util_convert_vek_ip_addr_range_to_str_range(const kalvor_ip_addr_info *start,
                                                                  const kalvor_ip_addr_info *end, char *buf,
                                                                  uint32_t buf_len) {
  kalvor_log_func_entry();
  // Early failures return without the exit trace.
  if (buf == nullptr || (start == nullptr && end == nullptr)) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid params!\n", __func__);
    return -1;
  }
  // With both ends present, the start's type alone decides how much storage is required. An
  // unknown type passes both checks and is rejected later by the converter.
  const kalvor_ip_addr_info *given = start != nullptr ? start : end;
  if (given->addr_type == KALVOR_IP_ADDR_TYPE_V4 && buf_len < KALVOR_IP_ADDR_V4_STR_MIN) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): insufficient storage [%u] for V4 address", __func__, buf_len);
    return -1;
  }
  if (given->addr_type == KALVOR_IP_ADDR_TYPE_V6 && buf_len < KALVOR_IP_ADDR_V6_STR_MIN) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): insufficient storage [%u] for V6 address", __func__, buf_len);
    return -1;
  }
  if (start == nullptr || end == nullptr) {
    if (kalvor_util_convert_vek_ip_addr_to_str(given, buf, buf_len) != 0) {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): Error converting address to string!\n", __func__);
      return -1;
    }
    kalvor_log_func_exit();
    return 0;
  }

  // Working in local texts leaves buf untouched until the whole result is known, so a failed call
  // does not alter it.
  char start_text[kTextSize];
  char end_text[kTextSize];
  std::memset(start_text, 0, sizeof start_text);
  std::memset(end_text, 0, sizeof end_text);
  if (kalvor_util_convert_vek_ip_addr_to_str(start, start_text, sizeof start_text) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert start address to string!\n", __func__);
    return -1;
  }
  kalvor_log(KALVOR_LOG_LOW, "%s(): Start address: %s", __func__, start_text);
  if (kalvor_util_convert_vek_ip_addr_to_str(end, end_text, sizeof end_text) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert end address to string!\n", __func__);
    return -1;
  }
  kalvor_log(KALVOR_LOG_LOW, "%s(): End address: %s", __func__, end_text);

  if (start->addr_type == KALVOR_IP_ADDR_TYPE_V4) {
    // The length comes from the daemon; never compare beyond the record.
    if (start->addr_len > kAddrBytes || end->addr_len > kAddrBytes) {
      kalvor_log(KALVOR_LOG_ERROR, "%s(): address length [%u] exceeds max [%d]", __func__,
                 start->addr_len > kAddrBytes ? start->addr_len : end->addr_len, static_cast<int>(kAddrBytes));
      return -1;
    }
    if (start->addr_len == end->addr_len && std::memcmp(start->addr, end->addr, start->addr_len) == 0) {
      kalvor_log(KALVOR_LOG_LOW, "%s(): Start and end addresses are same, returning start address!\n", __func__);
      std::snprintf(buf, buf_len, "%s", start_text);
      kalvor_log_func_exit();
      return 0;
    }
    const int prefix = std::countl_zero(host_v4(start) ^ host_v4(end));
    std::snprintf(buf, buf_len, "%s/%d", start_text, prefix);
    kalvor_log_func_exit();
    return 0;
  }

  // IPv6 (any other start type failed to convert). Both texts are full
  // forms, so equal texts mean equal addresses.
  if (std::strcmp(start_text, end_text) == 0) {
    kalvor_log(KALVOR_LOG_LOW, "%s(): Start and end addresses are same, returning start address!\n", __func__);
    std::snprintf(buf, buf_len, "%s", start_text);
    kalvor_log_func_exit();
    return 0;
  }
  std::array<uint8_t, 16> s{};
  std::array<uint8_t, 16> e{};
  if (inet_pton(AF_INET6, start_text, s.data()) != 1) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert start V6 address string to in6_addr type!", __func__);
    return -1;
  }
  if (inet_pton(AF_INET6, end_text, e.data()) != 1) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert end V6 address string to in6_addr type!", __func__);
    return -1;
  }
  int prefix = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == e[i]) {
      prefix += 8;
      continue;
    }
    // With s[i] = 0x35 and e[i] = 0x2c the XOR is 0x19, so three bits agree. The mask then keeps
    // the top four bits, giving 0x30, and the prefix grows by 3.
    const int same = std::countl_zero(static_cast<uint8_t>(s[i] ^ e[i]));  // 0 to 7
    // Keep the agreeing bits and the start's first differing bit.
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): same is 0 to 7, s[i] != e[i]
    s[i] = static_cast<uint8_t>(s[i] & (0xffu << (7 - same)));
    for (size_t j = i + 1; j < s.size(); ++j) s[j] = 0;
    prefix += same;
    break;
  }
  std::memset(start_text, 0, sizeof start_text);
  // inet_ntop shortens runs of zeros, so a range result reads like "2001:db8::/48", while the
  // equal-address case above returns the full form.
  if (inet_ntop(AF_INET6, s.data(), start_text, sizeof start_text) == nullptr) {
    const int err = errno;
    char text[128];
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Failed to convert V6 address to string! [%s]", __func__,
               error_text(err, text, sizeof text));
    return -1;
  }
  std::snprintf(buf, buf_len, "%s/%d", start_text, prefix);
  kalvor_log_func_exit();
  return 0;
}

// ---- IPsec names and keys ------------------------------------------------------------

KALVOR_API const char *kalvor_util_get_ipsec_proto_str(int32_t proto) {
  kalvor_log_func_entry();
  const char *name = name_of(kProtoNames, proto);
  kalvor_log_func_exit();
  return name;
}

KALVOR_API const char *kalvor_util_get_ipsec_mode_str(int32_t mode) {
  kalvor_log_func_entry();
  const char *name = name_of(kModeNames, mode);
  kalvor_log_func_exit();
  return name;
}

KALVOR_API const char *kalvor_util_get_ipsec_algo_str(int32_t algo_type, const kalvor_vek_ipsec_sa_info *sa) {
  kalvor_log_func_entry();
  const char *name = nullptr;
  // Any other algo_type gives null without a message, and sa is not looked at.
  if (algo_type == KALVOR_UTIL_IPSEC_ALGO_INTEGRITY || algo_type == KALVOR_UTIL_IPSEC_ALGO_ENCRYPTION) {
    if (sa == nullptr) {
      kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    } else if (algo_type == KALVOR_UTIL_IPSEC_ALGO_INTEGRITY) {
      name = name_of(kIntegrityNames, sa->integrity_algo);
    } else if (sa->encryption_algo == kEncAes || sa->encryption_algo == kEncAesAlt) {
      // A record without a valid mode is taken as CBC. A valid mode other than the two known ones
      // is logged and gives null.
      if (sa->aes_mode_valid == 0 || sa->aes_mode == kAesModeCbc) {
        name = "cbc(aes)";
      } else if (sa->aes_mode == kAesModeCtr) {
        name = "rfc3686(ctr(aes))";
      } else {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): invalid AES mode=%d received", __func__, sa->aes_mode);
      }
    } else {
      name = name_of(kEncryptionNames, sa->encryption_algo);
    }
  }
  kalvor_log_func_exit();
  return name;
}

// Writes "0x" and two lowercase digits per byte, so the bytes 0x0a 0xff become "0x0aff". A 16-byte
// key needs 35 bytes of storage, and an empty one still needs 3. The messages mention the key's
// size but not its content.
KALVOR_API int kalvor_util_convert_vek_ipsec_key_to_str(const void *key, uint32_t key_len, char *buf,
                                                        uint32_t buf_len) {
  kalvor_log_func_entry();
  if (key == nullptr || buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  // 64-bit: twice a 32-bit length plus three cannot wrap.
  if (2 * static_cast<uint64_t>(key_len) + 3 > buf_len) {
    kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for key size=%d", buf_len, static_cast<int>(key_len));
    kalvor_log_func_exit();
    return -1;
  }
  const std::span<const uint8_t> bytes(static_cast<const uint8_t *>(key), key_len);
  char *out = buf;
  *out++ = '0';
  *out++ = 'x';
  for (const uint8_t byte : bytes) {
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0x0f];
  }
  *out = '\0';
  kalvor_log_func_exit();
  return 0;
}

// ---- Daemonizing ---------------------------------------------------------------------

KALVOR_API void kalvor_daemonize(void) {
  // Call this before other threads start and before a wake lock is held: the child has only the
  // calling thread, and POSIX timers are not inherited across fork.
  kalvor_log_func_entry();
  // The log's fork handlers, installed at load time, keep the daemon from
  // inheriting its locks held by another thread.
  const pid_t pid = fork();
  if (pid < 0) kalvor_fatal("kalvor_daemonize: Could not create child process\n");
  // The launching process sees status 0 as soon as the child exists, before the steps below have
  // run.
  if (pid > 0) std::exit(0);
  // setsid fails for a process group leader. The forked child is not one, which is why this comes
  // after the fork.
  if (setsid() < 0) kalvor_fatal("kalvor_daemonize: setsid() failed\n");
  (void)umask(0);
  // Keeps the daemon from pinning the directory it was started in. Relative paths resolve from the
  // root from here on.
  if (chdir("/") < 0) kalvor_fatal("kalvor_daemonize: chdir to root failed\n");
  // The three streams are reopened, not just closed, so that descriptors 0 to 2 stay occupied and
  // a file opened later cannot receive stray standard output.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) kalvor_fatal("kalvor_daemonize: freopen of stdin failed\n");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) kalvor_fatal("kalvor_daemonize: freopen of stdout failed\n");
  if (std::freopen("/dev/null", "w", stderr) == nullptr) kalvor_fatal("kalvor_daemonize: freopen of stderr failed\n");
  kalvor_log_func_exit();
}

}  // extern "C"
