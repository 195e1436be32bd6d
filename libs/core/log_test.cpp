#include "core/log.hpp"

#include <gtest/gtest.h>

using namespace vellacor::log;

TEST(Log, LineFormatIsUtcWithBracketedFields) {
  Record r{Level::debug, "vellacor_app_lib::signal_handle", "Received SIGUSR1",
           std::chrono::system_clock::time_point(std::chrono::seconds(1741356309))};
  EXPECT_EQ(format_line(r),
            "[2025-03-07][14:05:09][vellacor_app_lib::signal_handle][DEBUG] Received SIGUSR1\n");
}

TEST(Log, LevelNamesAreCapitals) {
  EXPECT_EQ(level_name(Level::error), "ERROR");
  EXPECT_EQ(level_name(Level::warn), "WARN");
  EXPECT_EQ(level_name(Level::info), "INFO");
  EXPECT_EQ(level_name(Level::trace), "TRACE");
}

TEST(Log, CaptureSeesRecordsOnlyWhileAlive) {
  {
    Capture cap;
    info("vellacor_app_lib", "hello {}", 42);
    warn("vellacor_app_lib::x", "careful");
    EXPECT_TRUE(cap.contains(Level::info, "hello 42"));
    EXPECT_FALSE(cap.contains(Level::warn, "hello"));
    EXPECT_EQ(cap.records().at(1).target, "vellacor_app_lib::x");
  }
  Capture later;
  EXPECT_TRUE(later.records().empty());
}
