// SPDX-License-Identifier: Apache-2.0
// IPsec names of the daemon's protocol, mode and algorithm codes, and key text.
#define KALVOR_LOG_SOURCE "src/kalvor_util_ipsec.cpp"

#include "kalvor_util.h"

#include <array>
#include <cstdint>
#include <span>

#include "kalvor_log.h"

namespace {

struct code_name {
  int32_t code;
  const char *name;
};

constexpr std::array<code_name, 2> kProtoNames{{{2, "ah"}, {3, "esp"}}};
constexpr std::array<code_name, 1> kModeNames{{{1, "tunnel"}}};
constexpr std::array<code_name, 4> kIntegrityNames{
    {{5, "hmac(sha1)"}, {6, "hmac(sha256)"}, {7, "hmac(md5)"}, {12, "xcbc(aes)"}}};
constexpr std::array<code_name, 2> kEncryptionNames{{{9, "cbc(des)"}, {10, "cbc(des3_ede)"}}};
constexpr int32_t kEncAes = 12;
constexpr int32_t kEncAesAlt = 19;
constexpr int32_t kAesModeCbc = 1;
constexpr int32_t kAesModeCtr = 2;

template <size_t N>
constexpr const char *name_of(const std::array<code_name, N> &table, int32_t code) {
  for (const auto &entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

extern "C" {

KALVOR_API const char *kalvor_util_get_ipsec_proto_str(int32_t proto) {
  kalvor_log_func_entry();
  const char *name = name_of(kProtoNames, proto);
  kalvor_log_func_exit();
  return name;
}

KALVOR_API const char *kalvor_util_get_ipsec_mode_str(int32_t mode) {
  kalvor_log_func_entry();
  const char *name = name_of(kModeNames, mode);
  kalvor_log_func_exit();
  return name;
}

KALVOR_API const char *kalvor_util_get_ipsec_algo_str(int32_t algo_type, const kalvor_vek_ipsec_sa_info *sa) {
  kalvor_log_func_entry();
  const char *name = nullptr;
  if (algo_type == KALVOR_UTIL_IPSEC_ALGO_INTEGRITY || algo_type == KALVOR_UTIL_IPSEC_ALGO_ENCRYPTION) {
    if (sa == nullptr) {
      kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    } else if (algo_type == KALVOR_UTIL_IPSEC_ALGO_INTEGRITY) {
      name = name_of(kIntegrityNames, sa->integrity_algo);
    } else if (sa->encryption_algo == kEncAes || sa->encryption_algo == kEncAesAlt) {
      if (sa->aes_mode_valid == 0 || sa->aes_mode == kAesModeCbc) {
        name = "cbc(aes)";
      } else if (sa->aes_mode == kAesModeCtr) {
        name = "rfc3686(ctr(aes))";
      } else {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): invalid AES mode=%d received", __func__, sa->aes_mode);
      }
    } else {
      name = name_of(kEncryptionNames, sa->encryption_algo);
    }
  }
  kalvor_log_func_exit();
  return name;
}

KALVOR_API int kalvor_util_convert_vek_ipsec_key_to_str(const void *key, uint32_t key_len, char *buf,
                                                        uint32_t buf_len) {
  kalvor_log_func_entry();
  if (key == nullptr || buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "invalid input");
    kalvor_log_func_exit();
    return -1;
  }
  // 64-bit: twice a 32-bit length plus three cannot wrap.
  if (2 * static_cast<uint64_t>(key_len) + 3 > buf_len) {
    kalvor_log(KALVOR_LOG_ERROR, "insufficient storage [%u] for key size=%d", buf_len, static_cast<int>(key_len));
    kalvor_log_func_exit();
    return -1;
  }
  const std::span<const uint8_t> bytes(static_cast<const uint8_t *>(key), key_len);
  char *out = buf;
  *out++ = '0';
  *out++ = 'x';
  for (const uint8_t byte : bytes) {
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0x0f];
  }
  *out = '\0';
  kalvor_log_func_exit();
  return 0;
}
}  // extern "C"
