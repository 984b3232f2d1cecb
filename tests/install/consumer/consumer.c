/* SPDX-License-Identifier: Apache-2.0 */
/* Encodes a ping through the installed library with its own Android log. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_unix.h"
#include "kalvor_util.h"

static int android_lines;

/* Takes the place of the host platform's Android log. */
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
  (void)prio;
  (void)tag;
  (void)fmt;
  (void)ap;
  ++android_lines;
  return 0;
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

int main(void) {
  kalvor_nl_event_info info;
  memset(&info, 0, sizeof info);
  info.event = 0; /* refused, and logged at error level */
  char *buf = NULL;
  uint32_t len = 0;
  util_log_mask = 2;
  if (kalvor_nl_encode_kalvor_event(&info, &buf, &len) != -1) return 1;
  if (android_lines != 1) {
    fprintf(stderr, "expected the library to call this program's log, got %d lines\n", android_lines);
    return 1;
  }
  info.event = KALVOR_EVENT_PING;
  if (kalvor_nl_encode_kalvor_event(&info, &buf, &len) != 0 || len != 8) return 1;
  free(buf);
  printf("C consumer ok (socket %s)\n", KALVOR_CONNECT_SOCKET_PATH);
  return 0;
}
