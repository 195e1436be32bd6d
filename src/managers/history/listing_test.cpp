/*
 * Checks how stored rows are read back: the flat list, the list with meetings grouped, the JSON
 * forms and the parsing of the segment column. The fixture sets up a manager on a temporary
 * directory, then plants rows by raw SQL in the same history.db, so a test controls ids, times and
 * session links exactly. Results are read through list_history_entries and list_history_items, and
 * shape() turns the second into short strings that are easy to compare. The SegmentColumn test
 * needs no database and calls the parser directly.
 */
#include "managers/history/listing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "managers/history/history_manager.hpp"
#include "managers/history/test_support.hpp"

namespace vellacor::history {
namespace {

using namespace testing;

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    // The raw inserts below create no tables, so the manager has to set up the database before the
    // first add_row or add_session.
    auto m = HistoryManager::create(dir_.path(), {.retention_settings = [] { return RetentionSettings{}; }});
    // The ASSERT macros return from the function, which a constructor does not allow, so a failed
    // setup throws instead.
    if (!m) throw std::runtime_error(m.error().message());
    manager_.emplace(std::move(*m));
  }
  std::filesystem::path db() const { return dir_.path() / "history.db"; }
  // The segments argument goes into the SQL as it stands, so a caller brings its own quotes:
  // "'{}'" stores a text, the default stores SQL NULL.
  std::int64_t add_row(std::int64_t timestamp, std::optional<std::int64_t> session = std::nullopt,
                       std::string segments = "NULL") {
    // Ids count from 1 in the order of the calls, so the first row added in a test is id 1 with
    // r1.wav, t1 and x1.
    const auto id = ++rows_;
    exec(db(), fmt::format("INSERT INTO transcription_history (id, file_name, timestamp, saved, title, "
                           "transcription_text, session_id, file_transcription_segments) "
                           "VALUES ({0}, 'r{0}.wav', {1}, 0, 't{0}', 'x{0}', {2}, {3})",
                           id, timestamp, session ? std::to_string(*session) : "NULL", segments));
    return id;
  }
  void add_session(std::int64_t id, std::int64_t start, std::string end = "NULL") {
    exec(db(), fmt::format("INSERT INTO meeting_sessions (id, title, start_timestamp, end_timestamp, saved) "
                           "VALUES ({}, 'm', {}, {}, 0)",
                           id, start, end));
  }
  // Each item as "e<id>" or "m<id>[e<id>,...]".
  std::vector<std::string> shape() const {
    auto items = list_history_items(*manager_);
    EXPECT_TRUE(items) << items.error().message();
    std::vector<std::string> out;
    // A failed listing is recorded by the EXPECT above and then read as an empty list, so the
    // caller's comparison still runs.
    for (const auto& item : items.value_or(std::vector<HistoryItem>{})) {
      if (const auto* e = std::get_if<HistoryEntry>(&item)) {
        out.push_back("e" + std::to_string(e->id));
      } else {
        const auto& s = std::get<MeetingSession>(item);
        std::string text = "m" + std::to_string(s.id) + "[";
        // A comma follows each segment, also the last: two rows give "m2[e3,e2,]" and none gives
        // "m3[]".
        for (const auto& seg : s.segments) text += "e" + std::to_string(seg.id) + ",";
        out.push_back(text + "]");
      }
    }
    return out;
  }

  TempDir dir_;
  std::optional<HistoryManager> manager_;
  int rows_ = 0;
};

TEST_F(ListingTest, EmptyHistoryGivesEmptyLists) {
  auto entries = list_history_entries(*manager_);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(shape().empty());
}

TEST_F(ListingTest, ItemsGroupMeetingsAndOrderByTimeWithDictationFirstOnTies) {
  add_session(1, 1000);          // same second as the dictation below
  add_session(2, 5000, "5100");  // newer than every dictation
  add_session(3, 10);            // open, no rows
  add_row(1000);
  add_row(5050, 2);
  add_row(5010, 2);
  add_row(2000);
  add_row(1001, 1);
  // Meetings sort by their start: m2 at 5000, e4 at 2000, then e1 and m1 both at 1000, then m3 at
  // 10. Row 5 at 1001 does not lift its meeting above e1. Inside m2, row 3 (5010) comes before row
  // 2 (5050).
  EXPECT_EQ(shape(), (std::vector<std::string>{"m2[e3,e2,]", "e4", "e1", "m1[e5,]", "m3[]"}));

  // The flat list has every row, meeting rows included, newest first.
  auto entries = list_history_entries(*manager_);
  ASSERT_TRUE(entries);
  std::vector<std::int64_t> ids;
  for (const auto& e : *entries) ids.push_back(e.id);
  // By time the rows are 5050, 5010, 2000, 1001 and 1000, which are ids 2, 3, 4, 5 and 1.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 5, 1}));
}

