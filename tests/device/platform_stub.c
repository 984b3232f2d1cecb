/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A stand-in for a device's platform libraries that exports exactly the
 * interface a device build of libkalvor may use, and nothing of the host
 * stand-in; built with -DKALVOR_STUB_WITHOUT_ANDROID_LOG, it leaves the
 * Android log to the real liblog (Debian's android-liblog-dev). Every call
 * is appended as one line to the file named by KALVOR_STUB_RECORD:
 *   diag LINE LEVEL TEXT | android PRIO TAG TEXT | format | free
 *   property KEY | acquire ID | release ID
 * Newlines inside texts are written as "\n".
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kalvor_platform.h"

uint32_t util_log_mask = UTIL_LOG_MASK_DIAG | UTIL_LOG_MASK_ANDROID;

static void record(const char *kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void record(const char *kind, const char *fmt, ...) {
  const char *path = getenv("KALVOR_STUB_RECORD");
  if (path == NULL) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  FILE *out = fopen(path, "a");
  if (out == NULL) return;
  fprintf(out, "%s ", kind);
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      fputs("\\n", out);
    } else {
      fputc(*p, out);
    }
  }
  fputc('\n', out);
  fclose(out);
}

#ifndef KALVOR_STUB_WITHOUT_ANDROID_LOG
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
  char text[1024];
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  record("android", "%d %s %s", prio, tag, text);
  return n;
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}
#endif

int util_format_log_msg(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, size > 0 ? (size_t)size : 0, fmt, ap);
  va_end(ap);
  record("format", "%s", fmt);
  return n;
}

void util_free(void *ptr) {
  record("free", "%s", ptr != NULL ? "ptr" : "null");
  free(ptr);
}

void diag_msg_send(const diag_msg_descriptor *desc, const char *text) {
  record("diag", "%u %u %s", (unsigned)desc->line, (unsigned)desc->level_mask, text);
}

int property_get(const char *key, char *value, const char *default_value) {
  record("property", "%s", key);
  const char *v = default_value != NULL ? default_value : "";
  size_t len = strlen(v);
  if (len > PROPERTY_VALUE_MAX - 1) len = PROPERTY_VALUE_MAX - 1;
  memcpy(value, v, len);
  value[len] = '\0';
  return (int)len;
}

int acquire_wake_lock(int lock, const char *id) {
  record("acquire", "%d %s", lock, id);
  return 0;
}

int release_wake_lock(const char *id) {
  record("release", "%s", id);
  return 0;
}
