// SPDX-License-Identifier: Apache-2.0
// kalvorctl: a command-line tool over the library's client calls and
// decoders. It uses only the library's exported interface; each subcommand
// lives in a file of its own.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "kalvor_config.h"
#include "kalvor_version.h"

namespace kalvorctl {
namespace {

void list_subcommands(CLI::App &app, std::FILE *out) {
  std::fprintf(out, "The subcommands:\n");
  for (const auto *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
    std::fprintf(out, "  %-8s %s\n", sub->get_name().c_str(), sub->get_description().c_str());
  }
  std::fprintf(out, "  %-8s %s\n", "help", "this text, or the help of one subcommand: help SUBCOMMAND");
}

int run(int argc, char **argv) {
  CLI::App app{
      "kalvorctl: follow the kalvor daemon's events, talk to it over its command socket, watch the "
      "kernel's notifications and decode event messages, all through libkalvor.\n"
      "Command socket: " KALVOR_CONNECT_SOCKET_PATH};
  app.name("kalvorctl");
  app.require_subcommand(1);
  // The same form as kalvor-simd's; subcommands inherit it.
  app.failure_message([](const CLI::App *failed, const CLI::Error &e) {
    const std::string name = failed != nullptr && failed->get_parent() != nullptr ? "kalvorctl " + failed->get_name()
                                                                                  : std::string("kalvorctl");
    return name + ": " + e.what() + "\nTry '" + name + " --help'.\n";
  });
  app.set_version_flag("--version", "kalvorctl " KALVOR_VERSION_STRING, "print the version and exit");
  app.footer(
      "Run 'kalvorctl help SUBCOMMAND' for a subcommand's options. Numbers are decimal or 0x hex. JSON fields: "
      "docs/json.md (installed in share/doc/kalvor/). Exit status: 0 success, 1 the operation failed (no daemon, no "
      "valid answer, nothing decoded, output not written), 2 bad arguments or malformed input.");

  common_options options;
  action chosen;
  add_events(app, options, chosen);
  add_ping(app, options, chosen);
  add_cmd(app, options, chosen);
  add_kernel(app, options, chosen);
  add_decode(app, options, chosen);
  add_status(app, options, chosen);

  // A first word that names no subcommand is a typo, not a missing one.
  if (argc >= 2 && argv[1][0] != '-') {
    const std::string word = argv[1];
    if (word == "help") {
      if (argc == 2) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
      }
      const std::string topic = argv[2];
      for (auto *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_name() == topic) {
          std::fputs(sub->help().c_str(), stdout);
          return kExitOk;
        }
      }
      std::fprintf(stderr, "kalvorctl: help: unknown subcommand '%s'\n", topic.c_str());
      list_subcommands(app, stderr);
      return kExitUsage;
    }
    bool known = false;
    for (const auto *sub : app.get_subcommands([](const CLI::App *) { return true; }))
      known = known || sub->get_name() == word;
    if (!known) {
      std::fprintf(stderr, "kalvorctl: unknown subcommand '%s'\n", word.c_str());
      list_subcommands(app, stderr);
      return kExitUsage;
    }
  }

  try {
    app.parse(argc, argv);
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
  try {
    return kalvorctl::run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kalvorctl: %s\n", e.what());
    return 1;
  }
}
