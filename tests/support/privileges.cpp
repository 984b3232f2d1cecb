// SPDX-License-Identifier: Apache-2.0
#include "privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testutil {

namespace {

// Switches the calling process to another uid, then reads its ids and capabilities back, so that
// success rests on what the kernel reports and not just on return codes. The order matters: groups
// and gid change first, then the uid with the permitted set kept, then the capability sets. Each
// failing step returns at once with text made from errno, so no other call may come between the
// failure and its message. The mask from caps_to_reach can be ORed into the one become_user takes.
std::string failed(const char *step) { return std::string(step) + ": " + std::strerror(errno); }

// The effective and permitted sets as one mask each; false when capget fails.
bool current_caps(uint64_t &effective, uint64_t &permitted) {
  // Pid 0 means the calling thread. Version 3 splits each 64-bit set over two 32-bit records.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  // Widened before the shift, as shifting 32 bits by 32 is undefined. Capability 33 is bit 1 of
  // data[1].
  effective = uint64_t{data[1].effective} << 32 | data[0].effective;
  permitted = uint64_t{data[1].permitted} << 32 | data[0].permitted;
  return true;
}

}  // namespace

std::string become_user(uid_t id, uint64_t caps) {
  // Read before the ids change, because that clears it; 0 means none was set.
  int death_signal = 0;
  if (prctl(PR_GET_PDEATHSIG, &death_signal) != 0) return failed("PR_GET_PDEATHSIG");
  // Groups and gid need CAP_SETGID in the effective set, which the change of uid empties.
  if (setgroups(0, nullptr) != 0) return failed("setgroups");
  if (setresgid(id, id, id) != 0) return failed("setresgid");
  // Without it the change of uid empties the permitted set too.
  if (prctl(PR_SET_KEEPCAPS, 1) != 0) return failed("PR_SET_KEEPCAPS");
  if (setresuid(id, id, id) != 0) return failed("setresuid");
  // Keeping capabilities saves only the permitted set, so capset must fill the effective one
  // again. The inheritable words stay zero.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[0].effective = data[0].permitted = static_cast<uint32_t>(caps);
  data[1].effective = data[1].permitted = static_cast<uint32_t>(caps >> 32);
  if (syscall(SYS_capset, &hdr, data) != 0) return failed("capset");
  if (prctl(PR_SET_KEEPCAPS, 0) != 0) return failed("PR_SET_KEEPCAPS 0");
  // Kernels without ambient capabilities answer EINVAL and have none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return failed("PR_CAP_AMBIENT_CLEAR_ALL");
  }
  if (death_signal != 0 && prctl(PR_SET_PDEATHSIG, death_signal) != 0) return failed("PR_SET_PDEATHSIG");

  uid_t ruid = 0;
  uid_t euid = 0;
  uid_t suid = 0;
  gid_t rgid = 0;
  gid_t egid = 0;
  gid_t sgid = 0;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return failed("getresuid");
  // An id of -1 tells setresuid to change nothing and still succeeds; this comparison catches
  // that.
  if (ruid != id || euid != id || suid != id || rgid != id || egid != id || sgid != id) {
    return "the ids did not change to " + std::to_string(id);
  }
  uint64_t effective = 0;
  uint64_t permitted = 0;
  if (!current_caps(effective, permitted)) return failed("capget");
  if (effective != caps || permitted != caps) return "the capabilities are not the ones asked for";
  return "";
}

uint64_t caps_to_reach(const std::string &path) {
  // The search starts past a leading slash and leaves out the last component: "/a/b/c" checks "/a"
  // and "/a/b".
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    struct stat st {};
    // Only the bit for others counts, whoever owns the folder; a folder that stat cannot read
    // counts as closed.
    if (stat(path.substr(0, end).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return cap_bit(CAP_DAC_READ_SEARCH);
    }
  }
  return 0;
}

}  // namespace testutil
