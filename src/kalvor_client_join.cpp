// SPDX-License-Identifier: Apache-2.0
// The join state of the listener thread (kalvor_client_join.h has its
// invariants).
// The module's name in log descriptors and assertions.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client_join.h"

#include <pthread.h>

#include "kalvor_client_state.h"
#include "kalvor_log.h"

namespace kalvor {

namespace {

struct client_join_state {
  bool unjoined;  // listener.thread names a started thread nobody has joined
  bool joining;   // some call is joining it, without the client lock
};
client_join_state client_join;

// Joins the listener thread named by the record, which nobody else is
// joining. false when the lock could not be let go (then it is not held).
bool client_join_listener(client_guard &guard, const char *join_failed) {
  client_join.joining = true;
  const pthread_t thread = client_state.listener.thread;
  if (guard.unlock() != 0) {
    client_join.joining = false;
    return false;
  }
  const int join_rc = pthread_join(thread, nullptr);
  // The thread is gone, but without the lock nobody can say so: every later
  // registration and wait would wait for this join for ever. A lock that
  // fails here is as impossible as a failed join, and ends the same way.
  if (!guard.relock()) kalvor_fatal(join_failed);
  client_join.joining = false;
  client_join.unjoined = false;
  client_note_join_change();
  if (join_rc != 0) kalvor_fatal(join_failed);
  return true;
}

}  // namespace

void client_join_reset() { client_join = {}; }

void client_join_started() { client_join.unjoined = true; }

bool client_join_pending() { return client_join.unjoined; }

bool client_join_or_wait(client_guard &guard, const char *join_failed) {
  // Another call is joining the thread: it has ended once that join has.
  if (client_join.joining) return client_wait_for_change(guard);
  return client_join_listener(guard, join_failed);
}

}  // namespace kalvor