TEST_F(ListingTest, RowOfAVanishedSessionIsOnlyInTheFlatList) {
  add_session(7, 100);
  add_row(100, 7);
  exec(db(), "DELETE FROM meeting_sessions WHERE id = 7");  // raw connection: no foreign keys
  // The row still carries session_id 7, so it is not listed as a dictation, and no session is left
  // to hold it; the listing succeeds without it.
  EXPECT_TRUE(shape().empty());
  EXPECT_EQ(list_history_entries(*manager_)->size(), 1u);
}

TEST_F(ListingTest, WireFormKeepsMemberOrderAndWritesAbsentValuesAsNull) {
  add_session(1, 50);
  add_row(100, std::nullopt, "'[{\"index\":1,\"text\":\"a\",\"start_time_sec\":2,\"end_time_sec\":null}]'");
  add_row(60, 1);
  auto items = list_history_items(*manager_);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // The dictation at 100 is newer than the meeting started at 50, so it is item 0. Comparing the
  // dumped text pins the member order too. The stored start 2 comes back as 2.0 because times are
  // held as floating point.
  EXPECT_EQ(to_json((*items)[0]).dump(),
            R"({"type":"individual","id":1,"file_name":"r1.wav","timestamp":100,"saved":false,"title":"t1",)"
            R"("transcription_text":"x1","post_processed_text":null,"post_process_prompt":null,"session_id":null,)"
            R"("file_transcription_segments":[{"index":1,"text":"a","start_time_sec":2.0,"end_time_sec":null}]})");
  // Only the outer items carry "type"; the rows inside a meeting are written without it.
  EXPECT_EQ(to_json((*items)[1]).dump(),
            R"({"type":"meeting","id":1,"title":"m","start_timestamp":50,"end_timestamp":null,"saved":false,)"
            R"("segments":[{"id":2,"file_name":"r2.wav","timestamp":60,"saved":false,"title":"t2",)"
            R"("transcription_text":"x2","post_processed_text":null,"post_process_prompt":null,"session_id":1,)"
            R"("file_transcription_segments":null}]})");
}

TEST(SegmentColumn, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t count = 0;
  };
  // The index must fit 32 unsigned bits, so 4294967295 passes and 4294967296 does not. An object
  // may leave out its times, while an array needs all four elements. White space around the list
  // is accepted, a second value after it is not.
  const std::vector<Case> cases{
      {"[]", true, 0},
      {" \n[ [3, \"b\", null, 1.5] ]\t", true, 1},
      {R"([{"index":0,"text":"a","other":true}])", true, 1},
      {R"([{"index":4294967295,"text":"a","start_time_sec":null}])", true, 1},
      {"null", false},
      {"{}", false},
      {"[] x", false},
      {"[][]", false},
      {R"([{"index":0,"text":"a","text":"b"}])", false},  // repeated member
      {R"([{"index":4294967296,"text":"a"}])", false},
      {R"([{"index":-1,"text":"a"}])", false},
      {R"([{"text":"a"}])", false},
      {R"([{"index":0}])", false},
      {R"([[0,"a",null]])", false},
      {R"([{"index":0,"text":"a","end_time_sec":"1"}])", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_file_transcription_segments(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    } else {
      EXPECT_TRUE(r.error().message().starts_with("Conversion error from type Text at index: 0, ")) << c.text;
    }
  }
  auto r = deserialize_file_transcription_segments(R"([[3, "b", 1, 2.5]])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].index, 3u);
  EXPECT_EQ((*r)[0].text, "b");
  EXPECT_EQ((*r)[0].start_time_sec, 1.0);
  EXPECT_EQ((*r)[0].end_time_sec, 2.5);
}

TEST_F(ListingTest, BadSegmentColumnOrNullFailsTheWholeListing) {
  add_row(100);
  add_row(200, std::nullopt, "'{}'");
  auto entries = list_history_entries(*manager_);
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().message().starts_with("Conversion error")) << entries.error().message();
  EXPECT_FALSE(list_history_items(*manager_));

  // SQL NULL means that the row has no segments and reads well, unlike the JSON text null, which
  // the parser refuses.
  exec(db(), "UPDATE transcription_history SET file_transcription_segments = NULL");
  EXPECT_TRUE(list_history_entries(*manager_));
}

}  // namespace
}  // namespace vellacor::history
