// SPDX-License-Identifier: Apache-2.0
// The sender check of the datagram path: which datagrams the daemon sent,
// and the report of those it did not.
// The module's name in log descriptors and assertions.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include "kalvor_client_sender.h"

#include <time.h>

#include <cstdint>

#include "kalvor_client_health.h"
#include "kalvor_client_state.h"
#include "kalvor_event_path.h"
#include "kalvor_log.h"

namespace kalvor {

namespace {

// Datagrams dropped because the daemon did not send them, since the last
// report, and when that report was made (monotonic nanoseconds; 0: none yet).
// The listener's own.
uint32_t client_forged_unreported = 0;
int64_t client_forged_reported_ns = 0;

int64_t client_monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Whether the daemon sent this datagram, by the sender's credentials, which
// the kernel attaches to multicasts as to unicasts: a process with
// CAP_NET_ADMIN may send to the generic group or to our port, and any
// process to the NETLINK_USERSOCK group, and none of them need be the daemon.
bool client_sender_trusted(const recv_result &got) {
  if (!got.has_uid) return false;
  if (event_sender_trusted(client_state.trust, got.sender_uid)) return true;
  // A daemon that started after this listener (its command socket made
  // since) is believed from its first datagram on: look again before
  // dropping. A look is one lstat.
  client_state.trust = event_trust_now();
  return event_sender_trusted(client_state.trust, got.sender_uid);
}

// Counts a dropped datagram and reports at most one line a second, with the
// count since the last line.
void client_report_forged(const recv_result &got) {
  health_note_forged();
  client_forged_unreported += 1;
  const int64_t now = client_monotonic_ns();
  if (client_forged_reported_ns != 0 && now - client_forged_reported_ns < 1000000000) return;
  kalvor_log(KALVOR_LOG_ERROR,
             "%s(): dropped a datagram from port %u uid %ld that the daemon did not send (%u dropped since the last "
             "report)\n",
             "kalvor_client_recv_nl_msg", got.sender_port, got.has_uid ? static_cast<long>(got.sender_uid) : -1L,
             client_forged_unreported);
  client_forged_unreported = 0;
  client_forged_reported_ns = now;
}

void client_sender_reset() {
  client_forged_unreported = 0;
  client_forged_reported_ns = 0;
}

}  // namespace kalvor
