// SPDX-License-Identifier: Apache-2.0
// kalvorctl cmd: a user command (event 15) to the daemon, and its reply.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "cli.h"
#include "kalvor_client.h"
#include "kalvor_config.h"
#include "kalvor_netlink.h"

namespace kalvorctl {
namespace {

// Sends one user command to the daemon through the client library and reports the outcome as a
// line of text or a JSON object, plus an exit status. add_cmd binds the options to a shared
// cmd_options and, once the subcommand is parsed, stores a closure in `run`; nothing is sent until
// that closure is called and enters run_cmd. Success needs both a reply of the right event type
// and output that could be written.
struct cmd_options {
  uint32_t code = 0;
  uint32_t pid = static_cast<uint32_t>(getpid());
  uint32_t txn = 0;
  uint32_t status = 0;
  uint32_t cmd_id = 0;
  uint32_t arg = 0;
  int32_t timeout_ms = 1000;
};

int run_cmd(const common_options &options, const cmd_options &cmd) {
  library_log log(options);
  // The values go in by position, so their order must follow the fields of kalvor_cmd_data.
  const kalvor_cmd_data data{cmd.pid, cmd.txn, cmd.status, cmd.cmd_id, cmd.arg};
  kalvor_nl_event_info reply{};
  const auto start = std::chrono::steady_clock::now();
  const int rc = kalvor_client_send_user_cmd(cmd.code, &data, &reply, cmd.timeout_ms);
  // Taken before explain_no_answer, whose own test connect may wait up to the time-out again and
  // would inflate the figure that it compares with the time-out.
  const double ms = elapsed_ms(start);
  // The library takes any bytes that came back; only a user command event
  // is the daemon's reply (garbage, a cut-short or an all-zero answer
  // decodes to something else).
  const bool is_reply = rc == 0 && reply.event == KALVOR_EVENT_USER_CMD;
  std::string cause;
  if (rc != 0) {
    cause = explain_no_answer(cmd.timeout_ms, ms, "reply the library could decode");
  } else if (!is_reply) {
    cause = "the answer is no user command reply (event " + std::to_string(KALVOR_EVENT_USER_CMD) + ")";
    error(
        "the daemon at %s answered, but with event %u, not with a user command reply (event %d): the answer was "
        "garbage, cut short, or not meant for a user command; run with --log-level low to see its bytes",
        KALVOR_CONNECT_SOCKET_PATH, reply.event, KALVOR_EVENT_USER_CMD);
  }
  bool written = false;
  if (options.json) {
    json out = {{"kind", "reply"}, {"ok", is_reply}, {"rtt_ms", ms}, {"socket", KALVOR_CONNECT_SOCKET_PATH}};
    // A decoded answer of the wrong event is shown too, beside "ok": false and the reason; after a
    // failed call there is no record to show.
    if (rc == 0) out.update(event_json(reply));
    if (!is_reply) out["reason"] = cause;
    written = print_json(out);
  } else if (is_reply) {
    written = print(std::string("reply from ") + KALVOR_CONNECT_SOCKET_PATH + " in " + ms_text(ms) + ": " +
                    event_text(reply));
  } else {
    written = print(std::string("no reply to user command ") + std::to_string(cmd.code) + " from " +
                    KALVOR_CONNECT_SOCKET_PATH + ": " + cause + "\n");
  }
  return is_reply && written ? kExitOk : kExitFailed;
}

}  // namespace

void add_cmd(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("cmd", "send the daemon a user command (event 15) and print its decoded reply");
  auto cmd = std::make_shared<cmd_options>();
  add_common(sub, options);
  add_number(sub, "CODE", cmd->code, 0, UINT32_MAX, "the user command code (decimal or 0x hex)")
      ->type_name("N")
      ->default_str("")
      ->required();
  add_u32(sub, "--pid", cmd->pid, "cmd_data.pid (default: this process)")->default_str("");
  add_u32(sub, "--txn", cmd->txn, "cmd_data.txn_id");
  add_u32(sub, "--status", cmd->status, "cmd_data.txn_status");
  add_u32(sub, "--cmd-id", cmd->cmd_id, "cmd_data.cmd_id");
  add_u32(sub, "--arg", cmd->arg, "cmd_data.cmd_arg");
  add_timeout(sub, cmd->timeout_ms, "wait at most MS milliseconds for the reply (negative: no limit)");
  // The closure holds its own share of `cmd`, because the local pointer is gone when add_cmd
  // returns; `options` and `run` are held by reference and must outlive the parse.
  sub->callback([&options, &run, cmd] { run = [&options, cmd] { return run_cmd(options, *cmd); }; });
}

}  // namespace kalvorctl
