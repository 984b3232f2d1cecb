// SPDX-License-Identifier: Apache-2.0
// kalvorctl ping: does the daemon answer on its command socket?
#include <chrono>
#include <string>

#include "cli.h"
#include "kalvor_client.h"
#include "kalvor_config.h"

namespace kalvorctl {
namespace {

// Any nonzero return code counts as no answer. The exit status is success only if the ping was
// answered and the result line was also written.
int run_ping(const common_options &options, int32_t timeout_ms) {
  library_log log(options);
  const auto start = std::chrono::steady_clock::now();
  const int rc = kalvor_client_send_ping_msg(timeout_ms);
  // Taken before the cause is looked up, so that this work does not count as round-trip time. On
  // failure rtt_ms is the time spent in the failed call.
  const double ms = elapsed_ms(start);
  // Why first, so that the result line can name it.
  const std::string cause = rc == 0 ? std::string() : explain_no_answer(timeout_ms, ms, "ping answer (event 14)");
  bool written = false;
  if (options.json) {
    json out = {{"kind", "ping"}, {"ok", rc == 0}, {"rtt_ms", ms}, {"socket", KALVOR_CONNECT_SOCKET_PATH}};
    if (rc != 0) out["reason"] = cause;
    written = print_json(out);
  } else if (rc == 0) {
    written = print(std::string("the daemon at ") + KALVOR_CONNECT_SOCKET_PATH + " answered the ping in " +
                    ms_text(ms) + "\n");
  } else {
    written = print(std::string("no answer to the ping from ") + KALVOR_CONNECT_SOCKET_PATH + ": " + cause + "\n");
  }
  return rc == 0 && written ? kExitOk : kExitFailed;
}

}  // namespace

void add_ping(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("ping",
                                 "check that the daemon answers on its command socket (event 13, answered "
                                 "with event 14)");
  // The option's storage must outlive this function, because parsing happens later; the callback
  // and the stored action share its ownership. options and run are captured by reference, so the
  // caller must keep both alive until the action has run.
  auto timeout_ms = std::make_shared<int32_t>(1000);
  add_common(sub, options);
  add_timeout(sub, *timeout_ms, "wait at most MS milliseconds for the answer (negative: no limit)");
  sub->callback(
      [&options, &run, timeout_ms] { run = [&options, timeout_ms] { return run_ping(options, *timeout_ms); }; });
}

}  // namespace kalvorctl
