// SPDX-License-Identifier: Apache-2.0
// Writes a seed corpus for fuzz_decode_event: blocks made by the encoder for
// a spread of parameter masks. Usage: make_event_corpus DIR
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kalvor_host.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"

// Fills one event record with fixed values, then encodes it once for each pair of event and mask
// and writes each block to its own file in the given directory. Between rounds only event and
// param_mask change.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  kalvor_host_set_log_sinks(0);
  kalvor_nl_event_info info;
  std::memset(&info, 0, sizeof info);
  info.link = 1;
  info.flow_info.flow_id = 0x1234;
  uint16_t family = AF_INET6;
  // The record keeps the raw address right behind the two family bytes, not at sockaddr_in6's
  // offset, hence the + 2 below.
  std::memcpy(&info.addr_info.addr, &family, 2);
  inet_pton(AF_INET6, "2001:db8::5", reinterpret_cast<uint8_t *>(&info.addr_info.addr) + 2);
  info.addr_info.mask = 64;
  info.addr_info.cache_info.cstamp = 7;
  std::memcpy(info.dev_name, "rmnet0", 6);
  info.mtu = 1500;
  const uint32_t masks[] = {0x000, 0x001, 0x003, 0x004, 0x00c, 0x030, 0x040, 0x180, 0x200, 0x380, 0x3ff};
  int written = 0;
  // Steps through events 1, 8 and 15; with 11 masks that makes at most 33 files.
  for (uint32_t event = 1; event <= 15; event += 7) {
    for (uint32_t mask : masks) {
      info.event = event;
      info.param_mask = mask;
      char *buf = nullptr;
      uint32_t len = 0;
      if (kalvor_nl_encode_kalvor_event(&info, &buf, &len) != 0) return 1;
      // The mask is printed in decimal: event 8 with 0x3ff gives event_8_1023.
      std::string path = std::string(argv[1]) + "/event_" + std::to_string(event) + "_" + std::to_string(mask);
      if (FILE *out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(buf, 1, len, out);
        std::fclose(out);
        ++written;
      }
      std::free(buf);
    }
  }
  std::printf("wrote %d seeds to %s\n", written, argv[1]);
  return 0;
}
