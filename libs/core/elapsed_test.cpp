/*
 * Checks format_elapsed against a table of durations and their exact texts.
 */
#include "core/elapsed.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

TEST(ElapsedText, LargestUnitWithAWholePart) {
  struct Row {
    std::chrono::nanoseconds elapsed;
    std::string text;
  };
  // The rows sit on both sides of unit limits: 999 ns stays in ns, while 1500 ns moves to µs.
  const std::vector<Row> rows{
      {0ns, "0ns"},
      {-5ns, "0ns"},
      {17ns, "17ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {999'999ns, "999.999µs"},
      {1'000'001ns, "1.000001ms"},
      {312'500'000ns, "312.5ms"},
      {1'250'000'000ns, "1.25s"},
      {60s, "60s"},
      {1'000'000'001ns, "1.000000001s"},
  };
  for (const Row& row : rows) EXPECT_EQ(vellacor::core::format_elapsed(row.elapsed), row.text) << row.text;
}
