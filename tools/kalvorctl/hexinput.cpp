// SPDX-License-Identifier: Apache-2.0
#include "hexinput.h"

#include "text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

namespace kalvorctl {

namespace {

constexpr size_t kDumpRowBytes = 16;

using tools::hex_digit;

// The last line counts with or without a line end, and a text that ends in a newline yields no
// empty line after it. The '\r' of CRLF text is dropped.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string at_line(size_t index, const std::string &what) { return "line " + std::to_string(index + 1) + ": " + what; }

// A token as quoted in a message: long ones are cut, so that one bad line of
// many kilobytes gives a readable message.
std::string token_in_quotes(const std::string &token) {
  constexpr size_t kShown = 40;
  std::string text = "'";
  text.append(token, 0, kShown);
  if (token.size() <= kShown) return text + "'";
  return text + "...' (" + std::to_string(token.size()) + " characters)";
}

bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A dump row anywhere in a line: "[TAG] XXXX:" and the byte fields after it.
struct dump_row {
  std::string tag;
  std::string offset;  // four hex digits
  std::string fields;
};

// Finds the first dump row of a line. A plain scan, linear in the line's
// length: a line of any length costs no stack.
bool find_dump_row(std::string_view line, dump_row &row) {
  // A '[' that opens no row is no failure: in "[12.5] [Tx] 0000: ..." the first bracket is passed
  // over and the tag is Tx. A tag cannot contain '[', so the runs scanned from two brackets do not
  // overlap.
  for (size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
    size_t end = open + 1;
    while (end < line.size() && is_tag_char(line[end])) ++end;
    // "]", a blank, four hex digits and ":" follow the tag.
    if (end == open + 1 || line.size() - end < 7 || line[end] != ']' || line[end + 1] != ' ' || line[end + 6] != ':') {
      continue;
    }
    bool hex = true;
    // In "[Tx] 0010: 0008", end is 3, the digits are at 5 to 8 and the colon at 9. The length test
    // above asked for the 7 characters of "] 0010:", so these reads stay inside the line.
    for (size_t k = end + 2; k < end + 6; ++k) hex = hex && hex_digit(line[k]) >= 0;
    if (!hex) continue;
    row.tag.assign(line.substr(open + 1, end - open - 1));
    row.offset.assign(line.substr(end + 2, 4));
    row.fields.assign(line.substr(end + 7));
    return true;
  }
  return false;
}

hex_result parse_dump(const std::vector<std::string> &lines) {
  hex_result result;
  bool row_open = false;  // the last packet may take another full row
  for (size_t i = 0; i < lines.size(); ++i) {
    dump_row match;
    if (!find_dump_row(lines[i], match)) continue;
    const std::string &tag = match.tag;
    const size_t offset = std::stoul(match.offset, nullptr, 16);
    std::istringstream fields(match.fields);
    std::vector<uint8_t> row;
    for (std::string field; fields >> field;) {
      int value = -1;
      if (field.size() == 4) {
        value = 0;
        for (char c : field) {
          const int digit = hex_digit(c);
          if (digit < 0) {
            value = -1;
            break;
          }
          value = value * 16 + digit;
        }
      }
      if (value < 0 || value > 0xff) {
        result.error = at_line(i, "byte field " + token_in_quotes(field) + " is not four hex digits from 0000 to 00FF");
        return result;
      }
      row.push_back(static_cast<uint8_t>(value));
    }
    if (row.empty()) {
      result.error = at_line(i, "dump row " + match.offset + ": has no byte fields");
      return result;
    }
    if (row.size() > kDumpRowBytes) {
      result.error = at_line(i, "dump row has " + std::to_string(row.size()) + " byte fields, at most 16 fit");
      return result;
    }
    const bool continues = row_open && result.packets.back().tag == tag && offset != 0;
    if (offset == 0) {
      result.packets.push_back({tag, {}});
    } else if (!continues || offset != result.packets.back().bytes.size()) {
      const size_t expected = continues ? result.packets.back().bytes.size() : 0;
      char want[8];
      std::snprintf(want, sizeof want, "%04zX", expected);
      result.error = at_line(i, "dump row offset " + match.offset +
                                    " does not follow the rows before it "
                                    "(expected " +
                                    want + "); paste every row of the dump");
      return result;
    }
    auto &bytes = result.packets.back().bytes;
    bytes.insert(bytes.end(), row.begin(), row.end());
    if (bytes.size() > kMaxInputBytes) {
      result.error = at_line(i, "more than " + std::to_string(kMaxInputBytes) + " bytes in one packet");
      return result;
    }
    row_open = row.size() == kDumpRowBytes;
  }
  return result;
}

hex_result parse_plain(const std::vector<std::string> &lines) {
  hex_result result;
  packet all;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    size_t pos = 0;
    while (pos < line.size()) {
      const char c = line[pos];
      if (c == '#') break;  // a comment to the end of the line
      if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == ':' || c == ';') {
        ++pos;
        continue;
      }
      size_t end = pos;
      while (end < line.size() && std::isspace(static_cast<unsigned char>(line[end])) == 0 && line[end] != ',' &&
             line[end] != ':' && line[end] != ';' && line[end] != '#') {
        ++end;
      }
      std::string token = line.substr(pos, end - pos);
      std::string digits = token;
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
      bool ok = !digits.empty() && digits.size() % 2 == 0;
      for (char d : digits) ok = ok && hex_digit(d) >= 0;
      if (!ok) {
        result.error = at_line(i, token_in_quotes(token) + " at column " + std::to_string(pos + 1) +
                                      " is not hex bytes (pairs of hex digits, optionally after 0x)");
        return result;
      }
      for (size_t k = 0; k < digits.size(); k += 2) {
        all.bytes.push_back(static_cast<uint8_t>(hex_digit(digits[k]) * 16 + hex_digit(digits[k + 1])));
      }
      if (all.bytes.size() > kMaxInputBytes) {
        result.error = at_line(i, "more than " + std::to_string(kMaxInputBytes) + " bytes");
        return result;
      }
      pos = end;
    }
  }
  if (!all.bytes.empty()) result.packets.push_back(std::move(all));
  return result;
}

