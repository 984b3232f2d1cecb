// SPDX-License-Identifier: Apache-2.0
// Why the daemon's command socket gave no valid answer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "kalvor_config.h"

namespace kalvorctl {
namespace {

// One connect to the command socket, bounded as the library bounds its own:
// a daemon that has stopped accepting (its queue of connections full) holds
// connect until the caller's time-out; a negative time-out waits as long as
// the library did. Returns 0 or the error number.
int probe_connect(const char *path, int timeout_ms) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (timeout_ms >= 0) {
    const int limit_ms = timeout_ms > 0 ? timeout_ms : 1;  // a send time-out of 0 means none
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(limit_ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((limit_ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      const int err = errno;
      close(fd);
      return err;
    }
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  const int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace

// `elapsed_ms` is how long the failed call took; `answer` names the answer
// that was wanted.
std::string explain_no_answer(int timeout_ms, double elapsed_ms, const char *answer) {
  const char *path = KALVOR_CONNECT_SOCKET_PATH;
  struct stat st {};
  if (stat(path, &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      error("no daemon: there is no command socket at %s; start kalvor-simd (or the daemon) first", path);
      return "no daemon is running (no command socket)";
    }
    error("cannot reach the command socket %s: %s", path, std::strerror(err));
    return std::string("the command socket cannot be reached: ") + std::strerror(err);
  }
  if (!S_ISSOCK(st.st_mode)) {
    error("%s is not a socket; remove it and start kalvor-simd (or the daemon)", path);
    return "no daemon is running (the path is no socket)";
  }
  const int err = probe_connect(path, timeout_ms);
  if (err == ECONNREFUSED) {
    error("no daemon listens on the command socket %s (the file is stale); start kalvor-simd (or the daemon)", path);
    return "no daemon is running (stale command socket)";
  }
  if (err == EACCES || err == EPERM) {
    error("permission denied on the command socket %s; run as a user that may write to it", path);
    return "permission denied";
  }
  if (err == EAGAIN) {
    error(
        "the daemon at %s took no connection within %d ms: it has stopped accepting them (its queue of "
        "connections is full); check that it is not stuck, or try a longer --timeout",
        path, timeout_ms);
    return "the daemon takes no connections";
  }
  if (err != 0) {
    error("cannot connect to the command socket %s: %s", path, std::strerror(err));
    return std::string("cannot connect: ") + std::strerror(err);
  }
  if (timeout_ms >= 0 && elapsed_ms >= timeout_ms) {
    error(
        "the daemon at %s took the request but gave no valid answer within %d ms; try a longer --timeout, "
        "or read the daemon's log",
        path, timeout_ms);
    return "no valid answer within " + std::to_string(timeout_ms) + " ms";
  }
  // The call ended before its time-out: the daemon closed the connection or
  // answered with something else.
  error(
      "the daemon at %s took the request but answered after %s with no %s (it closed the connection, or sent "
      "something else); read the daemon's log, or run with --log-level low to see the exchange",
      path, ms_text(elapsed_ms).c_str(), answer);
  return std::string("the daemon answered with no ") + answer;
}

}  // namespace kalvorctl
