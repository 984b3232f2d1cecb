// SPDX-License-Identifier: Apache-2.0
// Encode and decode of the largest event message beside hand-written copies
// of the same fields, and a log call no sink wants beside an empty call.
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench_fixed_walk.h"
#include "kalvor_log.h"
#include "kalvor_netlink.h"
#include "kalvor_platform.h"

namespace {

// Builds the input shared by the encode and decode benchmarks. The mask 0x03ff sets the ten lowest
// bits of param_mask, so the optional fields are all encoded even where their bytes are zero.
kalvor_nl_event_info full_event() {
  kalvor_nl_event_info info;
  std::memset(&info, 0, sizeof info);
  info.param_mask = 0x03ff;
  info.event = 3;
  info.link = 1;
  info.addr_info.cache_info.cstamp = 1;
  // Copies six characters without a terminator; the memset above supplies the zero byte after
  // them.
  std::memcpy(info.dev_name, "rmnet0", 6);
  info.mtu = 1400;
  return info;
}

// Both switches are globals that outlive a benchmark, and BM_LogToFile leaves log_to_file at 1.
// Benchmarks that call the library therefore reset them first, or log output could be counted in
// their time.
void quiet() {
  util_log_mask = 0;
  log_to_file = 0;
}

void BM_Encode(benchmark::State &state) {
  quiet();
  const kalvor_nl_event_info info = full_event();
  for (auto _ : state) {
    char *buf;
    uint32_t len;
    // The encoder hands back a block that the caller frees, so allocation and release are timed in
    // each pass, as they are in the baseline.
    kalvor_nl_encode_kalvor_event(&info, &buf, &len);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
}
BENCHMARK(BM_Encode);

// The same block built by hand: one allocation, a header and a memcpy per field.
struct field {
  uint16_t type;
  size_t offset, size;
};
// Table order is output order, which is why 0x100A stands before 0x1008. The sizes add up to 612
// bytes, and eleven 4-byte headers bring the block to 656.
constexpr field kFields[] = {
    {0x1000, offsetof(kalvor_nl_event_info, event), 4},       {0x1001, offsetof(kalvor_nl_event_info, link), 4},
    {0x1002, offsetof(kalvor_nl_event_info, flow_info), 8},   {0x1003, offsetof(kalvor_nl_event_info, addr_info), 160},
    {0x1004, offsetof(kalvor_nl_event_info, gtwy_info), 136}, {0x1005, offsetof(kalvor_nl_event_info, dnsp_addr), 128},
    {0x1006, offsetof(kalvor_nl_event_info, dnss_addr), 128}, {0x1007, offsetof(kalvor_nl_event_info, dev_name), 16},
    {0x100A, offsetof(kalvor_nl_event_info, mtu), 4},         {0x1008, offsetof(kalvor_nl_event_info, user_cmd), 4},
    {0x1009, offsetof(kalvor_nl_event_info, cmd_data), 20},
};

void BM_Encode_Baseline(benchmark::State &state) {
  const kalvor_nl_event_info info = full_event();
  const auto *record = reinterpret_cast<const uint8_t *>(&info);
  for (auto _ : state) {
    auto *buf = static_cast<uint8_t *>(std::malloc(KALVOR_NL_EVENT_MAX_LEN));
    uint8_t *out = buf;
    for (const auto &f : kFields) {
      // The length in the header counts the header itself: link gives 4 + 4 = 8, addr_info 164.
      // Every size in the table is a multiple of 4, so the next attribute starts aligned without
      // padding.
      const kalvor_nl_attr_hdr hdr{static_cast<uint16_t>(4 + f.size), f.type};
      std::memcpy(out, &hdr, 4);
      std::memcpy(out + 4, record + f.offset, f.size);
      out += 4 + f.size;
    }
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
}
BENCHMARK(BM_Encode_Baseline);

void BM_Decode(benchmark::State &state) {
  quiet();
  const kalvor_nl_event_info info = full_event();
  char *buf;
  uint32_t len;
  // Encoded once, outside the loop, so that only decoding is timed; the block must live until the
  // loop ends.
  kalvor_nl_encode_kalvor_event(&info, &buf, &len);
  kalvor_nl_event_info out;
  for (auto _ : state) {
    kalvor_nl_decode_kalvor_event(buf, len, &out);
    benchmark::DoNotOptimize(out);
  }
  std::free(buf);
}
BENCHMARK(BM_Decode);

// The hand-written walk of bench_fixed_walk.h, sharing no code with the library.
void BM_Decode_Baseline(benchmark::State &state) {
  quiet();
  const kalvor_nl_event_info info = full_event();
  char *buf;
  uint32_t len;
  kalvor_nl_encode_kalvor_event(&info, &buf, &len);
  kalvor_nl_event_info out;
  for (auto _ : state) {
    // Takes the same encoded block as BM_Decode, so the two results differ only by the walk.
    kalvor_bench::fixed_walk(reinterpret_cast<const uint8_t *>(buf), len, out);
    benchmark::DoNotOptimize(out);
  }
  std::free(buf);
}
BENCHMARK(BM_Decode_Baseline);

// noinline keeps a real call in the loop, and DoNotOptimize gives the body an effect, so the
// compiler cannot drop the call as useless.
__attribute__((noinline)) void empty_call(int value) { benchmark::DoNotOptimize(value); }

void BM_LogDropped(benchmark::State &state) {
  quiet();
  int value = 0;
  for (auto _ : state) {
    kalvor_log(KALVOR_LOG_MEDIUM, "dropped %d", ++value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDropped);

void BM_LogDropped_Baseline(benchmark::State &state) {
  int value = 0;
  for (auto _ : state) {
    empty_call(++value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDropped_Baseline);

void BM_LogToFile(benchmark::State &state) {
  util_log_mask = 0;
  log_to_file = 1;
  kalvor_log_to_file_mask = 0x1c;
  FILE *file = std::tmpfile();
  // logging_fd is changed only under logging_mutex, here and after the loop.
  pthread_mutex_lock(&logging_mutex);
  logging_fd = file;
  pthread_mutex_unlock(&logging_mutex);
  int value = 0;
  for (auto _ : state) {
    kalvor_log(KALVOR_LOG_HIGH, "Notified client: event=%d link=%d", ++value, 1);
    // True once in 65536 passes. Later lines then overwrite the file from its start, so it stops
    // growing.
    if ((value & 0xffff) == 0) std::rewind(file);  // stay below the rotation size
  }
  pthread_mutex_lock(&logging_mutex);
  // Detach the file before fclose, so that the logger is not left with a closed stream.
  logging_fd = nullptr;
  pthread_mutex_unlock(&logging_mutex);
  std::fclose(file);
}
BENCHMARK(BM_LogToFile);

// The same line written with stdio directly: a time stamp, fprintf and fflush.
void BM_LogToFile_Baseline(benchmark::State &state) {
  FILE *file = std::tmpfile();
  int value = 0;
  for (auto _ : state) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    // The format yields 14 characters and a terminator, which fits in 25.
    char date[25];
    strftime(date, sizeof date, "%m-%d %T", &local);
    std::fprintf(file, "%s.%03d  %s: Notified client: event=%d link=%d\n", date, int(now.tv_usec / 1000), __func__,
                 ++value, 1);
    // Flushing each line makes the write to the file part of every pass instead of one write per
    // full stdio buffer.
    std::fflush(file);
    if ((value & 0xffff) == 0) std::rewind(file);
  }
  std::fclose(file);
}
BENCHMARK(BM_LogToFile_Baseline);

}  // namespace
