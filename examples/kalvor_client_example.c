/* SPDX-License-Identifier: Apache-2.0 */
/* A client of the kalvor daemon: prints every event until Enter or end of input. */
#include <stdio.h>

#include "kalvor_client.h"

static void on_event(uint32_t event, const kalvor_nl_event_info *info, void *data) {
  /* Runs on the library's listener thread; copy what you keep, call no kalvor_client_* here. */
  printf("%s: event %u", (const char *)data, (unsigned)event);
  if (info->param_mask & KALVOR_EVT_PARAM_DEV_NAME) printf(" dev %.16s", info->dev_name);
  if (info->param_mask & KALVOR_EVT_PARAM_MTU) printf(" mtu %u", (unsigned)info->mtu);
  printf("\n");
  fflush(stdout);
}

int main(void) {
  static char name[] = "example";
  uint32_t handle;
  if (kalvor_client_register(on_event, name, &handle) != 0) return 1;
  printf("registered as 0x%08x; the daemon %s\n", (unsigned)handle,
         kalvor_client_send_ping_msg(1000) == 0 ? "answers" : "does not answer");
  fflush(stdout);
  getchar(); /* events arrive on the listener thread meanwhile */
  kalvor_client_release(handle);
  return kalvor_client_thread_wait();
}
