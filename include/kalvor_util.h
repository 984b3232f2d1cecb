/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Daemon utilities of libkalvor: the reference-counted wake lock with its
 * safety timer, a bounded circular queue of pointers, address and address
 * range text, the kernel's IPsec names and key text, and daemonizing.
 */
#ifndef KALVOR_UTIL_H
#define KALVOR_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "kalvor_api.h"

/* ---- Wake lock ---------------------------------------------------------- */

#define KALVOR_UTIL_WAKELOCK_NAME "kalvor_wl"
#define KALVOR_UTIL_WAKELOCK_TIMEOUT_PROP "persist.data.kalvor.wl.timeout"

/* Takes one reference; the first one takes the platform wake lock. Every call
 * re-arms the safety timer. Without a timer (timer_create or timer_settime
 * failed) no reference stays: the lock is released. pthread_cancel is held
 * off for the call. After fork() the child starts with no reference and no
 * timer, whatever its parent held, and its wake-lock mutex free. */
KALVOR_API void kalvor_util_wakelock_acquire(void);
/* Drops one reference; the last one releases the platform wake lock (tried
 * up to five times, a second apart). With no reference it does nothing.
 * pthread_cancel is held off for the call. */
KALVOR_API void kalvor_util_wakelock_release(void);
/* Creates and arms a fresh one-shot safety timer. Takes no lock: call it only
 * while no acquire, release or expiry can run. 0 or -1. */
KALVOR_API int kalvor_util_start_wakelock_timer(void);
/* Deletes the live safety timer, if any. Takes no lock, as above. */
KALVOR_API void kalvor_util_delete_wakelock_timer(void);
/* The safety time-out in seconds, read from the property once per process. */
KALVOR_API int kalvor_util_get_wakelock_timeout(void);

/* ---- Circular list ------------------------------------------------------ */

#define KALVOR_UTIL_CIRC_LIST_SLOTS 11
/* One slot always stays empty. */
#define KALVOR_UTIL_CIRC_LIST_MAX (KALVOR_UTIL_CIRC_LIST_SLOTS - 1)

typedef struct {
  void *slots[KALVOR_UTIL_CIRC_LIST_SLOTS];
  int32_t read_idx;  /* oldest element */
  int32_t write_idx; /* next free slot; equal to read_idx when empty */
} kalvor_util_circ_list_info;

/* All four return 0 or -1. No locking: one thread at a time per list. */
KALVOR_API int kalvor_util_circ_list_init(kalvor_util_circ_list_info *list);
/* Hands every queued element to util_free, oldest first, then re-initialises. */
KALVOR_API int kalvor_util_circ_list_destroy(kalvor_util_circ_list_info *list);
KALVOR_API int kalvor_util_enq_circ_list(kalvor_util_circ_list_info *list, void *data);
KALVOR_API int kalvor_util_deq_circ_list(kalvor_util_circ_list_info *list, void **data_out);

/* ---- Address text --------------------------------------------------------- */

#define KALVOR_IP_ADDR_TYPE_V4 4
#define KALVOR_IP_ADDR_TYPE_V6 6
/* Smallest buffers the converters accept ("255.255.255.255/32", a full IPv6
 * text with "/128", each with its terminating zero). */
#define KALVOR_IP_ADDR_V4_STR_MIN 19
#define KALVOR_IP_ADDR_V6_STR_MIN 44

typedef struct {
  int32_t addr_type; /* 4 or 6 */
  uint32_t addr_len; /* meaningful bytes of addr, at most 16 */
  uint8_t addr[16];
} kalvor_ip_addr_info;

/* IPv4 bytes in network order; prefix_len 0 prints no prefix. 0 or -1; buf is
 * written only on success. */
KALVOR_API int kalvor_util_convert_ip_addr_to_str(const kalvor_ip_addr_info *addr, uint32_t prefix_len, char *buf,
                                                  uint32_t buf_len);
/* The modem interface's form: the IPv4 value is a host-order 32-bit integer. */
KALVOR_API int kalvor_util_convert_vek_ip_addr_to_str(const kalvor_ip_addr_info *addr, char *buf, uint32_t buf_len);
/* "start/prefix" with the prefix length of the bits start and end share; equal
 * or single addresses print without a prefix. Either record may be null. */
KALVOR_API int kalvor_util_convert_vek_ip_addr_range_to_str_range(const kalvor_ip_addr_info *start,
                                                                  const kalvor_ip_addr_info *end, char *buf,
                                                                  uint32_t buf_len);

/* ---- IPsec names and keys ------------------------------------------------- */

#define KALVOR_VEK_IPSEC_KEY_MAX 64

/* The modem control interface's IPsec security association. */
typedef struct {
  uint32_t spi;
  int32_t proto; /* 2 ah, 3 esp */
  int32_t mode;  /* 1 tunnel */
  kalvor_ip_addr_info src_addr;
  kalvor_ip_addr_info dest_addr;
  int32_t integrity_algo;
  uint32_t integrity_key_len;
  uint8_t integrity_key[KALVOR_VEK_IPSEC_KEY_MAX];
  int32_t encryption_algo;
  uint32_t encryption_key_len;
  uint8_t encryption_key[KALVOR_VEK_IPSEC_KEY_MAX];
  uint8_t aes_mode_valid;
  int32_t aes_mode; /* 1 CBC, 2 counter mode; read only when aes_mode_valid */
  uint8_t udp_encap_valid;
  uint16_t udp_src_port;
  uint16_t udp_dest_port;
} kalvor_vek_ipsec_sa_info;

/* algo_type for kalvor_util_get_ipsec_algo_str. */
#define KALVOR_UTIL_IPSEC_ALGO_INTEGRITY 0
#define KALVOR_UTIL_IPSEC_ALGO_ENCRYPTION 1

/* Kernel names, constant texts owned by the library; null for codes with no name. */
KALVOR_API const char *kalvor_util_get_ipsec_proto_str(int32_t proto);
KALVOR_API const char *kalvor_util_get_ipsec_mode_str(int32_t mode);
KALVOR_API const char *kalvor_util_get_ipsec_algo_str(int32_t algo_type, const kalvor_vek_ipsec_sa_info *sa);
/* "0x" and two lowercase hex digits per key byte; buf needs 2 * key_len + 3
 * bytes. 0 or -1; buf is written only on success. */
KALVOR_API int kalvor_util_convert_vek_ipsec_key_to_str(const void *key, uint32_t key_len, char *buf, uint32_t buf_len);

/* ---- Daemonizing ---------------------------------------------------------- */

/* Forks; the caller exits 0 and the child returns in a new session with mask
 * 0, working folder "/" and its standard streams on /dev/null. Any failure
 * ends the process with status 255. */
KALVOR_API void kalvor_daemonize(void);

#ifdef __cplusplus
}
#endif

#endif /* KALVOR_UTIL_H */
