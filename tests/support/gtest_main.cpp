// SPDX-License-Identifier: Apache-2.0
// main() of every test program. A program whose every test skipped exits 77,
// which ctest counts as skipped (SKIP_RETURN_CODE), not as passed.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
  if (result == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return 77;
  return result;
}
