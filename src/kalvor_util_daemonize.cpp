// SPDX-License-Identifier: Apache-2.0
// Daemonizing: the detached child that keeps running.
#define KALVOR_LOG_SOURCE "src/kalvor_util_daemonize.cpp"

#include "kalvor_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kalvor_log.h"

extern "C" {

KALVOR_API void kalvor_daemonize(void) {
  kalvor_log_func_entry();
  // The log's fork handlers, installed at load time, keep the daemon from
  // inheriting its locks held by another thread.
  const pid_t pid = fork();
  if (pid < 0) kalvor_fatal("kalvor_daemonize: Could not create child process\n");
  if (pid > 0) std::exit(0);
  if (setsid() < 0) kalvor_fatal("kalvor_daemonize: setsid() failed\n");
  (void)umask(0);
  if (chdir("/") < 0) kalvor_fatal("kalvor_daemonize: chdir to root failed\n");
  if (std::freopen("/dev/null", "r", stdin) == nullptr) kalvor_fatal("kalvor_daemonize: freopen of stdin failed\n");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) kalvor_fatal("kalvor_daemonize: freopen of stdout failed\n");
  if (std::freopen("/dev/null", "w", stderr) == nullptr) kalvor_fatal("kalvor_daemonize: freopen of stderr failed\n");
  kalvor_log_func_exit();
}

}  // extern "C"
