/* SPDX-License-Identifier: Apache-2.0 */
/* Logs through every sink and round-trips an event through the codec. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kalvor_config.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

int main(void) {
  kalvor_nl_event_info event, back;
  char *block = NULL;
  uint32_t len = 0;

  /* With no log file open, messages go to the diagnostic service and the Android log. */
  kalvor_log(KALVOR_LOG_HIGH, "example: no log file yet, platform sinks=%u", (unsigned)kalvor_log_sinks());

  /* The host opens the log file; high and error messages then go there alone. */
  pthread_mutex_lock(&logging_mutex);
  logging_fd = fopen(KALVOR_LOG_FILE_PATH, "a");
  pthread_mutex_unlock(&logging_mutex);
  kalvor_log(KALVOR_LOG_HIGH, "example: this line is in %s", KALVOR_LOG_FILE_PATH);

  memset(&event, 0, sizeof event);
  event.event = 1;
  event.param_mask = KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_DEV_NAME | KALVOR_EVT_PARAM_MTU;
  event.link = 2;
  strcpy(event.dev_name, "rmnet_data0");
  event.mtu = 1400;
  if (kalvor_nl_encode_kalvor_event(&event, &block, &len) != 0) return 1;
  memset(&back, 0, sizeof back);
  kalvor_nl_decode_kalvor_event(block, len, &back);
  free(block);
  printf("encoded %u bytes; decoded event %u link %u dev %.16s mtu %u mask 0x%04x\n", (unsigned)len,
         (unsigned)back.event, (unsigned)back.link, back.dev_name, (unsigned)back.mtu, (unsigned)back.param_mask);

  pthread_mutex_lock(&logging_mutex);
  fclose(logging_fd);
  logging_fd = NULL;
  pthread_mutex_unlock(&logging_mutex);
  printf("log file %s:\n", KALVOR_LOG_FILE_PATH);
  fflush(stdout);
  return system("cat " KALVOR_LOG_FILE_PATH) == 0 && back.mtu == 1400 ? 0 : 1;
}
