// Meeting sessions and the meeting segment save on a real database in a
// private directory, with a clock the test sets.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/history/test_support.hpp"

namespace vellacor::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Rows = std::vector<std::vector<std::string>>;
using desktop::test_support::HeadlessApp;

// Gives each test its own directory and a clock that reads now_. The clock captures the fixture
// and looks at now_ on each call, so moving now_ also moves time for a manager that already
// exists.
class MeetingSessionsTest : public ::testing::Test {
 protected:
  // Titles show a time of day, so the zone is fixed to UTC; second 1700000000 then reads as
  // November 14, 2023 - 10:13PM on any machine.
  void SetUp() override { setenv("TZ", "UTC0", 1); }

  // Only the tests that look at page events pass an app.
  HistoryManager make(std::optional<desktop::App> app = std::nullopt) {
    auto m = HistoryManager::create(dir_.path(), {.app = std::move(app),
                                                  .retention_settings = [] { return RetentionSettings{}; },
                                                  .clock = [this] { return now_; }});
    // The ASSERT macros need a function that returns void, so this helper throws when the manager
    // cannot be made.
    if (!m) throw std::runtime_error(m.error().message());
    return std::move(*m);
  }
  fs::path db() const { return dir_.path() / "history.db"; }
  fs::path rec(const std::string& name) const { return dir_.path() / "recordings" / name; }
  std::int64_t count_rows() const { return query_int(db(), "SELECT COUNT(*) FROM transcription_history"); }

  TempDir dir_;
  // A quarter of a second past 1700000000: the 250 shows up in recording names, while rows keep
  // the whole second.
  std::chrono::system_clock::time_point now_{std::chrono::milliseconds(1700000000250)};
};

TEST_F(MeetingSessionsTest, SessionIsOpenedWithItsTitleAndEndedWithItsTime) {
  auto m = make();
  auto id = m.open_meeting_session();
  ASSERT_TRUE(id) << id.error().message();
  now_ += std::chrono::minutes(5);
  ASSERT_TRUE(m.end_meeting_session(*id));
  // Five minutes are 300 seconds, hence the end at 1700000300; the title still shows the start.
  EXPECT_EQ(query_rows(db(), "SELECT id, title, start_timestamp, end_timestamp, saved FROM meeting_sessions"),
            (Rows{{std::to_string(*id), "November 14, 2023 - 10:13PM", "1700000000", "1700000300", "0"}}));
}

TEST_F(MeetingSessionsTest, SegmentsOfEachSourceAreSavedWithTheirTitleRecordingAndSession) {
  HeadlessApp app;
  auto m = make(app.app());
  auto session = m.open_meeting_session();
  ASSERT_TRUE(session);
  // Set up before the saves, so that their log lines can be looked for below.
  log::Capture logs;
  // At 16000 samples a second these last 0.5 seconds, and at two bytes each they take 16000 bytes
  // after the 44-byte header.
  const std::vector<float> samples(8000, 0.25f);

  struct Case {
    std::string source, title;
    std::optional<std::int64_t> session;
  };
  // The first two sources have display names of their own. "guest" has none and is shown as given,
  // and it also covers a segment that belongs to no session.
  const std::vector<Case> cases{{"user", "Meeting (Mic) - November 14, 2023 - 10:13PM", *session},
                                {"system", "Meeting (System Audio) - November 14, 2023 - 10:13PM", *session},
                                {"guest", "Meeting (guest) - November 14, 2023 - 10:13PM", std::nullopt}};
  std::vector<std::string> files;
  for (const auto& c : cases) {
    auto saved = m.save_meeting_segment(samples, " said by " + c.source, c.source, c.session);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->session_id, c.session);
    EXPECT_EQ(saved->samples, 8000u);
    EXPECT_DOUBLE_EQ(saved->duration_sec, 0.5);
    EXPECT_EQ(fs::file_size(rec(saved->file_name)), 44u + 16000u);
    files.push_back(saved->file_name);
  }
  // Three saves in one millisecond: each keeps its own recording.
  EXPECT_EQ(files, (std::vector<std::string>{"vellacor-meeting-1700000000250.wav", "vellacor-meeting-1700000000250-1.wav",
                                             "vellacor-meeting-1700000000250-2.wav"}));
  const auto sid = std::to_string(*session);
  // The texts keep their leading space, which shows that they are stored untrimmed. Ordering by id
  // puts the rows in the order of the saves.
  EXPECT_EQ(query_rows(db(), "SELECT file_name, timestamp, title, transcription_text, session_id, post_processed_text "
                             "FROM transcription_history ORDER BY id"),
            (Rows{{files[0], "1700000000", cases[0].title, " said by user", sid, "NULL"},
                  {files[1], "1700000000", cases[1].title, " said by system", sid, "NULL"},
                  {files[2], "1700000000", cases[2].title, " said by guest", "NULL", "NULL"}}));
  EXPECT_TRUE(logs.contains(log::Level::info, "Saved meeting segment: session_id=" + sid + ", file_name=" + files[0] +
                                                  ", samples=8000, duration_sec=0.500, source=user"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Saved meeting segment: session_id=none, file_name=" + files[2]));
  // The event may reach the page later than the save returns, so the test waits for up to five
  // seconds.
  ASSERT_TRUE(app.backend().wait_for_page_event("history-updated", std::chrono::seconds(5)));
}

TEST_F(MeetingSessionsTest, RecordingOfARowThatCannotBeInsertedIsRemoved) {
  HeadlessApp app;
  auto m = make(app.app());
  // A session that no longer exists: the row breaks the foreign key.
  auto r = m.save_meeting_segment(std::vector<float>(160, 0.1f), "orphan", "user", 4242);
  ASSERT_FALSE(r);
  // SQLite normally checks foreign keys only on a connection that asks for it, so this message
  // also shows that the manager's connection does.
  EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count_rows(), 0);
  // The recording is written before the insert is tried, so an empty directory means that the
  // failed save took its file away again.
  EXPECT_TRUE(fs::is_empty(m.recordings_dir()));
  // The save returns its error before it reaches the update event, so pages are told nothing.
  EXPECT_TRUE(app.backend().page_events().empty());
}

TEST_F(MeetingSessionsTest, UnwritableRecordingWritesNoRow) {
  auto m = make();
  // Removed after the manager was made, because save_wav_file does not create its directory;
  // opening the new file then fails.
  fs::remove_all(m.recordings_dir());
  auto r = m.save_meeting_segment(std::vector<float>(160, 0.1f), "lost", "system", std::nullopt);
  ASSERT_FALSE(r);
  // The error names the recording step, which comes before the insert, so no row can have been
  // added.
  EXPECT_EQ(r.error().source, ErrorSource::wav);
  EXPECT_EQ(count_rows(), 0);
}

}  // namespace
}  // namespace vellacor::history
