// SPDX-License-Identifier: Apache-2.0
// kalvorctl events --record: every event message as it arrives, read on a
// channel of the recording's own, written in kalvor-simd's script format.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvor_client.h"

namespace kalvorctl {

// Who may send the events, as the library believes them: root, this
// process's uids, and the owner of the daemon's command socket.
struct sender_trust {
  uid_t uid = 0;
  uid_t euid = 0;
  bool has_daemon_uid = false;
  uid_t daemon_uid = 0;
};

// --record: every event message as it arrives, in kalvor-simd's script
// format. It reads a channel of its own on the client's path (the netlink
// group, or a connection to the event socket), beside the client's, because
// the client gets the decoded record only, and a faithful recording needs
// the bytes (carried bytes, unknown or short attributes).
struct recorder {
  int event_path = KALVOR_EVENT_PATH_NONE;
  int sock_fd = -1;  // on the socket path -1 while the daemon is away
  int file_fd = -1;
  int stop_fd = -1;  // an eventfd: stop after what is queued on the socket
  std::string path;
  sender_trust trust;
  std::vector<uint8_t> stream;  // the socket path: bytes of a message not yet whole
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> unicasts{0};
  std::atomic<uint64_t> forged{0};      // to the group, from a sender the library does not believe
  std::atomic<uint64_t> reconnects{0};  // the socket path: the daemon closed the connection
  bool have_first = false;
  int64_t first_us = 0;
  int64_t last_ms = 0;  // the previous event's arrival, ms after the first
  std::atomic<bool> write_failed{false};
  std::atomic<int64_t> progress_us{0};
  std::atomic<bool> done{false};
};

// Opens the recording without following a symlink and without truncating a
// file that is not ours alone; a FIFO waits for its reader, but no longer
// than the time-out or a stop signal. -1 with a message on failure.
int open_recording(const std::string &path, const sigset_t &stop,
                   const std::optional<std::chrono::steady_clock::time_point> &deadline);

// Opens the recording (open_recording) and writes its header; with the
// eventfd that stops it. nullptr with a message on failure.
std::unique_ptr<recorder> start_recording(const std::string &path, const sigset_t &stop,
                                          const std::optional<std::chrono::steady_clock::time_point> &deadline);

// Opens the recording's channel on the client's path (rec.event_path) into
// rec.sock_fd; false with a message on failure.
bool open_recording_channel(recorder &rec);

// The recording thread: writes what the channel brings until rec.stop_fd is
// signalled and what was queued before is taken, or a write fails.
void record_events(recorder &rec);

}  // namespace kalvorctl
