// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: the script player: event lines in, multicast event messages
// out, sleeps kept.
#include "script_player.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "event_script.h"
#include "say.h"

namespace simd {
namespace {

constexpr size_t kMaxLineLen = 4096;
constexpr int kCapNetAdmin = 12;

// Multicasts one attribute block as the daemon does; what is logged names
// the line and, for replays, when it went out after the first one.
void send_block(netlink_out &out, event_input &in, const uint8_t *block, size_t block_len, const char *what) {
  errno = 0;
  if (kalvor_nl_send_msg(out.sk.fd, 0, block, static_cast<uint16_t>(block_len)) != 0) {
    const int err = errno;
    if (err == EPERM || !has_cap_net_admin()) {
      ++out.refused;
      say(verbosity::error,
          "%s:%u: multicast refused: sending to the event group needs CAP_NET_ADMIN "
          "(run as root, or under 'unshare --user --map-root-user --net')",
          in.name.c_str(), in.line_no);
    } else {
      ++out.failed;
      say(verbosity::error, "%s:%u: sending the event failed: %s", in.name.c_str(), in.line_no, std::strerror(err));
    }
    return;
  }
  ++out.sent;
  const int64_t now = now_ns();
  if (in.first_sent_ns < 0) in.first_sent_ns = now;
  say(verbosity::info, "%s:%u: sent %s (%zu bytes) at +%.3f ms", in.name.c_str(), in.line_no, what, block_len,
      static_cast<double>(now - in.first_sent_ns) / 1e6);
}

void send_event(netlink_out &out, event_input &in, const kalvor_nl_event_info &ev) {
  char *block = nullptr;
  uint32_t block_len = 0;
  if (kalvor_nl_encode_kalvor_event(&ev, &block, &block_len) != 0) {
    say(verbosity::error, "%s:%u: the event could not be encoded", in.name.c_str(), in.line_no);
    return;
  }
  const std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
  const std::string what = "event " + std::to_string(ev.event);
  send_block(out, in, reinterpret_cast<const uint8_t *>(block), block_len, what.c_str());
}

// Handles one line: a comment, a blank, "sleep MS", an event or a block. A
// sleep counts from the moment it is taken, so that no gap comes out
// shorter than the script says, however late the line before it went out.
void take_line(netlink_out &out, event_input &in, std::string_view raw) {
  ++in.line_no;
  try {
    const event_script::line line = event_script::parse_line(raw);
    switch (line.what) {
      case event_script::line::kind::blank: break;
      case event_script::line::kind::sleep:
        if (in.speed > 0) {
          in.sleep_until_ns =
              now_ns() + static_cast<int64_t>(std::min(std::ceil(line.sleep_ms * 1e6 / in.speed), 1e17));
        }
        break;
      case event_script::line::kind::event: send_event(out, in, line.event); break;
      case event_script::line::kind::block: send_block(out, in, line.block.data(), line.block.size(), "block"); break;
    }
  } catch (const event_script::parse_error &e) {
    say(verbosity::error, "%s:%u: %s; line skipped", in.name.c_str(), in.line_no, e.text.c_str());
    ++in.skipped;
  }
}

}  // namespace

bool has_cap_net_admin() {
  FILE *status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return true;  // cannot tell; let the send decide
  char line[256];
  bool have = true;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long caps = 0;
    if (std::sscanf(line, "CapEff: %llx", &caps) == 1) {
      have = ((caps >> kCapNetAdmin) & 1) != 0;
      break;
    }
  }
  std::fclose(status);
  return have;
}
void take_due_lines(netlink_out &out, event_input &in) {
  while (now_ns() >= in.sleep_until_ns) {
    size_t nl = in.pending.find('\n');
    if (nl == std::string::npos) {
      if (in.pending.size() > kMaxLineLen) {
        if (!in.skipping) {
          ++in.line_no;
          say(verbosity::error, "%s:%u: line longer than %zu characters; line skipped", in.name.c_str(), in.line_no,
              kMaxLineLen);
          ++in.skipped;
        }
        in.pending.clear();
        in.skipping = true;
      } else if (in.at_eof && !in.pending.empty()) {
        std::string last;
        last.swap(in.pending);
        if (!in.skipping) take_line(out, in, last);
      }
      return;
    }
    std::string line = in.pending.substr(0, nl);
    in.pending.erase(0, nl + 1);
    if (in.skipping) {
      in.skipping = false;  // the end of a dropped line, already counted
      continue;
    }
    take_line(out, in, line);
  }
}

void read_input(event_input &in) {
  char chunk[4096];
  ssize_t n = read(in.fd, chunk, sizeof chunk);
  if (n > 0) {
    in.pending.append(chunk, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0) say(verbosity::error, "%s: read failed: %s", in.name.c_str(), std::strerror(errno));
  if (in.fd != STDIN_FILENO) close(in.fd);
  in.fd = -1;
  in.at_eof = true;
}

}  // namespace simd
