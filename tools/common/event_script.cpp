// SPDX-License-Identifier: Apache-2.0
// The event script: parser and writer shared by kalvor-simd and kalvorctl.
#include "event_script.h"

#include "text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace event_script {

namespace {

// The declared length of an attribute, in the first two bytes of its header, counts the header
// too, so 4 is the smallest length that block_incomplete accepts.
constexpr size_t kAttrHdrLen = 4;
// The attribute types of the event message, 0x1000 to 0x100A.
constexpr uint32_t kEncodedBits = 0x03ffu;

// Dropping '\r' as well as blanks lets a script with CRLF line ends parse: words() does not treat
// '\r' as a separator, so one left at the end would become part of the last value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keeps empty fields, unlike words(): "1,,2" gives three parts and "1," gives two, the last one
// empty. number_list relies on this, as the count stays honest and the empty part is then refused
// as a number. An empty input gives one empty part. The parts are views into s and must not
// outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Runs of blanks and tabs count as one separator, so no word is empty. The words are views into s
// and stay valid only as long as the text behind it.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Turns the empty result of parse_number into a parse_error that names the key and the range. The
// result is narrowed to 32 bits, so a caller must not pass a max above UINT32_MAX.
uint32_t number_or_throw(std::string_view key, std::string_view text, uint64_t max = UINT32_MAX) {
  auto value = parse_number(text, max);
  if (!value) {
    throw parse_error{"bad number '" + std::string(text) + "' for " + std::string(key) + " (0 to " +
                      std::to_string(max) + ")"};
  }
  return static_cast<uint32_t>(*value);
}

// The address convention of the event record: the family in the first two
// bytes, the raw address in network order from byte 2 on, the rest zero.
uint16_t put_address(std::string_view key, std::string_view text, struct sockaddr_storage &out) {
  // inet_pton needs a terminated string, which a view into the middle of a line is not.
  const std::string copy(text);
  uint8_t raw[16] = {};
  uint16_t family;
  if (inet_pton(AF_INET, copy.c_str(), raw) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, copy.c_str(), raw) == 1) {
    family = AF_INET6;
  } else {
    throw parse_error{"bad address '" + copy + "' for " + std::string(key)};
  }
  // Reached only once the text has parsed, so a bad address throws with out untouched. Clearing
  // the whole storage first gives the zero bytes after the address: an IPv4 address fills bytes 2
  // to 5 only.
  std::memset(&out, 0, sizeof out);
  auto *bytes = reinterpret_cast<uint8_t *>(&out);
  std::memcpy(bytes, &family, sizeof family);
  std::memcpy(bytes + 2, raw, family == AF_INET ? 4 : 16);
  return family;
}

// IPv4: the netmask's bytes in network order; IPv6: the prefix length.
uint32_t mask_value(std::string_view key, uint16_t family, std::optional<std::string_view> prefix_text,
                    uint32_t default_prefix) {
  const uint32_t max = family == AF_INET ? 32 : 128;
  // Without a prefix in the text the caller's default applies: parse_event_words passes the full
  // length for addr= and 0 for gw=. A slash with nothing after it is not the same as no slash: it
  // yields an empty prefix, which is refused as a bad number.
  const uint32_t prefix =
      prefix_text ? number_or_throw(std::string(key) + " prefix", *prefix_text, max) : default_prefix;
  if (family != AF_INET) return prefix;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
  // shift is by 8 and gives 0xffffff00, which htonl lays out in memory as the bytes ff ff ff 00.
  const uint32_t host_order = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  const uint32_t network_order = htonl(host_order);
  uint32_t mask;
  std::memcpy(&mask, &network_order, sizeof mask);
  return mask;
}

