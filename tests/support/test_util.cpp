// SPDX-License-Identifier: Apache-2.0
#include "test_util.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "kalvor_client.h"
#include "kalvor_log.h"
#include "kernel_probe.h"

namespace testutil {

// Gives tests memory that faults on overreads, a capture of the library's log file, encoded
// events, and netlink sockets to send them from. An event goes through event_block into
// event_datagram, and the bytes can then be sent with multicast_to_event_group on a socket from
// open_event_sender. Which protocol carries the events depends on a probe of the running kernel,
// made once per process and shared by the later calls. The log capture changes the library's
// global logging state, and does so under the library's own mutex.
guarded_buffer::guarded_buffer(const void *data, size_t len) : len_(len) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 10 bytes take one page, 4097 take two and 0
  // take none. One more page is added as the guard.
  const size_t data_pages = (len + page - 1) / page;
  map_len_ = (data_pages + 1) * page;
  void *map = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
  map_ = static_cast<uint8_t *>(map);
  if (mprotect(map_ + data_pages * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  // The data is pushed against the guard page, so its start is usually unaligned: 10 bytes begin
  // at offset 4086. With len 0 it points at the guard itself, and even a one-byte read faults.
  data_ = map_ + data_pages * page - len;
  // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
  if (len > 0) std::memcpy(data_, data, len);
}

guarded_buffer::~guarded_buffer() {
  if (map_ != nullptr) munmap(map_, map_len_);
}

log_file_capture::log_file_capture(uint32_t mask) : file_(std::tmpfile()) {
  // Without a temporary file the library's logging stays untouched, and the destructor skips its
  // part on the same test.
  if (file_ == nullptr) return;
  pthread_mutex_lock(&logging_mutex);
  // The switch and the mask are saved but the earlier stream is not, so captures must not be
  // nested: the inner one would leave the outer one without its stream.
  saved_to_file_ = log_to_file;
  saved_mask_ = kalvor_log_to_file_mask;
  log_to_file = 1;
  kalvor_log_to_file_mask = mask;
  __atomic_store_n(&logging_fd, file_, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&logging_mutex);
}

log_file_capture::~log_file_capture() {
  if (file_ == nullptr) return;
  pthread_mutex_lock(&logging_mutex);
  // The stream is taken away under the mutex before fclose, so a writer that takes the mutex later
  // does not find a closed file.
  __atomic_store_n(&logging_fd, static_cast<FILE *>(nullptr), __ATOMIC_RELAXED);
  log_to_file = saved_to_file_;
  kalvor_log_to_file_mask = saved_mask_;
  pthread_mutex_unlock(&logging_mutex);
  std::fclose(file_);
}

std::vector<uint8_t> event_block(const kalvor_nl_event_info &event) {
  char *block = nullptr;
  uint32_t len = 0;
  if (kalvor_nl_encode_kalvor_event(&event, &block, &len) != 0) return {};
  // The encoder's block is released with free, also when building the vector throws.
  const std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
  return {reinterpret_cast<uint8_t *>(block), reinterpret_cast<uint8_t *>(block) + len};
}

std::vector<uint8_t> event_datagram(const kalvor_nl_event_info &event) {
  const std::vector<uint8_t> block = event_block(event);
  if (block.empty()) return {};
  struct nlmsghdr hdr {};
  // The length counts the header too: a 20-byte block gives 36. The flags, sequence number and
  // port stay 0.
  hdr.nlmsg_len = static_cast<uint32_t>(sizeof hdr + block.size());
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  std::vector<uint8_t> out(hdr.nlmsg_len);
  std::memcpy(out.data(), &hdr, sizeof hdr);
  std::memcpy(out.data() + sizeof hdr, block.data(), block.size());
  return out;
}

std::string log_file_capture::text() const {
  std::string text;
  if (file_ == nullptr) return text;
  // Under the logging mutex, so no line is written while the stream is read.
  pthread_mutex_lock(&logging_mutex);
  // A stream that was written needs a flush or a seek before it is read.
  std::fflush(file_);
  std::rewind(file_);
  char chunk[512];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, n);
  // Back to the end, where the next log line belongs.
  std::fseek(file_, 0, SEEK_END);
  pthread_mutex_unlock(&logging_mutex);
  return text;
}

std::string hex(const void *data, size_t len) {
  std::string out;
  const auto *p = static_cast<const uint8_t *>(data);
  // Room for a space, two digits and the terminating NUL.
  char byte[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", p[i]);
    out += byte;
  }
  return out;
}

std::vector<uint8_t> from_hex(const std::string &text) {
  std::vector<uint8_t> out;
  // Holds the high digit until its partner comes, -1 when none waits. Other characters are skipped
  // even between two digits, and an unpaired last digit is dropped: "0x10" gives the single byte
  // 01.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

int open_event_sender(int protocol) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Process id 1234 (0x4D2) gives port 0x700004D2. The port is the same on each call, so a second
  // sender of the same protocol cannot be bound while the first is open.
  local.nl_pid = 0x70000000u | static_cast<uint32_t>(getpid());
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    // close may overwrite the errno that the caller is to see.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

uint32_t socket_meminfo(int fd, int field) {
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len), 0) << std::strerror(errno);
  // The array starts as zeros, so a field that the kernel did not fill reads as 0, as does one out
  // of range.
  return field >= 0 && field < SK_MEMINFO_VARS ? meminfo[field] : 0;
}

