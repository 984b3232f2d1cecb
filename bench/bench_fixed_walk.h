// SPDX-License-Identifier: Apache-2.0
// The event-block decoder a careful engineer writes by hand, the baseline of
// the decode benchmarks. It shares no code with the library: a raw loop over
// the bytes, each header read with memcpy, a switch on the attribute type and
// one fixed-size memcpy per field (plain moves); a short attribute is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kalvor_netlink.h"

namespace kalvor_bench {

// Compiled on its own (fixed_walk.cpp), so that the benchmarks call it across
// a function boundary as they call the library's decoder, and the compiler
// cannot fold it into the timing loop around a block that never changes.
void fixed_walk(const uint8_t *block, size_t len, kalvor_nl_event_info &out);

// The netlink messages of a datagram, by the same raw loop: calls the walk on
// the payload of each daemon event message.
void fixed_walk_datagram(const uint8_t *datagram, size_t len, kalvor_nl_decoded_msg &out);

}  // namespace kalvor_bench
