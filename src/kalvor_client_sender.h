// SPDX-License-Identifier: Apache-2.0
// The sender check of the datagram path: a datagram is delivered only when
// its sender is root, this process's uid or the daemon's. The listener
// thread's own, with the client lock held.
#ifndef KALVOR_CLIENT_SENDER_H
#define KALVOR_CLIENT_SENDER_H

#include "kalvor_transport.h"

#pragma GCC visibility push(hidden)

namespace kalvor {

// Whether the daemon sent the datagram got, by its sender's credentials.
bool client_sender_trusted(const recv_result &got);
// Counts a dropped datagram and reports at most one line a second, with the
// count since the last line.
void client_report_forged(const recv_result &got);
// A forked child's count starts from nothing.
void client_sender_reset();

}  // namespace kalvor

#pragma GCC visibility pop

#endif  // KALVOR_CLIENT_SENDER_H
