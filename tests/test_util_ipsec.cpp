// SPDX-License-Identifier: Apache-2.0
// IPsec protocol, mode and algorithm names, and key text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_util.h"
#include "test_util.h"

namespace {

using fake::sink;

// Checks the text forms of IPsec codes and keys by comparing the returned strings and the error
// lines that the fake platform recorded. The name tests walk tables of codes in which a null name
// means that the function must return null; or_null turns both sides into strings so that they can
// be compared and printed. The key tests fill the output buffer with a pattern first, so a refused
// call can be shown to have written nothing. The fake keeps its records between calls, so the
// cases call fake::reset before the calls whose lines they count.
std::string or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// Only whole-line matches at error priority count, so expecting exactly 1 also fails when the
// message is logged twice or at another priority.
int count_error(const std::string &text) {
  int n = 0;
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.priority == ANDROID_LOG_ERROR && r.text == text) ++n;
  }
  return n;
}

struct name_case {
  int32_t code;
  const char *name;  // null: no name
};

TEST(IpsecNames, ProtocolAndMode) {
  fake::reset();
  for (const auto &c : std::vector<name_case>{
           {2, "ah"}, {3, "esp"}, {0, nullptr}, {1, nullptr}, {4, nullptr}, {50, nullptr}, {-3, nullptr}}) {
    EXPECT_EQ(or_null(kalvor_util_get_ipsec_proto_str(c.code)), or_null(c.name)) << c.code;
  }
  for (const auto &c : std::vector<name_case>{{1, "tunnel"}, {0, nullptr}, {2, nullptr}, {-1, nullptr}}) {
    EXPECT_EQ(or_null(kalvor_util_get_ipsec_mode_str(c.code)), or_null(c.name)) << c.code;
  }
  EXPECT_TRUE(fake::texts(sink::android).empty());
}

TEST(IpsecNames, IntegrityAlgorithms) {
  const std::vector<name_case> cases = {
      {4, nullptr}, {5, "hmac(sha1)"}, {6, "hmac(sha256)"},   {7, "hmac(md5)"},  {8, nullptr},
      {9, nullptr}, {10, nullptr},     {11, nullptr},         {12, "xcbc(aes)"}, {13, nullptr},
      {0, nullptr}, {-5, nullptr},     {0x7fffffff, nullptr},
  };
  fake::reset();
  for (const auto &c : cases) {
    kalvor_vek_ipsec_sa_info sa{};
    sa.integrity_algo = c.code;
    sa.encryption_algo = 9;  // must not matter
    EXPECT_EQ(or_null(kalvor_util_get_ipsec_algo_str(KALVOR_UTIL_IPSEC_ALGO_INTEGRITY, &sa)), or_null(c.name))
        << c.code;
  }
  EXPECT_TRUE(fake::texts(sink::android).empty());
}

TEST(IpsecNames, EncryptionAlgorithms) {
  struct enc_case {
    int32_t code;
    uint8_t mode_valid;
    int32_t mode;
    const char *name;
    bool logs;  // the invalid-mode line
  };
  const std::vector<enc_case> cases = {
      {9, 0, 0, "cbc(des)", false}, {10, 1, 2, "cbc(des3_ede)", false}, {11, 0, 0, nullptr, false},
      {8, 0, 0, nullptr, false},    {20, 0, 0, nullptr, false},         {-1, 0, 0, nullptr, false},
  };
  std::vector<enc_case> all = cases;
  for (int32_t code = 13; code <= 18; ++code) all.push_back({code, 1, 1, nullptr, false});
  // Both AES codes read the mode the same way.
  for (int32_t aes : {12, 19}) {
    all.push_back({aes, 0, 0, "cbc(aes)", false});
    all.push_back({aes, 0, 2, "cbc(aes)", false});  // flag clear: the mode is not read
    all.push_back({aes, 0, 77, "cbc(aes)", false});
    all.push_back({aes, 1, 1, "cbc(aes)", false});
    all.push_back({aes, 1, 2, "rfc3686(ctr(aes))", false});
    all.push_back({aes, 1, 3, nullptr, true});
    all.push_back({aes, 1, 0, nullptr, true});
    all.push_back({aes, 1, -4, nullptr, true});
  }
  for (const auto &c : all) {
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.mode_valid) + " " + std::to_string(c.mode));
    fake::reset();
    kalvor_vek_ipsec_sa_info sa{};
    sa.encryption_algo = c.code;
    sa.aes_mode_valid = c.mode_valid;
    sa.aes_mode = c.mode;
    sa.integrity_algo = 5;  // must not matter
    EXPECT_EQ(or_null(kalvor_util_get_ipsec_algo_str(KALVOR_UTIL_IPSEC_ALGO_ENCRYPTION, &sa)), or_null(c.name));
    const std::string line =
        "kalvor_util_get_ipsec_algo_str(): invalid AES mode=" + std::to_string(c.mode) + " received";
    EXPECT_EQ(count_error(line), c.logs ? 1 : 0) << fake::android_transcript();
    EXPECT_EQ(fake::texts(sink::android).size(), c.logs ? 1u : 0u);
  }
}

TEST(IpsecNames, OtherAlgoTypesAndMissingRecord) {
  fake::reset();
  // Both codes are valid, so an unknown type that fell through to either lookup would return a
  // name instead of null.
  kalvor_vek_ipsec_sa_info sa{};
  sa.integrity_algo = 5;
  sa.encryption_algo = 9;
  for (int32_t type : {2, -1, 100}) {
    EXPECT_EQ(kalvor_util_get_ipsec_algo_str(type, &sa), nullptr) << type;
    // An unknown type is settled before the record matters: null comes back without the "invalid
    // input" line that types 0 and 1 give for a missing record.
    EXPECT_EQ(kalvor_util_get_ipsec_algo_str(type, nullptr), nullptr) << type;
  }
  EXPECT_TRUE(fake::texts(sink::android).empty());
  // The record is needed for types 0 and 1: refused rather than read.
  EXPECT_EQ(kalvor_util_get_ipsec_algo_str(0, nullptr), nullptr);
  EXPECT_EQ(kalvor_util_get_ipsec_algo_str(1, nullptr), nullptr);
  EXPECT_EQ(count_error("invalid input"), 2);
}

