// SPDX-License-Identifier: Apache-2.0
// The client's side of the event channel: which path a listener receives on,
// opening it, and whom it believes.
#ifndef KALVOR_EVENT_PATH_H
#define KALVOR_EVENT_PATH_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kalvor_netlink.h"

namespace kalvor {

// Who may send this process events: root, the process's own uids, and the
// daemon's uid, the owner of its command socket (the device's init creates
// that socket for the daemon's user), when there is one.
struct event_trust {
  uid_t uid;
  uid_t euid;
  bool has_daemon_uid;
  uid_t daemon_uid;
};

// The trust of this process now: the command socket is looked at afresh.
__attribute__((visibility("hidden"))) event_trust event_trust_now();

__attribute__((visibility("hidden"))) bool event_sender_trusted(const event_trust &trust, uid_t uid);

// Opens the first path that works, in the order GENERIC, USERSOCK, SOCKET
// (or only the one KALVOR_EVENT_PATH names), into sk.fd, and stores it in
// path. Every refusal is logged under func with what the process can do
// about it. 0, or -1 with nothing left open after an error line that says
// what is missing.
__attribute__((visibility("hidden"))) int open_event_channel(const char *func, kalvor_nl_sk_info &sk,
                                                             const event_trust &trust, int &path);

// A new connection to the daemon's event socket whose server is trusted,
// non-blocking and close-on-exec, or -1 with why filled in (no log line).
__attribute__((visibility("hidden"))) int connect_event_socket(const event_trust &trust, char *why, size_t why_len);

}  // namespace kalvor

#endif  // KALVOR_EVENT_PATH_H
