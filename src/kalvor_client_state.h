// SPDX-License-Identifier: Apache-2.0
// The client's shared records: the registration slots, the listener record
// and its socket, and what the listener thread keeps between wakes. Every
// field is guarded by the client lock (kalvor_client_lock.h) unless its
// comment says otherwise.
#ifndef KALVOR_CLIENT_STATE_H
#define KALVOR_CLIENT_STATE_H

#include <stdint.h>

#include <atomic>

#include "kalvor_client.h"
#include "kalvor_event_path.h"
#include "kalvor_netlink.h"
#include "kalvor_transport.h"

#pragma GCC visibility push(hidden)

namespace kalvor {

constexpr uint32_t kClientSlots = 5;
constexpr uint32_t kHandleTag = 0xBEEF0000u;
constexpr uint32_t kHandleTagMask = 0xFFFF0000u;
constexpr uint32_t kHandleIndexMask = 0x0000FFFFu;
constexpr uint32_t kListenerTableSize = 1;

struct kalvor_client_slot {
  bool in_use;
  kalvor_client_cb cb;
  void *data;
};

struct kalvor_client_state {
  kalvor_socklthrd_info listener;
  kalvor_socklthrd_fd_entry fd_table[kListenerTableSize];
  kalvor_nl_sk_info sk;
  bool listener_running;
  kalvor_client_slot clients[kClientSlots];
  // Who may send this process events (root, its own uids, the daemon's),
  // taken when the listener starts, and the path it receives them on.
  event_trust trust;
  int event_path;
  // The event socket's byte stream: what is read and not yet delivered (at
  // most one message's beginning between reads). stream_down: the daemon
  // closed it, and sk.fd is a timer that wakes the listener to connect again.
  uint8_t stream[KALVOR_NL_MSG_MAX_LEN + 4096];
  uint32_t stream_fill;
  bool stream_down;
  // The listener thread's own: the datagrams being read and what each one
  // decodes to, kept for the whole run, so a burst costs no allocation.
  recv_batch rx;
  kalvor_nl_decoded_msg rx_msg;
};

extern kalvor_client_state client_state;

// Each slot's lost-events callback (kalvor_client_set_lost_cb), guarded by
// the client lock like the slots; cleared when a slot is taken.
extern kalvor_client_lost_cb client_lost_cbs[kClientSlots];

// The path of the running listener, for kalvor_client_event_path from any
// thread without the client lock.
extern std::atomic<int> client_event_path;

// True on the listener thread while it calls the client callbacks, which
// run with the client lock held: register, release and wait would deadlock.
extern thread_local bool client_in_callback;

// Every in-use slot's callback, in slot order, with the client lock held.
void kalvor_client_notify(const kalvor_nl_event_info *event_info);

// The losses not yet reported, to every in-use slot's lost-events callback,
// in slot order, with the client lock held; fd as for
// health_take_unreported.
void client_notify_lost(int fd);

// A forked child's registry, listener record and receive state start from
// nothing (the client lock's fork handler calls it in the child).
void client_state_reset_in_child();

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_CLIENT_STATE_H