// The four fields the names read, in their order in the record.
static_assert(offsetof(kalvor_vek_ipsec_sa_info, integrity_algo) < offsetof(kalvor_vek_ipsec_sa_info, encryption_algo));
// The three assertions chain into one order of all four fields. They fix no exact offsets, so a
// field added in between still compiles.
static_assert(offsetof(kalvor_vek_ipsec_sa_info, encryption_algo) < offsetof(kalvor_vek_ipsec_sa_info, aes_mode_valid));
static_assert(offsetof(kalvor_vek_ipsec_sa_info, aes_mode_valid) < offsetof(kalvor_vek_ipsec_sa_info, aes_mode));

// ---- Key text -------------------------------------------------------------------

constexpr char kPattern = '\x5a';

struct key_case {
  const char *name;
  std::vector<uint8_t> key;
  uint32_t buf_len;
  int result;
  std::string expected;  // the text, or the error line
};

TEST(IpsecKey, Cases) {
  std::vector<uint8_t> sixteen(16);
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<uint8_t>(i * 17);
  const std::vector<key_case> cases = {
      {"16 bytes in 35", sixteen, 35, 0, "0x00112233445566778899aabbccddeeff"},
      {"16 bytes in 34", sixteen, 34, -1, "insufficient storage [34] for key size=16"},
      {"empty key", {}, 3, 0, "0x"},
      {"empty key in 2", {}, 2, -1, "insufficient storage [2] for key size=0"},
      {"empty key in 0", {}, 0, -1, "insufficient storage [0] for key size=0"},
      {"leading zero digits and both halves 15", {0x00, 0x01, 0x0f, 0xf0, 0xff, 0xa5, 0x5a}, 17, 0, "0x00010ff0ffa55a"},
      {"one byte, larger buffer", {0xc3}, 100, 0, "0xc3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    // The key ends at a guard page, so a read past key_len faults.
    testutil::guarded_buffer key(c.key);
    std::vector<char> buf(c.buf_len == 0 ? 1 : c.buf_len, kPattern);
    const int result = kalvor_util_convert_vek_ipsec_key_to_str(key.data(), static_cast<uint32_t>(c.key.size()),
                                                                buf.data(), c.buf_len);
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      ASSERT_EQ(buf.size() >= c.expected.size() + 1, true);
      EXPECT_EQ(std::string(buf.data()), c.expected);
      EXPECT_EQ(std::strlen(buf.data()), 2 * c.key.size() + 2);
      for (size_t i = c.expected.size() + 1; i < buf.size(); ++i) EXPECT_EQ(buf[i], kPattern) << i;
      EXPECT_TRUE(fake::texts(sink::android).empty());
    } else {
      for (char ch : buf) EXPECT_EQ(ch, kPattern);
      EXPECT_EQ(count_error(c.expected), 1) << fake::android_transcript();
    }
  }
}

// Twice the key length plus three must not wrap in 32 bits: a wrapped sum
// would let a 3-byte buffer pass for a 2 GiB key and read far past it.
TEST(IpsecKey, LengthsNear4GiBAreRefused) {
  struct huge_case {
    uint32_t key_len;
    uint32_t buf_len;
    std::string message;
  };
  // The second row needs 2 * 0x7fffffff + 3 = 0x100000001 bytes, which wraps to 1 in 32 bits and
  // would seem to fit. The message prints the key length as signed and the buffer length as
  // unsigned, hence the negative sizes.
  const std::vector<huge_case> cases = {
      {0x80000000u, 3, "insufficient storage [3] for key size=-2147483648"},
      {0x7fffffffu, 0xffffffffu, "insufficient storage [4294967295] for key size=2147483647"},
      {0xffffffffu, 0xffffffffu, "insufficient storage [4294967295] for key size=-1"},
      {0xfffffffeu, 1, "insufficient storage [1] for key size=-2"},
  };
  // One real byte is enough because the refusal must come before the key is read.
  const uint8_t key[1] = {0x11};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    fake::reset();
    char buf[4];
    std::memset(buf, kPattern, sizeof buf);
    // Only the check runs: buf is never written, whatever buf_len says.
    EXPECT_EQ(kalvor_util_convert_vek_ipsec_key_to_str(key, c.key_len, buf, c.buf_len), -1);
    for (char ch : buf) EXPECT_EQ(ch, kPattern);
    EXPECT_EQ(count_error(c.message), 1) << fake::android_transcript();
  }
}

TEST(IpsecKey, NullPointersAreRefused) {
  fake::reset();
  const uint8_t key[2] = {1, 2};
  char buf[16];
  std::memset(buf, kPattern, sizeof buf);
  EXPECT_EQ(kalvor_util_convert_vek_ipsec_key_to_str(nullptr, 2, buf, sizeof buf), -1);
  // 16 bytes are ample for a 2-byte key, which needs 7, so the null pointer is the only reason to
  // refuse.
  EXPECT_EQ(kalvor_util_convert_vek_ipsec_key_to_str(key, 2, nullptr, 16), -1);
  EXPECT_EQ(count_error("invalid input"), 2);
  for (char ch : buf) EXPECT_EQ(ch, kPattern);
}

}  // namespace
