// SPDX-License-Identifier: Apache-2.0
// Tells whether the running kernel lets user space join a generic-netlink
// multicast group that no kernel family owns (group 31, the daemon's event
// group). Prints one line, "RELEASE VERDICT bind=GROUPS add_membership=RESULT",
// where VERDICT is "grants" (bind keeps the group and NETLINK_ADD_MEMBERSHIP
// succeeds), "refuses" (bind drops it and NETLINK_ADD_MEMBERSHIP fails) or
// "mixed" (one of each). Exits 0 when it could ask, 1 when a call that every
// kernel supports failed. Built static for the ARM guest (tests/vm).
#define _GNU_SOURCE  // strerrorname_np
#include <errno.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

enum { event_group = 31 };

static int open_generic(void) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) fprintf(stderr, "genl_group_probe: socket: %s\n", strerror(errno));
  return fd;
}

int main(void) {
  struct utsname un;
  if (uname(&un) != 0) {
    fprintf(stderr, "genl_group_probe: uname: %s\n", strerror(errno));
    return 1;
  }

  // Joining through bind: the kernel silently drops groups it refuses, so
  // getsockname tells what was granted.
  int fd = open_generic();
  if (fd < 0) return 1;
  struct sockaddr_nl want;
  memset(&want, 0, sizeof want);
  want.nl_family = AF_NETLINK;
  want.nl_groups = 1U << (event_group - 1);
  if (bind(fd, (const struct sockaddr *)&want, sizeof want) != 0) {
    fprintf(stderr, "genl_group_probe: bind: %s\n", strerror(errno));
    close(fd);
    return 1;
  }
  struct sockaddr_nl got;
  memset(&got, 0, sizeof got);
  socklen_t len = sizeof got;
  if (getsockname(fd, (struct sockaddr *)&got, &len) != 0 || len < sizeof got) {
    fprintf(stderr, "genl_group_probe: getsockname: %s\n", strerror(errno));
    close(fd);
    return 1;
  }
  close(fd);
  int bind_joins = (got.nl_groups & want.nl_groups) != 0;

  // Joining through the socket option, on a socket of its own.
  fd = open_generic();
  if (fd < 0) return 1;
  struct sockaddr_nl plain;
  memset(&plain, 0, sizeof plain);
  plain.nl_family = AF_NETLINK;
  if (bind(fd, (const struct sockaddr *)&plain, sizeof plain) != 0) {
    fprintf(stderr, "genl_group_probe: bind without groups: %s\n", strerror(errno));
    close(fd);
    return 1;
  }
  int group = event_group;
  int add_err = 0;
  if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) add_err = errno;
  close(fd);

  const char *verdict = "mixed";
  if (bind_joins && add_err == 0) verdict = "grants";
  if (!bind_joins && add_err != 0) verdict = "refuses";
  printf("%s %s bind=0x%x add_membership=%s\n", un.release, verdict, got.nl_groups,
         add_err == 0 ? "ok" : strerrorname_np(add_err));
  return 0;
}
