// SPDX-License-Identifier: Apache-2.0
// A plugin host: loads libkalvor.so with dlopen, registers, and unloads it
// with dlclose without waiting for the listener thread, as a host that
// unloads what it loaded does. Usage: unload_host LIBRARY CYCLES MODE, MODE
// "release" (release before each dlclose) or "live" (one registration left
// live across the dlclose, events still delivered after it). Exit status 0
// when every step worked; a crash is the fault under test.
#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalvor_client.h"

// The host ends with the listener thread of a live registration running;
// the leak check's stop of all threads at exit fails in the test's
// namespace and would end the host with status 1.
// Its threads are never joined either: that is the host under test.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

std::atomic<long> delivered{0};

void on_event(uint32_t, const kalvor_nl_event_info *, void *) { delivered.fetch_add(1); }

using register_fn = int (*)(kalvor_client_cb, void *, uint32_t *);
using release_fn = int (*)(uint32_t);
using sinks_fn = void (*)(uint32_t);

// Until n more events arrived; false when none come (bounded by yields, not
// by a clock).
bool wait_events(long n) {
  const long until = delivered.load() + n;
  for (long spins = 0; spins < 200000000L; ++spins) {
    if (delivered.load() >= until) return true;
    sched_yield();
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  const char *library = argv[1];
  const long cycles = std::strtol(argv[2], nullptr, 10);
  const bool live = std::strcmp(argv[3], "live") == 0;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return 2;
    }
    auto sinks = reinterpret_cast<sinks_fn>(dlsym(handle, "kalvor_host_set_log_sinks"));
    auto reg = reinterpret_cast<register_fn>(dlsym(handle, "kalvor_client_register"));
    auto rel = reinterpret_cast<release_fn>(dlsym(handle, "kalvor_client_release"));
    if (sinks == nullptr || reg == nullptr || rel == nullptr) return 3;
    sinks(0);
    uint32_t hdl = 0;
    if (reg(on_event, nullptr, &hdl) != 0) return 4;
    if (!wait_events(1)) return 5;
    if (!live && rel(hdl) != 0) return 6;
    if (dlclose(handle) != 0) return 7;
    // The listener thread runs on after the dlclose: with a live
    // registration it delivers events, else it is on its way out.
    if (live && !wait_events(100)) return 8;
    if (live) break;
  }
  return 0;
}
