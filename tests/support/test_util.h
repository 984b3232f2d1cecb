// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the tests.
#ifndef KALVOR_TEST_UTIL_H
#define KALVOR_TEST_UTIL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kalvor_netlink.h"
#include "process_fds.h"

namespace testutil {

// A block of memory whose last byte sits right before an inaccessible guard
// page, so that any read past the end faults at once.
class guarded_buffer {
 public:
  explicit guarded_buffer(const void *data, size_t len);
  explicit guarded_buffer(const std::vector<uint8_t> &data) : guarded_buffer(data.data(), data.size()) {}
  ~guarded_buffer();
  guarded_buffer(const guarded_buffer &) = delete;
  guarded_buffer &operator=(const guarded_buffer &) = delete;
  const uint8_t *data() const { return data_; }
  size_t size() const { return len_; }

 private:
  uint8_t *map_ = nullptr;
  size_t map_len_ = 0;
  uint8_t *data_ = nullptr;
  size_t len_ = 0;
};

// Routes the library's file sink to a temporary file, at the given level
// mask, while it lives; then puts back a null stream and the earlier switch
// and mask. text() reads what the file holds so far, also while others log.
class log_file_capture {
 public:
  explicit log_file_capture(uint32_t mask);
  ~log_file_capture();
  log_file_capture(const log_file_capture &) = delete;
  log_file_capture &operator=(const log_file_capture &) = delete;
  bool ok() const { return file_ != nullptr; }
  std::string text() const;

 private:
  FILE *file_ = nullptr;
  uint8_t saved_to_file_ = 0;
  uint32_t saved_mask_ = 0;
};

// The encoded attribute block of an event; empty when it cannot be encoded.
std::vector<uint8_t> event_block(const kalvor_nl_event_info &event);

// A daemon event message as it travels: the encoded event in a netlink
// header of type KALVOR_NL_EVENT; empty when the event cannot be encoded.
std::vector<uint8_t> event_datagram(const kalvor_nl_event_info &event);

// Hex text of bytes, "08 00 00 10".
std::string hex(const void *data, size_t len);
std::vector<uint8_t> from_hex(const std::string &text);

// A netlink socket of protocol that sends as the daemon does, bound to a
// port that is not this process's id (the kernel would pick that one for
// port 0, and the client's socket needs it; process ids stay below 2^22). -1
// with errno set when it cannot be opened or bound. Events that the test
// sends through kalvor_nl_send_msg go from the NETLINK_GENERIC one to both
// groups; a raw datagram goes only where it is sent.
int open_event_sender(int protocol = NETLINK_GENERIC);

// Sends len bytes as they are to the event group of fd's protocol. True when
// the kernel took them all: on NETLINK_USERSOCK, whose multicast to port 0
// ends in ECONNREFUSED once every member has received it (no kernel socket
// takes the unicast half), that error counts as sent. errno is set otherwise.
bool multicast_to_event_group(int fd, const void *data, size_t len);

// One field of fd's SO_MEMINFO (SK_MEMINFO_DROPS: datagrams the kernel
// dropped; SK_MEMINFO_RMEM_ALLOC: receive memory still queued); 0, with a
// test failure, when the kernel does not tell.
uint32_t socket_meminfo(int fd, int field);

// Whether the running kernel lets a socket of this process join the event
// group on NETLINK_GENERIC (looked at once; a probe that fails fails the
// test that asked). Some kernels take the bind and drop the group.
bool generic_event_group_granted();

// Where a socket of the test receives the daemon's multicasts on this
// kernel: NETLINK_GENERIC when it grants the event group, else
// NETLINK_USERSOCK, the same mask, which kalvor_nl_send_msg also reaches.
int event_group_protocol();

// The netlink protocol of the path the running client listener receives on
// (kalvor_client_event_path): NETLINK_GENERIC or NETLINK_USERSOCK; -1 when no
// listener runs or it reads the daemon's event socket.
int client_event_protocol();

// The line kalvor_nl_open_sock logs when the kernel took the bind of a
// protocol socket but joined none of the event group (NETLINK_ADD_MEMBERSHIP
// answers ENOENT on kernels that refuse it).
std::string event_group_refused_line(int protocol);

// Polls cond every millisecond until it holds (true) or limit has passed
// (false, after one last look).
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Empty where this process may open NETLINK_GENERIC sockets, the event
// channel's protocol; otherwise why not (qemu-user refuses the protocol).
std::string generic_netlink_refused();

}  // namespace testutil

// Skips the current test, with the reason, where the event channel cannot be opened.
#define KALVOR_SKIP_WITHOUT_GENERIC_NETLINK()                                \
  do {                                                                       \
    const std::string kalvor_refused_ = testutil::generic_netlink_refused(); \
    if (!kalvor_refused_.empty()) GTEST_SKIP() << kalvor_refused_;           \
  } while (0)

#endif