std::string too_large() {
  const std::string text_limit = std::to_string(kMaxInputText);
  const std::string packet_limit = std::to_string(kMaxInputBytes);
  return "more than " + text_limit +
         " bytes of input; give the hex or the dump rows of the packets to decode (each "
         "at most " +
         packet_limit + " bytes), not a whole log";
}

}  // namespace

bool read_hex_input(std::FILE *in, std::string &text, std::string &error) {
  text.clear();
  char chunk[16384];
  // One byte past the limit is enough to tell that the input is too large.
  while (text.size() <= kMaxInputText) {
    // The limit of 1 MiB takes 64 full chunks, after which want is 1. A text of exactly the limit
    // gets 0 bytes then and passes; one byte more ends the loop with the text over the limit.
    const size_t want = std::min(sizeof chunk, kMaxInputText + 1 - text.size());
    const size_t got = std::fread(chunk, 1, want, in);
    text.append(chunk, got);
    // fread comes back short at the end of the input or on an error, and ferror tells which.
    if (got < want) {
      if (std::ferror(in) != 0) {
        error = std::string("cannot read the input: ") + std::strerror(errno);
        return false;
      }
      break;
    }
  }
  if (text.size() > kMaxInputText) {
    error = too_large();
    return false;
  }
  return true;
}

hex_result parse_hex_input(const std::string &text) {
  // Checked here as well, since text joined from command-line arguments does not pass through
  // read_hex_input.
  if (text.size() > kMaxInputText) return {{}, too_large()};
  const auto lines = split_lines(text);
  bool dump = false;
  dump_row row;
  // Once a row is found the search is skipped for the remaining lines. row is scratch space;
  // parse_dump finds the rows again.
  for (const auto &line : lines) dump = dump || find_dump_row(line, row);
  hex_result result = dump ? parse_dump(lines) : parse_plain(lines);
  if (result.error.empty() && result.packets.empty()) {
    result.error =
        "no bytes in the input: give plain hex (08 00 00 10 0d 00 00 00) or the library's dump rows "
        "([Tx] 0000: 0008 0000 0000 0010 000D 0000 0000 0000)";
  }
  return result;
}

}  // namespace kalvorctl
