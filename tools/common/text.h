// SPDX-License-Identifier: Apache-2.0
// Small text helpers that both tools share: hex digits both ways and printf
// into a std::string.
#ifndef KALVOR_TOOLS_TEXT_H
#define KALVOR_TOOLS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

// The value of one hex digit, either case; -1 for any other character.
int hex_digit(char c);

// Lower-case hex, two digits a byte.
std::string hex(const uint8_t *data, size_t len);

// printf into a string; output beyond 512 bytes is cut.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tools

#endif
