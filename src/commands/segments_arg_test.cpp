/*
 * Feeds JSON texts to read_file_transcription_segments and checks the segments or the error text
 * that comes back. The `read` helper parses a text and wraps it as the arguments of one fixed
 * command, so the tests need no app, window or store.
 */
#include "commands/segments_arg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellacor::commands {
namespace {

using ::testing::HasSubstr;

// The command name matters only for error texts, where the last test expects to find it.
std::expected<std::optional<std::vector<history::FileTranscriptionSegment>>, std::string> read(const char* json) {
  const desktop::Payload payload = Json::parse(json);
  return read_file_transcription_segments(Args("save_file_transcription_to_history", payload));
}

TEST(FileTranscriptionSegmentsArgument, ReadsTheIpcForm) {
  auto got = read(R"({"fileTranscriptionSegments":[
      {"index":0,"text":"Hello","start_time_sec":0,"end_time_sec":2.5},
      {"index":4294967295,"text":"late","start_time_sec":null}]})");
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got.has_value()) << got.error();
  // The outer layer says that reading succeeded, the inner one that there is a list; both must
  // hold before the double dereference below.
  ASSERT_TRUE(got->has_value());
  const auto& s = **got;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].index, 0u);
  EXPECT_EQ(s[0].text, "Hello");
  // The JSON has the integer 0 here, which must be accepted as a floating-point time.
  EXPECT_EQ(s[0].start_time_sec, 0.0);
  EXPECT_EQ(s[0].end_time_sec, 2.5);
  // The largest index that fits in 32 bits must come through unchanged.
  EXPECT_EQ(s[1].index, 4294967295u);
  // This start is null in the JSON and the end is left out; both must read as empty.
  EXPECT_FALSE(s[1].start_time_sec.has_value());
  EXPECT_FALSE(s[1].end_time_sec.has_value());

  auto empty = read(R"({"fileTranscriptionSegments":[]})");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // Without segments the transcribed file still stores a list.
  for (const char* none : {R"({})", R"({"fileTranscriptionSegments":null})"}) {
    auto absent = read(none);
    ASSERT_TRUE(absent.has_value()) << none;
    ASSERT_TRUE(absent->has_value()) << none;
    EXPECT_TRUE((*absent)->empty()) << none;
  }
}

// The third item is an object, which shows that the two forms may be mixed in one list.
TEST(FileTranscriptionSegmentsArgument, ReadsTheFourElementArrayForm) {
  auto got = read(R"({"fileTranscriptionSegments":[[0,"Hello",0,2.5],[1,"late",null,null],
      {"index":2,"text":"mixed"}]})");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  const auto& s = **got;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].index, 0u);
  EXPECT_EQ(s[0].text, "Hello");
  EXPECT_EQ(s[0].start_time_sec, 0.0);
  EXPECT_EQ(s[0].end_time_sec, 2.5);
  EXPECT_EQ(s[1].index, 1u);
  EXPECT_EQ(s[1].text, "late");
  EXPECT_FALSE(s[1].start_time_sec.has_value());
  EXPECT_FALSE(s[1].end_time_sec.has_value());
  EXPECT_EQ(s[2].text, "mixed");
}

TEST(FileTranscriptionSegmentsArgument, MalformedSegmentsAreArgumentErrors) {
  // Each text breaks one rule: a value that is no list, a missing index or text, an index just
  // outside the range on either side (-1 and 4294967296), a time given as text, an item that is a
  // plain number, and arrays with 3 or 5 fields or with a wrong type in one position.
  for (const char* bad : {
           R"({"fileTranscriptionSegments":"x"})",
           R"({"fileTranscriptionSegments":[{"text":"no index"}]})",
           R"({"fileTranscriptionSegments":[{"index":-1,"text":"a"}]})",
           R"({"fileTranscriptionSegments":[{"index":4294967296,"text":"a"}]})",
           R"({"fileTranscriptionSegments":[{"index":0}]})",
           R"({"fileTranscriptionSegments":[{"index":0,"text":"a","end_time_sec":"2"}]})",
           R"({"fileTranscriptionSegments":[7]})",
           R"({"fileTranscriptionSegments":[[0,"three",1]]})",
           R"({"fileTranscriptionSegments":[[0,"five",1,2,3]]})",
           R"({"fileTranscriptionSegments":[["0","text first",1,2]]})",
           R"({"fileTranscriptionSegments":[[4294967296,"a",null,null]]})",
           R"({"fileTranscriptionSegments":[[0,"a","1",null]]})",
       }) {
    auto got = read(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // Checks only the part that the errors share, so the detailed wording for each field can
    // change without touching this test.
    EXPECT_THAT(got.error(), HasSubstr("invalid args `fileTranscriptionSegments` for command "
                                       "`save_file_transcription_to_history`"))
        << bad;
  }
}

}  // namespace
}  // namespace vellacor::commands
