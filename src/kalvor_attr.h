// SPDX-License-Identifier: Apache-2.0
// Checked walks over netlink-style length-prefixed records, shared by every
// decoder of the library. Nothing here reads a byte outside the span it is
// given, whatever the length fields claim.
#ifndef KALVOR_ATTR_H
#define KALVOR_ATTR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kalvor {

using bytes = std::span<const uint8_t>;

inline bytes bytes_of(const void *data, size_t len) { return {static_cast<const uint8_t *>(data), len}; }

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Unaligned host-order load; the caller has checked that off + sizeof(T) fits.
template <typename T>
T load(bytes b, size_t off) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, b.data() + off, sizeof value);
  return value;
}

// Copies what src has, up to dst_size bytes, and zero-fills the rest of dst.
inline size_t copy_clamped(void *dst, size_t dst_size, bytes src) {
  size_t n = src.size() < dst_size ? src.size() : dst_size;
  if (n > 0) std::memcpy(dst, src.data(), n);
  if (n < dst_size) std::memset(static_cast<uint8_t *>(dst) + n, 0, dst_size - n);
  return n;
}

constexpr size_t kAttrHdrLen = 4;
constexpr size_t kNlmsgHdrLen = 16;

// A complete rtattr-style attribute starts rest: a 4-byte header whose
// length covers the header and does not run past rest.
inline bool attr_ok(bytes rest) {
  if (rest.size() < kAttrHdrLen) return false;
  const uint16_t len = load<uint16_t>(rest, 0);
  return len >= kAttrHdrLen && len <= rest.size();
}

// A complete netlink message starts rest (16-byte header, length within rest).
inline bool nlmsg_ok(bytes rest) {
  if (rest.size() < kNlmsgHdrLen) return false;
  const uint32_t len = load<uint32_t>(rest, 0);
  return len >= kNlmsgHdrLen && len <= rest.size();
}

struct attr {
  uint16_t type;
  bytes payload;  // the bytes after the header, length - 4 of them
};

struct nlmsg {
  uint16_t type;
  bytes message;  // the whole message, header included
};

namespace detail {

template <typename Visit, typename Arg>
bool visit_continues(Visit &visit, const Arg &arg) {
  if constexpr (std::is_void_v<std::invoke_result_t<Visit &, const Arg &>>) {
    visit(arg);
    return true;
  } else {
    return static_cast<bool>(visit(arg));
  }
}

// Advances past a record of length len, padded to 4; false when the padded
// record runs past the block.
inline bool advance(bytes &block, size_t len) {
  const size_t step = align4(len);
  if (step > block.size()) return false;
  block = block.subspan(step);
  return true;
}

}  // namespace detail

// The walks. Each call yields the next complete record under the checks
// above, and false from the first malformed one on. Decoders loop in their
// own body, so that their log lines name them (a log line names the function
// it is written in):
//   kalvor::attr_cursor cursor{block};
//   for (kalvor::attr a; kalvor::next_attr(cursor, a);) { ... }
struct attr_cursor {
  bytes rest;
  bool ended = false;
};

inline bool next_attr(attr_cursor &cursor, attr &out) {
  if (cursor.ended || !attr_ok(cursor.rest)) return false;
  const uint16_t len = load<uint16_t>(cursor.rest, 0);
  out = attr{load<uint16_t>(cursor.rest, 2), cursor.rest.subspan(kAttrHdrLen, len - kAttrHdrLen)};
  cursor.ended = !detail::advance(cursor.rest, len);
  return true;
}

struct nlmsg_cursor {
  bytes rest;
  bool ended = false;
};

inline bool next_nlmsg(nlmsg_cursor &cursor, nlmsg &out) {
  if (cursor.ended || !nlmsg_ok(cursor.rest)) return false;
  const uint32_t len = load<uint32_t>(cursor.rest, 0);
  out = nlmsg{load<uint16_t>(cursor.rest, 4), cursor.rest.first(len)};
  cursor.ended = !detail::advance(cursor.rest, len);
  return true;
}

// The same walks with a visitor, for code that does not log: visit is
// called for each record in order until it returns false.
template <typename Visit>
void for_each_attr(bytes block, Visit &&visit) {
  attr_cursor cursor{block};
  for (attr current; next_attr(cursor, current);) {
    if (!detail::visit_continues(visit, current)) return;
  }
}

template <typename Visit>
void for_each_nlmsg(bytes datagram, Visit &&visit) {
  nlmsg_cursor cursor{datagram};
  for (nlmsg current; next_nlmsg(cursor, current);) {
    if (!detail::visit_continues(visit, current)) return;
  }
}

}  // namespace kalvor

// Log formats of raw addresses, as the decoders print them.
#define KALVOR_IPV6_FMT "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x"
#define KALVOR_IPV6_ARGS(p)                                                                                           \
  (p)[0], (p)[1], (p)[2], (p)[3], (p)[4], (p)[5], (p)[6], (p)[7], (p)[8], (p)[9], (p)[10], (p)[11], (p)[12], (p)[13], \
      (p)[14], (p)[15]
#define KALVOR_IPV4_FMT "%d.%d.%d.%d"
#define KALVOR_IPV4_ARGS(p) (p)[0], (p)[1], (p)[2], (p)[3]

#endif  // KALVOR_ATTR_H