// "ADDRESS[/PREFIX]"
std::pair<std::string_view, std::optional<std::string_view>> address_and_prefix(std::string_view text) {
  // The text is only cut here, not checked; the callers validate both halves. That is why
  // flow=ID/TYPE can use the same function.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

// Demands exactly count numbers, so a short list is an error and is not filled up with zeros.
// Callers may therefore index the result up to count - 1 without checking. Each number may be
// decimal or 0x hex, which is how event_words writes the last two numbers of cache=.
std::vector<uint32_t> number_list(std::string_view key, std::string_view text, size_t count, char sep) {
  auto parts = split(text, sep);
  if (parts.size() != count) {
    throw parse_error{std::string(key) + " takes " + std::to_string(count) + " numbers separated by '" +
                      std::string(1, sep) + "', got '" + std::string(text) + "'"};
  }
  std::vector<uint32_t> out;
  out.reserve(parts.size());
  for (auto part : parts) out.push_back(number_or_throw(key, part));
  return out;
}

// block=HEX: whole bytes of hex, at most the largest event block, and a
// complete attribute block; anything less is refused, never sent in part.
std::vector<uint8_t> parse_block(std::string_view text) {
  // An even length is settled first, since the loop below reads two digits at a time and would
  // otherwise index past the end on its last round.
  if (text.size() % 2 != 0) {
    throw parse_error{"block has an odd number of hex digits (" + std::to_string(text.size()) +
                      "): every byte takes two"};
  }
  if (text.size() / 2 > KALVOR_NL_EVENT_MAX_LEN) {
    throw parse_error{"block of " + std::to_string(text.size() / 2) +
                      " bytes is longer than the largest event block (" + std::to_string(KALVOR_NL_EVENT_MAX_LEN) +
                      " bytes)"};
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = tools::hex_digit(text[i]);
    const int low = tools::hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad digit of the pair, counted from 1: in "0g" the high digit is good and
      // the low one is not, so at is 1 and the message says digit 2.
      const size_t at = high < 0 ? i : i + 1;
      throw parse_error{"block has a character that is not hex, '" + std::string(1, text[at]) + "' at digit " +
                        std::to_string(at + 1)};
    }
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  // The hex may be well formed and the block still cut short, so the attribute lengths are walked
  // as well. record_block applies the same test before it writes a block= line, which keeps
  // recordings readable by this parser.
  if (auto why = block_incomplete(out.data(), out.size())) throw parse_error{"block is incomplete: " + *why};
  return out;
}

// Builds the record from zeroed storage and collects in seen one mask bit for each optional field
// given; seen becomes param_mask at the end. The event number and the cache have no bit of their
// own, hence the two flags. Words may come in any order, and the first bad one throws, so no
// partly filled record gets out.
kalvor_nl_event_info parse_event_words(const std::vector<std::string_view> &parts) {
  kalvor_nl_event_info ev{};
  bool have_event = false;
  uint32_t seen = 0;
  bool have_cache = false;
  kalvor_addr_cache_info cache{};
  std::vector<std::string_view> keys_seen;
  for (std::string_view word : parts) {
    // The word is cut at its first '=', so a later one belongs to the value. A word such as "=5"
    // has no key and is refused here.
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      throw parse_error{"expected key=value, got '" + std::string(word) + "'"};
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    // Without this a second use of a key would silently overwrite the first value.
    if (std::find(keys_seen.begin(), keys_seen.end(), key) != keys_seen.end()) {
      throw parse_error{"key '" + std::string(key) + "' given twice"};
    }
    keys_seen.push_back(key);
    if (value.empty()) throw parse_error{"empty value for " + std::string(key)};
    if (key == "event") {
      ev.event = number_or_throw(key, value);
      if (ev.event < 1 || ev.event > KALVOR_EVENT_MAX) {
        throw parse_error{"event " + std::to_string(ev.event) + " outside 1 to " + std::to_string(KALVOR_EVENT_MAX)};
      }
      have_event = true;
    } else if (key == "link") {
      ev.link = number_or_throw(key, value);
      seen |= KALVOR_EVT_PARAM_LINK;
    } else if (key == "dev") {
      if (value.size() > KALVOR_DEV_NAME_LEN) {
        throw parse_error{"device name '" + std::string(value) + "' longer than 16 characters"};
      }
      // The record was zeroed, so a shorter name is followed by zero bytes. A name of the full
      // KALVOR_DEV_NAME_LEN characters gets no terminator from this copy, so readers must bound
      // their scan, as name_words does with strnlen.
      std::memcpy(ev.dev_name, value.data(), value.size());
      seen |= KALVOR_EVT_PARAM_DEV_NAME;
    } else if (key == "addr") {
      auto [address, prefix] = address_and_prefix(value);
      const uint16_t family = put_address(key, address, ev.addr_info.addr);
      ev.addr_info.mask = mask_value(key, family, prefix, family == AF_INET ? 32 : 128);
      seen |= KALVOR_EVT_PARAM_ADDR_INFO;
    } else if (key == "cache") {
      auto n = number_list(key, value, 4, ',');
      // Held aside until all words are read, because cache= may stand before addr= on the line;
      // whether an address came with it is checked after the loop.
      cache = {n[0], n[1], n[2], n[3]};
      have_cache = true;
    } else if (key == "gw") {
      auto [address, prefix] = address_and_prefix(value);
      const uint16_t family = put_address(key, address, ev.gtwy_info.addr);
      ev.gtwy_info.mask = mask_value(key, family, prefix, 0);
      seen |= KALVOR_EVT_PARAM_GTWY_INFO;
    } else if (key == "dns1") {
      put_address(key, value, ev.dnsp_addr);
      seen |= KALVOR_EVT_PARAM_DNSP_ADDR;
    } else if (key == "dns2") {
      put_address(key, value, ev.dnss_addr);
      seen |= KALVOR_EVT_PARAM_DNSS_ADDR;
    } else if (key == "mtu") {
      ev.mtu = number_or_throw(key, value);
      seen |= KALVOR_EVT_PARAM_MTU;
    } else if (key == "flow") {
      // Borrows the address splitter for ID/TYPE. "7/2" gives flow id 7 and type 2, while "7"
      // alone gives type 0. The limit of UINT8_MAX makes the cast to one byte lossless.
      auto [id, type] = address_and_prefix(value);
      ev.flow_info.flow_id = number_or_throw("flow id", id);
      ev.flow_info.flow_type = static_cast<uint8_t>(type ? number_or_throw("flow type", *type, UINT8_MAX) : 0);
      seen |= KALVOR_EVT_PARAM_FLOW_INFO;
    } else if (key == "cmd") {
      ev.user_cmd = number_or_throw(key, value);
      seen |= KALVOR_EVT_PARAM_USER_CMD;
    } else if (key == "cmd_data") {
      auto n = number_list(key, value, 5, ',');
      ev.cmd_data = {n[0], n[1], n[2], n[3], n[4]};
      seen |= KALVOR_EVT_PARAM_CMD_DATA;
    } else if (key == "block") {
      // Gets here only when block= follows another word, as in "event=1 block=00"; parse_line
      // takes a line that begins with block= before this function is called.
      throw parse_error{"block= stands alone on its line"};
    } else {
      throw parse_error{"unknown key '" + std::string(key) + "'"};
    }
  }
  if (!have_event) throw parse_error{"no event=N on the line"};
  if (have_cache) {
    if ((seen & KALVOR_EVT_PARAM_ADDR_INFO) == 0) throw parse_error{"cache= needs addr= on the same line"};
    ev.addr_info.cache_info = cache;
  }
  ev.param_mask = seen;
  return ev;
}

// Reads the first two bytes, where put_address stores the family, by copy and not through a socket
// structure, since the layout behind them is the event record's own.
uint16_t family_of(const struct sockaddr_storage &addr) {
  uint16_t family;
  std::memcpy(&family, &addr, sizeof family);
  return family;
}

std::optional<std::string> address_words(const struct sockaddr_storage &addr) {
  const uint16_t family = family_of(addr);
  // A field that was marked but holds some other family has no key=value form. The empty result
  // passes up through event_words, and record_block then falls back to hex.
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, reinterpret_cast<const uint8_t *>(&addr) + 2, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// ADDRESS/PREFIX of an address and its mask; the prefix of an IPv4 netmask
// is the count of its leading one bits (a mask that is not one is caught by
// the caller's check of the bytes).
std::optional<std::string> masked_words(const struct sockaddr_storage &addr, uint32_t mask) {
  auto text = address_words(addr);
  if (!text) return std::nullopt;
  if (family_of(addr) == AF_INET) {
    return *text + "/" + std::to_string(std::countl_one(ntohl(mask)));
  }
  return *text + "/" + std::to_string(mask);
}

// A device name that the words carry unchanged: printable, no blank, no '#'.
std::optional<std::string> name_words(const char *name) {
  const size_t len = strnlen(name, KALVOR_DEV_NAME_LEN);
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
  }
  // An empty name has no word form, because the parser refuses "dev=" with nothing after it.
  if (len == 0) return std::nullopt;
  return std::string(name, len);
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  uint64_t base = 10;
  // The size test asks for at least one digit after the prefix, so a bare "0x" stays decimal and
  // fails at the 'x'. A leading zero alone changes nothing: "010" is ten.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = tools::hex_digit(c);
    // hex_digit also accepts a to f, so the comparison with base is what refuses "1f" as a decimal
    // number.
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return std::nullopt;
    const auto d = static_cast<uint64_t>(digit);
    if (value > (max - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

std::optional<int64_t> parse_signed(std::string_view text, int64_t min, int64_t max) {
  if (!text.empty() && text.front() == '-') {
    // When min is 0 or more any leading '-' is refused, "-0" included.
    if (min >= 0) return std::nullopt;
    // -(min + 1) + 1 is |min| without overflowing.
    const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    auto magnitude = parse_number(text.substr(1), limit);
    if (!magnitude) return std::nullopt;
    // With min at INT64_MIN the magnitude is 2^63, which int64_t cannot hold, so min is returned
    // directly instead of being rebuilt by negation.
    if (*magnitude == limit) return min;
    return -static_cast<int64_t>(*magnitude);
  }
  // A negative max would turn into a huge unsigned limit in the cast below.
  if (max < 0) return std::nullopt;
  auto value = parse_number(text, static_cast<uint64_t>(max));
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

line parse_line(std::string_view raw) {
  std::string_view text = raw;
  // A '#' starts a comment wherever it stands, even inside a word. This is why name_words refuses
  // device names that contain one.
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  text = trim(text);
  line out;
  if (text.empty()) return out;
  // The text is not empty and does not begin with a blank, so there is at least one word and
  // parts[0] exists.
  const auto parts = words(text);
  if (parts[0] == "sleep") {
    if (parts.size() != 2) throw parse_error{"sleep takes one number of milliseconds"};
    out.what = line::kind::sleep;
    // The limit is INT32_MAX although sleep_ms is unsigned, so a pause is at most 2147483647 ms.
    out.sleep_ms = number_or_throw("sleep", parts[1], INT32_MAX);
    return out;
  }
  if (parts[0].starts_with("block=")) {
    if (parts.size() != 1) throw parse_error{"block= stands alone on its line"};
    const std::string_view value = parts[0].substr(6);
    if (value.empty()) throw parse_error{"empty value for block"};
    out.what = line::kind::block;
    out.block = parse_block(value);
    return out;
  }
  out.what = line::kind::event;
  out.event = parse_event_words(parts);
  return out;
}

// Walks the block from attribute to attribute. Each check guards the next step: the header must
// fit before its length is read, and the length must be at least 4 and within the block before it
// is used to advance. An empty block is reported before data is touched. Only the structure is
// judged, not the attribute types or their contents.
std::optional<std::string> block_incomplete(const uint8_t *data, size_t len) {
  if (len == 0) return "it is empty";
  size_t at = 0;
  while (at < len) {
    if (len - at < kAttrHdrLen) {
      return std::to_string(len - at) + " byte(s) at offset " + std::to_string(at) +
             " are too few for an attribute header";
    }
    uint16_t attr_len;
    std::memcpy(&attr_len, data + at, sizeof attr_len);
    if (attr_len < kAttrHdrLen) {
      return "the attribute at offset " + std::to_string(at) + " declares " + std::to_string(attr_len) +
             " bytes, fewer than its header";
    }
    if (attr_len > len - at) {
      return "the attribute at offset " + std::to_string(at) + " declares " + std::to_string(attr_len) +
             " bytes, but only " + std::to_string(len - at) + " follow";
    }
    // Rounds up to the 4-byte boundary where the next attribute starts: a length of 5 gives a step
    // of 8. The last attribute may end at its own length or with its padding, so a step that
    // reaches or passes the end of the block completes it.
    const size_t step = (static_cast<size_t>(attr_len) + 3) & ~size_t{3};
    if (step >= len - at) return std::nullopt;  // the last one, padding included or not
    at += step;
  }
  return std::nullopt;
}

std::string hex(const uint8_t *data, size_t len) { return tools::hex(data, len); }

// Writes only the fields whose mask bits it knows and does not check that the parser would take
// the values: an event number out of range or an IPv6 prefix above 128 is written as it stands.
// Use words_for when the text has to parse back to the same bytes.
std::optional<std::string> event_words(const kalvor_nl_event_info &event) {
  const uint32_t mask = event.param_mask;
  std::string out = "event=" + std::to_string(event.event);
  if ((mask & KALVOR_EVT_PARAM_LINK) != 0) out += " link=" + std::to_string(event.link);
  if ((mask & KALVOR_EVT_PARAM_DEV_NAME) != 0) {
    auto name = name_words(event.dev_name);
    if (!name) return std::nullopt;
    out += " dev=" + *name;
  }
  if ((mask & KALVOR_EVT_PARAM_ADDR_INFO) != 0) {
    auto addr = masked_words(event.addr_info.addr, event.addr_info.mask);
    if (!addr) return std::nullopt;
    out += " addr=" + *addr;
    const auto &c = event.addr_info.cache_info;
    // An all-zero cache is left out, since the parser leaves the cache zeroed when cache= is
    // missing.
    if (c.prefered != 0 || c.valid != 0 || c.cstamp != 0 || c.tstamp != 0) {
      out += " cache=" + std::to_string(c.prefered) + "," + std::to_string(c.valid) + "," +
             tools::format("0x%x", c.cstamp) + "," + tools::format("0x%x", c.tstamp);
    }
  }
  if ((mask & KALVOR_EVT_PARAM_GTWY_INFO) != 0) {
    auto gw = masked_words(event.gtwy_info.addr, event.gtwy_info.mask);
    if (!gw) return std::nullopt;
    out += " gw=" + *gw;
  }
  if ((mask & KALVOR_EVT_PARAM_DNSP_ADDR) != 0) {
    auto dns = address_words(event.dnsp_addr);
    if (!dns) return std::nullopt;
    out += " dns1=" + *dns;
  }
  if ((mask & KALVOR_EVT_PARAM_DNSS_ADDR) != 0) {
    auto dns = address_words(event.dnss_addr);
    if (!dns) return std::nullopt;
    out += " dns2=" + *dns;
  }
  if ((mask & KALVOR_EVT_PARAM_MTU) != 0) out += " mtu=" + std::to_string(event.mtu);
  if ((mask & KALVOR_EVT_PARAM_FLOW_INFO) != 0) {
    out +=
        " flow=" + tools::format("0x%08x", event.flow_info.flow_id) + "/" + std::to_string(event.flow_info.flow_type);
  }
  if ((mask & KALVOR_EVT_PARAM_USER_CMD) != 0) out += " cmd=" + std::to_string(event.user_cmd);
  if ((mask & KALVOR_EVT_PARAM_CMD_DATA) != 0) {
    const auto &d = event.cmd_data;
    out += " cmd_data=" + std::to_string(d.pid) + "," + std::to_string(d.txn_id) + "," + std::to_string(d.txn_status) +
           "," + std::to_string(d.cmd_id) + "," + std::to_string(d.cmd_arg);
  }
  return out;
}

namespace {

// The encoder's block for a record, or nothing when it refuses the record.
std::optional<std::vector<uint8_t>> encoded(const kalvor_nl_event_info &event) {
  char *block = nullptr;
  uint32_t len = 0;
  if (kalvor_nl_encode_kalvor_event(&event, &block, &len) != 0) return std::nullopt;
  // The encoder hands over a malloc'ed block. Taking ownership before the copy means it is freed
  // even if building the vector throws.
  const std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
  const auto *bytes = reinterpret_cast<const uint8_t *>(block);
  return std::vector<uint8_t>(bytes, bytes + len);
}

// Key words that parse back into exactly these bytes, or nothing.
std::optional<std::string> words_for(const kalvor_nl_event_info &event, const uint8_t *data, size_t len) {
  // Proves the words by a round trip: write them, parse them, encode the result and compare it
  // with the given bytes. This catches whatever the words cannot carry, such as an irregular
  // netmask or an attribute that the record has no field for.
  auto text = event_words(event);
  if (!text) return std::nullopt;
  try {
    const line parsed = parse_line(*text);
    if (parsed.what != line::kind::event) return std::nullopt;
    auto bytes = encoded(parsed.event);
    // The sizes are compared first, so std::equal does not read past the end of data.
    if (!bytes || bytes->size() != len || !std::equal(bytes->begin(), bytes->end(), data)) return std::nullopt;
  } catch (const parse_error &) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Tries the most readable form first and gives way step by step: key words that reproduce the
// block exactly, then block=HEX if the parser would accept it, then the bytes as comments with a
// line made from the decoded fields. If those fields cannot be encoded either, line stays empty
// and only the comments remain.
recorded record_block(const uint8_t *data, size_t len) {
  kalvor_nl_event_info event{};
  kalvor_nl_decode_kalvor_event(data, static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX)), &event);
  recorded out;
  if (auto text = words_for(event, data, len)) {
    out.line = *text;
    return out;
  }
  std::optional<std::string> why;
  // These are the two reasons for which parse_block would refuse the bytes, so a block= line is
  // written only when neither holds.
  if (len > KALVOR_NL_EVENT_MAX_LEN) {
    why = "longer than the largest event block, " + std::to_string(KALVOR_NL_EVENT_MAX_LEN) + " bytes";
  } else {
    why = block_incomplete(data, len);
  }
  if (!why) {
    out.line = "block=" + hex(data, len);
    return out;
  }
  // Kept in full as comments; the line is what the client made of it.
  out.comments.push_back("# a " + std::to_string(len) + "-byte block that cannot be replayed as it is (" + *why +
                         "); its bytes:");
  // Prints 32 bytes a row, each row led by its offset in hex: a 70-byte block gives rows at 0000,
  // 0020 and 0040, the last with 6 bytes. Every row begins with '#', so parse_line reads it as
  // blank on replay.
  for (size_t at = 0; at < len; at += 32) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%04zx", at);
    out.comments.push_back(std::string("#   ") + offset + ": " + hex(data + at, std::min<size_t>(32, len - at)));
  }
  kalvor_nl_event_info fields = event;
  // Mask bits above the lowest ten are cleared in the copy, so that they do not affect the
  // encoding; event itself keeps what the decoder set.
  fields.param_mask &= kEncodedBits;
  // The range test matches the one in parse_event_words. An empty block, for example, may leave
  // event at 0, and then there is nothing to replay.
  auto bytes = event.event >= 1 && event.event <= KALVOR_EVENT_MAX ? encoded(fields) : std::nullopt;
  if (!bytes) {
    out.comments.emplace_back("# the client decoded no event it could send from it");
    return out;
  }
  out.comments.emplace_back("# replayed as the fields the client decoded from it:");
  // The comparison is now with the newly encoded bytes, not the received ones, which are already
  // known not to be replayable. A field without a word form, such as a device name containing '#',
  // still leads to block=HEX.
  if (auto text = words_for(fields, bytes->data(), bytes->size())) {
    out.line = *text;
  } else {
    out.line = "block=" + hex(bytes->data(), bytes->size());
  }
  return out;
}

}  // namespace event_script
