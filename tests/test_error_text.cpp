// SPDX-License-Identifier: Apache-2.0
// The error text helper, for both strerror_r flavours: the one this C library
// has, and the other, fed the results it would give.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kalvor_error_text.h"

namespace {

TEST(ErrorText, KnownNumberGivesTheLibraryText) {
  char buf[128];
  EXPECT_STREQ(kalvor::error_text(EACCES, buf, sizeof buf), std::strerror(EACCES));
  EXPECT_STREQ(kalvor::error_text(ENOBUFS, buf, sizeof buf), std::strerror(ENOBUFS));
}

TEST(ErrorText, UnknownNumberAndShortBufferStillGiveATerminatedText) {
  char buf[128];
  const char *text = kalvor::error_text(123456, buf, sizeof buf);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("123456"), std::string::npos) << text;
  char tiny[4];
  text = kalvor::error_text(EACCES, tiny, sizeof tiny);
  ASSERT_NE(text, nullptr);
  EXPECT_LT(std::strlen(text), 256u);
}

TEST(ErrorText, XsiResultIsTheBufferOrARewrittenFallback) {
  char buf[32];
  std::strcpy(buf, "Permission denied");
  EXPECT_EQ(kalvor::error_text_of(0, buf, sizeof buf, EACCES), buf);
  EXPECT_STREQ(buf, "Permission denied");

  // Failure (XSI returns the error number, old glibc -1): the buffer is
  // garbage, unterminated even, and must not be passed on.
  for (int rc : {EINVAL, ERANGE, -1}) {
    std::memset(buf, 'x', sizeof buf);
    const char *text = kalvor::error_text_of(rc, buf, sizeof buf, 9999);
    EXPECT_STREQ(text, "Unknown error 9999") << rc;
  }
  // Success but no terminator within the buffer.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_STREQ(kalvor::error_text_of(0, buf, sizeof buf, 7), "Unknown error 7");
  // No room at all.
  EXPECT_STREQ(kalvor::error_text_of(0, buf, 0, 7), "Unknown error");
}

TEST(ErrorText, GnuResultIsTheTextItself) {
  char buf[8] = "unused";
  const char *text = "Static text";
  EXPECT_EQ(kalvor::error_text_of(text, buf, sizeof buf, EACCES), text);
  EXPECT_STREQ(kalvor::error_text_of(static_cast<const char *>(nullptr), buf, sizeof buf, EACCES), "Unknown error");
  EXPECT_STREQ(buf, "unused");
}

}  // namespace
