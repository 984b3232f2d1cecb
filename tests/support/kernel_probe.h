// SPDX-License-Identifier: Apache-2.0
// What the running kernel does when a socket asks for the daemon's generic
// netlink event group, seen from a raw socket of the test's own: some kernels
// grant it, others (with "genetlink: Reject joining multicast groups no
// family owns") refuse it, and the tests expect accordingly.
#ifndef KALVOR_TEST_KERNEL_PROBE_H
#define KALVOR_TEST_KERNEL_PROBE_H

#include <string>

namespace testutil {

struct event_group_probe {
  bool granted = false;  // a socket of this process may join the NETLINK_GENERIC event group
  std::string error;     // non-empty when the probe failed, or its two looks disagree
};

// Looks twice: bind with the group's mask and read back what getsockname
// says was joined, and NETLINK_ADD_MEMBERSHIP of the group on an unbound
// socket (0, or ENOENT where the kernel refuses).
event_group_probe probe_generic_event_group();

}  // namespace testutil

#endif
