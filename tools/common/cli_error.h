// SPDX-License-Identifier: Apache-2.0
// The command-line errors of both tools in one voice: the tool (and the
// subcommand) first, a lower-case sentence naming the word at fault, then
// where the help is. The option parser's own sentences are reworded here.
#ifndef KALVOR_TOOLS_CLI_ERROR_H
#define KALVOR_TOOLS_CLI_ERROR_H

#include <CLI/CLI.hpp>

#include <cctype>
#include <sstream>
#include <string>

namespace tools {

// The words after the parser's "...not expected: ", which it lists last
// first; one problem each, in the order given.
inline std::string unexpected_words_text(const std::string &list) {
  std::istringstream words(list);
  std::string text;
  for (std::string word; words >> word;) {
    const std::string problem =
        (word.size() > 1 && word[0] == '-' ? "unknown option '" : "unexpected argument '") + word + "'";
    text = text.empty() ? problem : problem + "; " + text;
  }
  return text;
}

inline std::string usage_error_text(const CLI::Error &e) {
  const std::string what = e.what();
  const size_t colon = what.find(": ");
  if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr && colon != std::string::npos) {
    return unexpected_words_text(what.substr(colon + 2));
  }
  // "--count: 1 required N missing"
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr && colon != std::string::npos &&
      what.find(" required ") != std::string::npos && what.ends_with(" missing")) {
    return "option '" + what.substr(0, colon) + "' needs a value";
  }
  std::string text = what;
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
      (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1])) != 0)) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// "PROGRAM: text\nTry 'PROGRAM --help'.\n"; PROGRAM is "kalvorctl events",
// "kalvor-simd", ...
inline std::string usage_error_message(const std::string &program, const CLI::Error &e) {
  return program + ": " + usage_error_text(e) + "\nTry '" + program + " --help'.\n";
}

}  // namespace tools

#endif
