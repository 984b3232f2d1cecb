// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the command socket: claiming its path, and answering pings
// and user commands on its connections.
#include "command_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kalvor_attr.h"
#include "kalvor_config.h"
#include "kalvor_unix.h"
#include "say.h"

namespace simd {
namespace {

// A request is complete when its attributes cover every byte received (the
// client sends one event message and waits).
bool request_complete(const std::vector<uint8_t> &request) {
  size_t covered = 0;
  kalvor::for_each_attr(kalvor::bytes(request.data(), request.size()), [&](const kalvor::attr &attr) {
    covered = static_cast<size_t>(attr.payload.data() + attr.payload.size() - request.data());
  });
  return covered > 0 && kalvor::align4(covered) >= request.size();
}

// The reply to a complete request; false when the request gets none.
bool build_reply(const options &opt, const std::vector<uint8_t> &request, kalvor_nl_event_info &reply) {
  kalvor_nl_event_info req{};
  kalvor_nl_decode_kalvor_event(request.data(), static_cast<uint32_t>(request.size()), &req);
  reply = {};
  if (req.event == KALVOR_EVENT_PING) {
    reply.event = KALVOR_EVENT_PING_RESP;
    say(verbosity::info, "ping: answering with event %d", KALVOR_EVENT_PING_RESP);
    return true;
  }
  if (req.event == KALVOR_EVENT_USER_CMD) {
    reply.event = KALVOR_EVENT_USER_CMD;
    reply.param_mask = KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA;
    reply.user_cmd = req.user_cmd;
    reply.cmd_data = req.cmd_data;
    reply.cmd_data.txn_status = opt.txn_status;
    say(verbosity::info, "user command %u (cmd_id %u txn_id %u): answering with txn_status %u", req.user_cmd,
        req.cmd_data.cmd_id, req.cmd_data.txn_id, opt.txn_status);
    return true;
  }
  say(verbosity::error, "request with event %u: no answer for it, closing the connection", req.event);
  return false;
}

int make_folders(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

sockaddr_un socket_address(socklen_t &len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KALVOR_CONNECT_SOCKET_PATH);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  return addr;
}

// Removes a stale socket; refuses when another daemon answers there.
bool claim_socket_path() {
  const char *path = KALVOR_CONNECT_SOCKET_PATH;
  struct stat st {};
  if (lstat(path, &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    say(verbosity::error, "%s exists and is not a socket; not starting", path);
    return false;
  }
  // Non-blocking: a listener that never accepts, its queue full, would hold
  // a blocking connect for ever.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  socklen_t len;
  sockaddr_un addr = socket_address(len);
  int rc = connect(probe, reinterpret_cast<sockaddr *>(&addr), len);
  int err = errno;
  close(probe);
  if (rc == 0) {
    say(verbosity::error, "another daemon answers on %s; not starting", path);
    return false;
  }
  if (err == EAGAIN) {
    say(verbosity::error, "a process listens on %s but takes no connections (its queue is full); not starting", path);
    return false;
  }
  if (err != ECONNREFUSED) {
    say(verbosity::error, "cannot check %s: %s; not starting", path, std::strerror(err));
    return false;
  }
  if (unlink(path) != 0) {
    say(verbosity::error, "cannot remove the stale socket %s: %s", path, std::strerror(errno));
    return false;
  }
  say(verbosity::info, "removed a stale socket at %s", path);
  return true;
}
}  // namespace

int open_listener() {
  if (make_folders(KALVOR_CONNECT_SOCKET_PATH) != 0) {
    say(verbosity::error, "cannot create the folder of %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
    return -1;
  }
  if (!claim_socket_path()) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    say(verbosity::error, "socket failed: %s", std::strerror(errno));
    return -1;
  }
  socklen_t len;
  sockaddr_un addr = socket_address(len);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    say(verbosity::error, "cannot listen on %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// A command socket that takes connections tells clients (and tests) that
// the daemon is up: it listens only once everything else is served.
bool start_listening(int fd) {
  if (listen(fd, 16) == 0) return true;
  say(verbosity::error, "cannot listen on %s: %s", KALVOR_CONNECT_SOCKET_PATH, std::strerror(errno));
  return false;
}

void answer(connection &c) {
  char *block = nullptr;
  uint32_t block_len = 0;
  if (kalvor_nl_encode_kalvor_event(&c.reply, &block, &block_len) != 0) return;
  std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
  if (send(c.fd, block, block_len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    say(verbosity::info, "client went away before its answer: %s", std::strerror(errno));
  }
}

// Reads what the client sent; false when the connection is finished.
bool serve_readable(const options &opt, connection &c) {
  uint8_t chunk[KALVOR_UNIX_RSP_MAX_LEN];
  ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0 && c.request.empty()) return false;  // connected and left
  c.request.insert(c.request.end(), chunk, chunk + n);
  if (c.request.size() > KALVOR_UNIX_RSP_MAX_LEN) {
    say(verbosity::error, "request longer than %d bytes; closing the connection", KALVOR_UNIX_RSP_MAX_LEN);
    return false;
  }
  if (!request_complete(c.request)) {
    if (n == 0) {
      say(verbosity::error, "client closed after %zu bytes of an incomplete request", c.request.size());
      return false;
    }
    return true;
  }
  if (!build_reply(opt, c.request, c.reply)) return false;
  c.answer_at = now_ms() + opt.reply_delay_ms;
  return true;
}

}  // namespace simd
