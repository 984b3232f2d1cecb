// SPDX-License-Identifier: Apache-2.0
// Wire images for the decoder tests, built and walked by hand, apart from
// the library's own walk: attributes, netlink messages and datagrams.
#ifndef KALVOR_TEST_WIRE_H
#define KALVOR_TEST_WIRE_H

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire {

using bytes = std::vector<uint8_t>;

// The bytes of a value as it lies in memory.
template <typename T>
bytes raw(const T &value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  return {p, p + sizeof value};
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes pad4(bytes b) {
  b.resize((b.size() + 3) & ~size_t{3});
  return b;
}

// A C string's bytes, with its terminating NUL unless nul is false.
inline bytes str(const char *s, bool nul = true) { return bytes(s, s + std::strlen(s) + (nul ? 1 : 0)); }

// An attribute whose length field says len (normally 4 + payload), unpadded.
inline bytes attr_with_len(uint16_t len, uint16_t type, const bytes &payload) {
  // Sized once and filled in place: GCC misreads a range insert here under -O2.
  bytes out(4 + payload.size());
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &type, 2);
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

// A well-formed attribute, padded to a multiple of 4.
inline bytes attr(uint16_t type, const bytes &payload) {
  return pad4(attr_with_len(static_cast<uint16_t>(4 + payload.size()), type, payload));
}

// A netlink message: header with length 16 + body, unpadded.
inline bytes nlmsg(uint16_t type, const bytes &body, uint32_t seq = 0) {
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = static_cast<uint32_t>(sizeof hdr + body.size());
  hdr.nlmsg_type = type;
  hdr.nlmsg_seq = seq;
  return cat({raw(hdr), body});
}

// Messages one after another, each but the last padded to 4.
inline bytes datagram(std::initializer_list<bytes> msgs) {
  bytes out;
  size_t i = 0;
  for (const auto &m : msgs) {
    out.insert(out.end(), m.begin(), m.end());
    if (++i < msgs.size()) out.resize((out.size() + 3) & ~size_t{3});
  }
  return out;
}

// One record found by the walks below: its length field, its type, and
// where it starts in the walked bytes.
struct record {
  uint32_t len;
  uint16_t type;
  size_t offset;
  bool operator==(const record &) const = default;
};

// The attribute headers of data[from, to), each advanced by its aligned
// length; the walk stops at a header that does not fit or a length below 4
// or past the end.
inline std::vector<record> attrs_of(const uint8_t *data, size_t from, size_t to) {
  std::vector<record> out;
  for (size_t off = from; off + 4 <= to;) {
    uint16_t len, type;
    std::memcpy(&len, data + off, 2);
    std::memcpy(&type, data + off + 2, 2);
    if (len < 4 || off + len > to) break;
    out.push_back({len, type, off});
    off += (len + 3u) & ~size_t{3};
  }
  return out;
}
inline std::vector<record> attrs_of(const bytes &data) { return attrs_of(data.data(), 0, data.size()); }

// The netlink message headers of a datagram, under the same rules.
inline std::vector<record> nlmsgs_of(const uint8_t *data, size_t size) {
  std::vector<record> out;
  for (size_t off = 0; off + 16 <= size;) {
    uint32_t len;
    uint16_t type;
    std::memcpy(&len, data + off, 4);
    std::memcpy(&type, data + off + 4, 2);
    if (len < 16 || off + len > size) break;
    out.push_back({len, type, off});
    off += (len + 3u) & ~size_t{3};
  }
  return out;
}
inline std::vector<record> nlmsgs_of(const bytes &data) { return nlmsgs_of(data.data(), data.size()); }

}  // namespace wire

#endif
