// The event-block decoder a careful engineer writes by hand, the baseline of
// the decode benchmarks: the library's checked walk, a switch on the
// attribute type and one fixed-size memcpy per field, which the compiler
// turns into plain moves; a short attribute is skipped.
#pragma once

#include "kalvor_attr.h"
#include "kalvor_netlink.h"

namespace kalvor_bench {

// Compiled on its own (fixed_walk.cpp), so that the benchmarks call it across
// a function boundary as they call the library's decoder, and the compiler
// cannot fold it into the timing loop around a block that never changes.
void fixed_walk(kalvor::bytes block, kalvor_nl_event_info &out);

}  // namespace kalvor_bench
