// SPDX-License-Identifier: Apache-2.0
// The datagram dispatcher on a real kernel RTM_NEWADDR notification and on
// the largest daemon event datagram, each beside a bare checked walk that
// zero-fills the same record and copies the same fields with memcpy.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_fixed_walk.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"

namespace {

// An RTM_NEWADDR notification as this kernel sent it: 192.0.2.10/24 with
// broadcast, label "kv0:lab", metric and lifetimes (96 bytes).
constexpr uint8_t kKernelNewAddr[] = {
    0x60, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x79, 0xc2, 0x2a, 0x6b, 0x35, 0x32, 0x00, 0x00,
    0x02, 0x18, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0xc0, 0x00, 0x02, 0x0a,
    0x08, 0x00, 0x02, 0x00, 0xc0, 0x00, 0x02, 0x0a, 0x08, 0x00, 0x04, 0x00, 0xc0, 0x00, 0x02, 0xff,
    0x0c, 0x00, 0x03, 0x00, 0x6b, 0x76, 0x30, 0x3a, 0x6c, 0x61, 0x62, 0x00, 0x08, 0x00, 0x08, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x09, 0x00, 0x64, 0x00, 0x00, 0x00, 0x14, 0x00, 0x06, 0x00,
    0xf4, 0x01, 0x00, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x76, 0x33, 0x02, 0x00, 0x76, 0x33, 0x02, 0x00,
};
// The array must keep the 96 bytes stated above; a byte lost or added in an edit stops the build.
static_assert(sizeof kKernelNewAddr == 96);

void quiet() {
  util_log_mask = 0;
  log_to_file = 0;
}

// The largest event message in its netlink header, as the daemon multicasts it.
std::vector<uint8_t> event_datagram() {
  kalvor_nl_event_info info;
  std::memset(&info, 0, sizeof info);
  info.param_mask = 0x03ff;
  info.event = 3;
  info.link = 1;
  info.addr_info.cache_info.cstamp = 1;
  std::memcpy(info.dev_name, "rmnet0", 6);
  info.mtu = 1400;
  char *block = nullptr;
  uint32_t len = 0;
  // Without a valid block there is nothing to measure, so a failure ends the program. On success
  // the block belongs to this function, which frees it after copying.
  if (kalvor_nl_encode_kalvor_event(&info, &block, &len) != 0) std::abort();
  struct nlmsghdr hdr {};
  // The netlink length counts its own 16-byte header: a 656-byte block gives a datagram of 672
  // bytes. Header fields not set here stay zero.
  hdr.nlmsg_len = static_cast<uint32_t>(sizeof hdr + len);
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  std::vector<uint8_t> dg(hdr.nlmsg_len);
  std::memcpy(dg.data(), &hdr, sizeof hdr);
  std::memcpy(dg.data() + sizeof hdr, block, len);
  std::free(block);
  return dg;
}

void BM_DecodeKernelNewAddr(benchmark::State &state) {
  quiet();
  auto *msg = static_cast<kalvor_nl_decoded_msg *>(std::malloc(sizeof(kalvor_nl_decoded_msg)));
  for (auto _ : state) {
    kalvor_nl_decode_nlmsg(kKernelNewAddr, sizeof kKernelNewAddr, msg);
    benchmark::DoNotOptimize(msg);
    // DoNotOptimize lets the pointer escape and ClobberMemory then forces the pending writes to
    // memory, so the decoded record counts as used.
    benchmark::ClobberMemory();
  }
  // Checked once, after timing, on the record of the last pass. 0x08f is 0x001 address, 0x002
  // local, 0x004 label, 0x008 broadcast and 0x080 cache info, the bits that the baseline below
  // sets.
  if (msg->addr_info.param_mask != 0x08f) state.SkipWithError("wrong decode");
  std::free(msg);
}
BENCHMARK(BM_DecodeKernelNewAddr);

// Writes the family, widened to 16 bits, into bytes 0 and 1 and the payload from byte 2 on: a
// 4-byte address fills bytes 2 to 5. A longer payload is cut to the room left. Bytes beyond it are
// not touched, so the caller must have zeroed the record.
void store_address(struct sockaddr_storage &field, uint8_t family, const uint8_t *payload, size_t size) {
  const uint16_t fam = family;
  std::memcpy(&field, &fam, 2);
  const size_t n = size < sizeof field - 2 ? size : sizeof field - 2;
  std::memcpy(reinterpret_cast<uint8_t *>(&field) + 2, payload, n);
}

// The same record filled by a bare walk that shares no code with the
// library: raw loops over the message and attribute headers, memcpy only.
void BM_DecodeKernelNewAddr_Baseline(benchmark::State &state) {
  auto *msg = static_cast<kalvor_nl_decoded_msg *>(std::malloc(sizeof(kalvor_nl_decoded_msg)));
  const uint8_t *dg = kKernelNewAddr;
  const size_t dg_len = sizeof kKernelNewAddr;
  for (auto _ : state) {
    // Needed in every pass, because the masks are built with OR and would otherwise keep bits from
    // the pass before.
    std::memset(msg, 0, sizeof *msg);
    // off never exceeds dg_len, so the unsigned subtraction cannot wrap. The loop ends when less
    // than a 16-byte header remains.
    for (size_t off = 0; dg_len - off >= 16;) {
      uint32_t mlen;
      uint16_t mtype;
      std::memcpy(&mlen, dg + off, 4);
      std::memcpy(&mtype, dg + off + 4, 2);
      // A length under 16 could stall the walk and one beyond the remaining bytes would read past
      // the datagram, so either ends it.
      if (mlen < 16 || mlen > dg_len - off) break;
      // 24 is the 16-byte netlink header plus the 8-byte address header. This minimum also keeps
      // mlen - at from wrapping when the attribute loop starts at 24.
      if ((mtype == RTM_NEWADDR || mtype == RTM_DELADDR) && mlen >= 24) {
        kalvor_nl_addr_info &a = msg->addr_info;
        // Has to come before the attributes, since store_address takes the family from this
        // header.
        std::memcpy(&a.hdr, dg + off + 16, sizeof a.hdr);
        const uint8_t *m = dg + off;
        for (size_t at = 24; mlen - at >= 4;) {
          uint16_t alen, atype;
          std::memcpy(&alen, m + at, 2);
          std::memcpy(&atype, m + at + 2, 2);
          // The attribute length includes its 4-byte header; a smaller value would make n wrap
          // below.
          if (alen < 4 || alen > mlen - at) break;
          const uint8_t *p = m + at + 4;
          const size_t n = alen - 4u;
          switch (atype) {
            case IFA_ADDRESS:
              store_address(a.addr, a.hdr.ifa_family, p, n);
              a.param_mask |= 0x001;
              break;
            case IFA_LOCAL:
              store_address(a.local_addr, a.hdr.ifa_family, p, n);
              a.param_mask |= 0x002;
              break;
            case IFA_BROADCAST:
              store_address(a.bcast_addr, a.hdr.ifa_family, p, n);
              a.param_mask |= 0x008;
              break;
            case IFA_LABEL:
              std::memcpy(a.label, p, n < 16 ? n : 16);
              // A label of 16 bytes or more fills the array, so the last byte is forced to zero.
              a.label[15] = '\0';
              a.param_mask |= 0x004;
              break;
            case IFA_CACHEINFO:
              // A payload shorter than the structure is skipped and its mask bit stays clear.
              if (n >= sizeof a.cache_info) {
                std::memcpy(&a.cache_info, p, sizeof a.cache_info);
                a.param_mask |= 0x080;
              }
              break;
            default: break;
          }
          // Attributes start on 4-byte boundaries: a length of 10 advances by 12, and 12 stays 12.
          const size_t step = (alen + 3u) & ~size_t{3};
          // The last attribute may end without its padding. Its value is already stored, so the
          // walk just stops, and at stays within mlen.
          if (step > mlen - at) break;
          at += step;
        }
        msg->type = mtype;
        msg->param_mask |= KALVOR_NL_PARAM_ADDR;
      }
      const size_t step = (mlen + 3u) & ~size_t{3};
      // The same rule for messages. Here the single message advances off by 96, leaving nothing
      // for another turn.
      if (step > dg_len - off) break;
      off += step;
    }
    benchmark::DoNotOptimize(msg);
    benchmark::ClobberMemory();
  }
  if (msg->addr_info.param_mask != 0x08f) state.SkipWithError("wrong decode");
  std::free(msg);
}
BENCHMARK(BM_DecodeKernelNewAddr_Baseline);

void BM_DecodeEventDatagram(benchmark::State &state) {
  quiet();
  // Built once before the loop, so encoding and the vector's allocation stay out of the measured
  // time.
  const std::vector<uint8_t> dg = event_datagram();
  auto *msg = static_cast<kalvor_nl_decoded_msg *>(std::malloc(sizeof(kalvor_nl_decoded_msg)));
  for (auto _ : state) {
    kalvor_nl_decode_nlmsg(dg.data(), static_cast<uint32_t>(dg.size()), msg);
    benchmark::DoNotOptimize(msg);
    benchmark::ClobberMemory();
  }
  // mtu is non-zero only in the input, so finding 1400 shows that the attribute reached the
  // record.
  if (msg->event_info.mtu != 1400) state.SkipWithError("wrong decode");
  std::free(msg);
}
BENCHMARK(BM_DecodeEventDatagram);

// Zero-fill, then the hand-written walks of bench_fixed_walk.h.
void BM_DecodeEventDatagram_Baseline(benchmark::State &state) {
  const std::vector<uint8_t> dg = event_datagram();
  auto *msg = static_cast<kalvor_nl_decoded_msg *>(std::malloc(sizeof(kalvor_nl_decoded_msg)));
  for (auto _ : state) {
    std::memset(msg, 0, sizeof *msg);
    // Works on the same bytes as the library benchmark and ends with the same mtu check, so a walk
    // that stopped early would be reported as an error, not as a fast time.
    kalvor_bench::fixed_walk_datagram(dg.data(), dg.size(), *msg);
    benchmark::DoNotOptimize(msg);
    benchmark::ClobberMemory();
  }
  if (msg->event_info.mtu != 1400) state.SkipWithError("wrong decode");
  std::free(msg);
}
BENCHMARK(BM_DecodeEventDatagram_Baseline);

}  // namespace
