// SPDX-License-Identifier: Apache-2.0
// Placeholder until the event server lands.
#include "kalvor_event_server.h"

#include "kalvor_netlink.h"

namespace kalvor {
void event_server_broadcast(const uint8_t * /*msg*/, uint32_t /*len*/) {}
}  // namespace kalvor

extern "C" {
KALVOR_API int kalvor_nl_event_server_start(void) { return -1; }
KALVOR_API int kalvor_nl_event_server_stop(void) { return -1; }
}
