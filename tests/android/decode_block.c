/* SPDX-License-Identifier: Apache-2.0 */
/* Decodes the event message given in hex as its one argument with the
 * library under test and prints the fields its mask says are present. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kalvor_netlink.h"

int main(int argc, char **argv) {
  if (argc != 2 || strlen(argv[1]) % 2 != 0 || strlen(argv[1]) / 2 > KALVOR_NL_EVENT_MAX_LEN) return 2;
  unsigned char block[KALVOR_NL_EVENT_MAX_LEN];
  const size_t len = strlen(argv[1]) / 2;
  for (size_t i = 0; i < len; ++i) {
    char byte[3] = {argv[1][2 * i], argv[1][2 * i + 1], '\0'};
    char *end = NULL;
    block[i] = (unsigned char)strtoul(byte, &end, 16);
    if (*end != '\0') return 2;
  }
  kalvor_nl_event_info ev;
  memset(&ev, 0, sizeof ev);
  if (kalvor_nl_decode_kalvor_event(block, (uint32_t)len, &ev) != 0) return 1;
  printf("event %u mask 0x%x\n", ev.event, ev.param_mask);
  if (ev.param_mask & KALVOR_EVT_PARAM_LINK) printf("link %u\n", ev.link);
  if (ev.param_mask & KALVOR_EVT_PARAM_DEV_NAME) printf("device %.*s\n", (int)sizeof ev.dev_name, ev.dev_name);
  if (ev.param_mask & KALVOR_EVT_PARAM_MTU) printf("mtu %u\n", ev.mtu);
  return 0;
}
