// SPDX-License-Identifier: Apache-2.0
// kalvor-simd: SIGINT and SIGTERM stop the main loop through a pipe it polls.
#pragma once

namespace simd {

// The pipe's read end, -1 before install_signals.
extern int g_signal_pipe[2];

// The handlers that write the signal to the pipe; SIGPIPE ignored.
bool install_signals();

// Starts the library's event server with the stop signals blocked, so that
// its thread inherits them blocked and they reach the main loop's handler.
bool start_event_server();

}  // namespace simd
