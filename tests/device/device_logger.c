/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Runs against a device build of libkalvor, linked with -lkalvor alone (the
 * library names its platform libraries itself): logs at every level, a
 * system error and a function trace from here, and lets the library log from
 * its own call sites (the codec, the wake lock).
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_util.h"

static void traced(void) {
  kalvor_log_func_entry();
  kalvor_log_func_exit();
}

int main(void) {
  /* The stub's setting: both platform sinks. */
  if (kalvor_log_sinks() != (KALVOR_LOG_SINK_DIAG | KALVOR_LOG_SINK_ANDROID)) return 1;
  kalvor_log(KALVOR_LOG_LOW, "device low %d", 1);
  kalvor_log(KALVOR_LOG_MEDIUM, "device medium %s", "two");
  kalvor_log(KALVOR_LOG_HIGH, "device high %u", 3u);
  kalvor_log(KALVOR_LOG_ERROR, "device error %c", '4');
  kalvor_log_sys_errnum("device sys err", EACCES);
  function_debug = 1;
  traced();
  function_debug = 0;

  /* The library's own sites: the encoder's medium line and an error. */
  kalvor_nl_event_info ev = {0};
  ev.event = 13;
  char *block = NULL;
  uint32_t len = 0;
  if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) != 0) return 1;
  free(block);
  ev.event = 999;
  if (kalvor_nl_encode_kalvor_event(&ev, &block, &len) == 0) return 1;

  kalvor_util_wakelock_acquire();
  kalvor_util_wakelock_release();
  puts("device logger done");
  return 0;
}
