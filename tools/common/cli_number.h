// SPDX-License-Identifier: Apache-2.0
// The number options of both tools: decimal (leading zeros included) or 0x
// hex, from min to max, with one wording for a bad value. CLI11 on its own
// reads 010 as octal 8.
#ifndef KALVOR_TOOLS_CLI_NUMBER_H
#define KALVOR_TOOLS_CLI_NUMBER_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "event_script.h"

namespace tools {

template <typename T>
CLI::Option *add_number(CLI::App *app, const std::string &name, T &target, int64_t min, int64_t max,
                        const std::string &help) {
  auto *option = app->add_option_function<std::string>(
      name,
      [&target, name, min, max](const std::string &text) {
        const auto value = event_script::parse_signed(text, min, max);
        if (!value) {
          throw CLI::ValidationError(name, "'" + text + "' is not a number from " + std::to_string(min) + " to " +
                                               std::to_string(max) + " (decimal or 0x hex)");
        }
        target = static_cast<T>(*value);
      },
      help);
  option->default_str(std::to_string(target));
  return option;
}

}  // namespace tools

#endif
