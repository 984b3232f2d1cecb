// SPDX-License-Identifier: Apache-2.0
// Thread-safe text of an error number, whichever strerror_r the C library
// has: GNU (glibc with _GNU_SOURCE, which C++ always sets there) returns the
// text, which may or may not be in the buffer; XSI (bionic, musl) fills the
// buffer and returns 0 or an error number.
#ifndef KALVOR_ERROR_TEXT_H
#define KALVOR_ERROR_TEXT_H

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kalvor {

// The XSI result: the buffer on success. On failure (an unknown number, a
// short buffer) the buffer's contents are unspecified, so it is written anew.
inline const char *error_text_of(int rc, char *buf, size_t len, int err) {
  if (rc == 0 && len > 0 && std::memchr(buf, '\0', len) != nullptr) return buf;
  if (len == 0) return "Unknown error";
  (void)std::snprintf(buf, len, "Unknown error %d", err);
  return buf;
}

// The GNU result: the text itself.
inline const char *error_text_of(const char *text, char *, size_t, int) {
  return text != nullptr ? text : "Unknown error";
}

inline const char *error_text(int err, char *buf, size_t len) {
  return error_text_of(strerror_r(err, buf, len), buf, len, err);
}

}  // namespace kalvor

#endif
