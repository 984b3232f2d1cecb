/* SPDX-License-Identifier: Apache-2.0 */
/* Encodes a ping through the installed library and takes its Android-log
 * lines through the host stand-in's sink. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_unix.h"
#include "kalvor_util.h"

static void count_error_line(void *context, int priority, const char *tag, const char *text) {
  (void)text;
  if (priority == 6 && strcmp(tag, KALVOR_LOG_TAG) == 0) ++*(int *)context;
}

int main(void) {
  kalvor_nl_event_info info;
  memset(&info, 0, sizeof info);
  info.event = 0; /* refused, and logged at error level */
  char *buf = NULL;
  uint32_t len = 0;
  int lines = 0;
  kalvor_host_set_log_sinks(KALVOR_LOG_SINK_ANDROID);
  kalvor_host_set_log_sink(count_error_line, &lines);
  if (kalvor_log_sinks() != KALVOR_LOG_SINK_ANDROID) return 1;
  if (kalvor_nl_encode_kalvor_event(&info, &buf, &len) != -1) return 1;
  if (lines != 1) {
    fprintf(stderr, "expected the library's error line in this program's sink, got %d lines\n", lines);
    return 1;
  }
  info.event = KALVOR_EVENT_PING;
  if (kalvor_nl_encode_kalvor_event(&info, &buf, &len) != 0 || len != 8) return 1;
  free(buf);
  printf("C consumer ok (socket %s)\n", KALVOR_CONNECT_SOCKET_PATH);
  return 0;
}
