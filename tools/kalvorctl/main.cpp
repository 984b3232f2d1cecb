// SPDX-License-Identifier: Apache-2.0
// kalvorctl: a command-line tool over the library's client calls and
// decoders. It uses only the library's exported interface; each subcommand
// lives in a file of its own.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_error.h"
#include "kalvor_config.h"
#include "kalvor_version.h"

namespace kalvorctl {
namespace {

// Builds the parser, lets the subcommands register themselves against one shared common_options
// and one action slot, then parses and runs the action found in that slot. The first word is
// looked at before the parse, so that help and misspelled subcommands are answered here with the
// list of names. Exceptions that leave run are turned into exit status 1 by main.
void list_subcommands(CLI::App &app, std::FILE *out) {
  std::fprintf(out, "The subcommands:\n");
  for (const auto *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
    std::fprintf(out, "  %-8s %s\n", sub->get_name().c_str(), sub->get_description().c_str());
  }
  std::fprintf(out, "  %-8s %s\n", "help", "this text, or the help of one subcommand: help SUBCOMMAND");
}

bool is_subcommand(CLI::App &app, const std::string &word) {
  // std::any_of, not std::ranges: libc++ 14 has no ranges algorithms.
  const auto subs = app.get_subcommands([](const CLI::App *) { return true; });
  return std::any_of(subs.begin(), subs.end(), [&word](const CLI::App *sub) { return sub->get_name() == word; });
}

// A usage problem found before the parser runs, in the parser's form.
int usage_problem(const std::string &program, const std::string &text, CLI::App &app, bool list) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
  if (list) list_subcommands(app, stderr);
  std::fprintf(stderr, "Try '%s --help'.\n", program.c_str());
  return kExitUsage;
}

int run(int argc, char **argv) {
  CLI::App app{
      "kalvorctl: follow the kalvor daemon's events, talk to it over its command socket, watch the "
      "kernel's notifications and decode event messages, all through libkalvor.\n"
      "Command socket: " KALVOR_CONNECT_SOCKET_PATH};
  app.name("kalvorctl");
  app.require_subcommand(1);
  // Every message names the tool and the subcommand the words were for.
  std::string program = "kalvorctl";
  app.failure_message(
      [&program](const CLI::App *, const CLI::Error &e) { return tools::usage_error_message(program, e); });
  app.set_version_flag("-V,--version", "kalvorctl " KALVOR_VERSION_STRING, "print the version and exit");
  app.footer(
      "Run 'kalvorctl help SUBCOMMAND' for a subcommand's options. Numbers are decimal or 0x hex. JSON fields: "
      "docs/json.md (installed in share/doc/kalvor/). Exit status: 0 success, 1 the operation failed (no daemon, no "
      "valid answer, nothing decoded, output not written, records lost), 2 bad arguments or malformed input; a "
      "reader that closes the output (head) ends the tool quietly, as it ends cat (status 141, SIGPIPE).");

  common_options options;
  action chosen;
  add_events(app, options, chosen);
  add_ping(app, options, chosen);
  add_cmd(app, options, chosen);
  add_kernel(app, options, chosen);
  add_decode(app, options, chosen);
  add_status(app, options, chosen);

  if (argc < 2) return usage_problem(program, "a subcommand is required", app, true);
  const std::string first = argv[1];
  std::vector<std::string> help_args;
  if (first[0] == '-') {
    // Only help and version come before a subcommand.
    if (first != "-h" && first != "--help" && first != "-V" && first != "--version") {
      return usage_problem(program, "unknown option '" + first + "'", app, false);
    }
  } else if (first == "help") {
    if (argc == 2) {
      std::fputs(app.help().c_str(), stdout);
      return kExitOk;
    }
    const std::string topic = argv[2];
    if (!is_subcommand(app, topic)) {
      return usage_problem("kalvorctl help", "unknown subcommand '" + topic + "'", app, true);
    }
    // The subcommand's own --help, word for word.
    help_args = {"kalvorctl", topic, "--help"};
  } else if (!is_subcommand(app, first)) {
    // A first word that names no subcommand is a typo, not a missing one.
    return usage_problem(program, "unknown subcommand '" + first + "'", app, true);
  } else {
    program += " " + first;
  }

  try {
    if (help_args.empty()) {
      app.parse(argc, argv);
    } else {
      std::vector<char *> words;
      words.reserve(help_args.size());
      for (auto &word : help_args) words.push_back(word.data());
      app.parse(static_cast<int>(words.size()), words.data());
    }
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  static std::string command_name;
  command_name = "kalvorctl " + app.get_subcommands().front()->get_name();
  g_command = command_name.c_str();
  return chosen ? chosen() : kExitUsage;
}

}  // namespace
}  // namespace kalvorctl

int main(int argc, char **argv) {
  // EPIPE, not the signal, whatever the caller left: end_on_closed_output
  // ends quietly for standard output, and other writes report it.
  signal(SIGPIPE, SIG_IGN);
  try {
    return kalvorctl::run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kalvorctl: %s\n", e.what());
    return 1;
  }
}