bool multicast_to_event_group(int fd, const void *data, size_t len) {
  int protocol = -1;
  socklen_t protocol_len = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_len) != 0) return false;
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  group.nl_groups = KALVOR_NL_EVENT_GROUPS;
  const ssize_t sent = sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
  // On other protocols the same error is a real failure.
  if (sent < 0) return protocol == NETLINK_USERSOCK && errno == ECONNREFUSED;
  return static_cast<size_t>(sent) == len;
}

bool generic_event_group_granted() {
  // The static makes the probe run once, even with several threads asking; the check below runs on
  // each call, so each test that asks reports a failed probe.
  static const event_group_probe probe = probe_generic_event_group();
  if (!probe.error.empty()) ADD_FAILURE() << "cannot tell whether the kernel grants the event group: " << probe.error;
  return probe.granted;
}

int event_group_protocol() { return generic_event_group_granted() ? NETLINK_GENERIC : NETLINK_USERSOCK; }

int client_event_protocol() {
  switch (kalvor_client_event_path()) {
    case KALVOR_EVENT_PATH_GENERIC: return NETLINK_GENERIC;
    case KALVOR_EVENT_PATH_USERSOCK: return NETLINK_USERSOCK;
    default: return -1;
  }
}

std::string event_group_refused_line(int protocol) {
  char line[256];
  // Must match the logged line to the byte, line end included. The membership option takes a group
  // number, not a mask: lowest set bit 4 (0x10) is group 5.
  std::snprintf(line, sizeof line,
                "nl_open_sock: the kernel refused multicast groups 0x%08x of protocol %d (joined 0x00000000; "
                "NETLINK_ADD_MEMBERSHIP %d: (%d)%s)\n",
                KALVOR_NL_EVENT_GROUPS, protocol, __builtin_ctz(KALVOR_NL_EVENT_GROUPS) + 1, ENOENT,
                std::strerror(ENOENT));
  return line;
}

std::string generic_netlink_refused() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  // Other failures are the test's to report.
  if (errno != EPROTONOSUPPORT) return "";
  return "NETLINK_GENERIC sockets are refused here (EPROTONOSUPPORT, as under qemu-user): "
         "the event channel cannot run";
}

bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The last look covers a condition that came true during the sleep. cond runs at least once
    // even with a limit of 0, and one that blocks can overrun the limit.
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testutil
