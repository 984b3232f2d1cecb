/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A client that takes kalvor's public headers first and the platform's real
 * log header after them, and uses both: kalvor's headers declare only
 * kalvor's names, so nothing of <android/log.h> is defined twice.
 */
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_unix.h"
#include "kalvor_util.h"
#include "kalvor_version.h"
#ifdef KALVOR_CHECK_HOST_HEADER
#include "kalvor_host.h"
#endif

#include <android/log.h>

int beside_android_log(void);

int beside_android_log(void) {
  kalvor_log(KALVOR_LOG_HIGH, "kalvor's line %d", 1);
  return __android_log_print(ANDROID_LOG_INFO, "APP", "the program's line %d", ANDROID_LOG_ERROR);
}
