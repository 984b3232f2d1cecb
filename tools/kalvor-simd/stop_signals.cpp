// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the stop signals, and the event server started with them blocked.
#include "stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "kalvor_netlink.h"

namespace simd {

int g_signal_pipe[2] = {-1, -1};

namespace {

void on_signal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &byte, 1);
}
}  // namespace

bool start_event_server() {
  sigset_t stop;
  sigset_t old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  const int rc = kalvor_nl_event_server_start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

bool install_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace simd
