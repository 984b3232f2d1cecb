/* Daemon utilities: wake lock, circular list, address and IPsec text, daemonizing. */
#ifndef KALVOR_UTIL_H
#define KALVOR_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KALVOR_API
#define KALVOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_UTIL_H */
