/* SPDX-License-Identifier: Apache-2.0 */
/* The mark of libkalvor's exported symbols, shared by its public headers. */
#ifndef KALVOR_API_H
#define KALVOR_API_H

#ifndef KALVOR_API
#define KALVOR_API __attribute__((visibility("default")))
#endif

#endif
