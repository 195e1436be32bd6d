/*
 * Pins the exact text of history titles and of the segments JSON, character for character. The
 * title tests change TZ, which belongs to the whole process, so their fixture remembers the value
 * before each test and puts it back afterwards. The JSON tests call the encoder directly and share
 * no state.
 */
#include "managers/history/entry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

namespace vellacor::history {
namespace {

class Titles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may not survive the setenv calls; an
    // unset TZ leaves saved_ empty and is unset again in TearDown.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
  }
  // Changing the variable is enough: format_history_title calls tzset itself.
  static void zone(const char* tz) { setenv("TZ", tz, 1); }
  std::optional<std::string> saved_;
};

// Hour 22 becomes 10PM, while hours 0 and 12 both print as 12; one-digit days and hours are padded
// with a space.
TEST_F(Titles, UtcPaddingAndTwelveHourClock) {
  zone("UTC0");
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {1700000000, "November 14, 2023 - 10:13PM"},
      {1741165500, "March  5, 2025 -  9:05AM"},
      {1741176000, "March  5, 2025 - 12:00PM"},
      {1741219200, "March  6, 2025 - 12:00AM"},
      {0, "January  1, 1970 - 12:00AM"},
      {-1, "December 31, 1969 - 11:59PM"},
  };
  for (const auto& [t, title] : cases) EXPECT_EQ(format_history_title(t), title) << t;
}

// POSIX zone signs run backwards: -5:30 lies east of UTC, so 22:13 becomes 3:43 the next day.
TEST_F(Titles, FollowTheLocalZoneAsItIsNow) {
  zone("XST-5:30");  // UTC+5:30
  EXPECT_EQ(format_history_title(1700000000), "November 15, 2023 -  3:43AM");
  zone("YST8");  // UTC-8
  EXPECT_EQ(format_history_title(1700000000), "November 14, 2023 -  2:13PM");
}

// Both limits are tested one second apart: the first second of year 262144 already gets the plain
// number.
TEST_F(Titles, OutsideTheCalendarFallBackToTheNumber) {
  zone("UTC0");
  EXPECT_EQ(format_history_title(8210298412799), "December 31, 262143 - 11:59PM");
  EXPECT_EQ(format_history_title(8210298412800), "Recording 8210298412800");
  EXPECT_EQ(format_history_title(-8334601228800), "January  1, -262143 - 12:00AM");
  EXPECT_EQ(format_history_title(-8334601228801), "Recording -8334601228801");
  EXPECT_EQ(format_history_title(std::numeric_limits<std::int64_t>::max()), "Recording 9223372036854775807");
  EXPECT_EQ(format_history_title(std::numeric_limits<std::int64_t>::min()), "Recording -9223372036854775808");
}

TEST(SegmentsJson, CompactOrderedAndExact) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::vector<FileTranscriptionSegment>, std::string>> cases = {
      {{}, "[]"},
      {{{0, "Hello", 0.0, 2.5}}, R"([{"index":0,"text":"Hello","start_time_sec":0.0,"end_time_sec":2.5}])"},
      {{{1, "x", std::nullopt, std::nullopt}}, R"([{"index":1,"text":"x","start_time_sec":null,"end_time_sec":null}])"},
      {{{2, "y", kNaN, kInf}}, R"([{"index":2,"text":"y","start_time_sec":null,"end_time_sec":null}])"},
      {{{4294967295u, "", 3.0, 0.1}, {5, "z", 123.456, -1.5}},
       R"([{"index":4294967295,"text":"","start_time_sec":3.0,"end_time_sec":0.1},)"
       R"({"index":5,"text":"z","start_time_sec":123.456,"end_time_sec":-1.5}])"},
      {{{0, "a\"b\\c\n\x01\xc3\xa9\xe4\xb8\xad", std::nullopt, 1.0}},
       "[{\"index\":0,\"text\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\xe4\xb8\xad\",\"start_time_sec\":null,"
       "\"end_time_sec\":1.0}]"},
  };
  for (const auto& [segments, json] : cases) {
    auto r = encode_segments(segments);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json);
  }
}

// The byte 0xff cannot occur in UTF-8, so dump throws and the encoder returns an error value.
TEST(SegmentsJson, TextThatIsNotUtf8IsAJsonError) {
  std::vector<FileTranscriptionSegment> segments{{0, "bad \xff byte", 0.0, 1.0}};
  auto r = encode_segments(segments);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::json);
  EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vellacor::history
