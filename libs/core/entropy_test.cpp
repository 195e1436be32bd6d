/*
 * Checks the length, alphabet and variety of random_hex results.
 */
#include "core/entropy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vellacor::core {
namespace {

TEST(Entropy, HexTokensHaveTheirLengthAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string t = random_hex(16);
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // Among 64 values of 128 random bits a repeat is practically impossible, so a smaller set means
  // a broken source.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(random_hex(0), "");
}

}  // namespace
}  // namespace vellacor::core
