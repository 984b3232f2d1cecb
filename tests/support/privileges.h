// SPDX-License-Identifier: Apache-2.0
// Turning a forked child of a root test into a process of another uid with
// chosen capabilities, as the daemon, a system service or an app runs.
#ifndef KALVOR_TEST_PRIVILEGES_H
#define KALVOR_TEST_PRIVILEGES_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testutil {

// The bit of capability cap (a CAP_* number) in a capability mask.
constexpr uint64_t cap_bit(unsigned cap) { return uint64_t{1} << cap; }

// Makes this process uid and gid id (real, effective and saved), with no
// supplementary groups and exactly the capabilities of mask caps effective
// and permitted (none inheritable or ambient). Needs root. A parent-death
// signal set before is set again, since the change of uid clears it. Empty
// when done, otherwise the step that failed and why; a failure may leave the
// process half changed, so a child that gets one should exit.
std::string become_user(uid_t id, uint64_t caps);

// What a process of another uid needs beyond its own rights to reach path:
// CAP_DAC_READ_SEARCH's bit when a folder on the way lets others not search
// it (a build tree in a private folder, say), otherwise 0. The tests of
// unprivileged processes are about capabilities for netlink, not about where
// the tree was checked out.
uint64_t caps_to_reach(const std::string &path);

}  // namespace testutil

#endif
