// The history commands through the headless backend's page calls, on a real
// history.db and recordings directory in a temporary folder.
#include "commands/history.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/command_fixture_test.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/history/test_support.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace vellacor::commands {
namespace {

namespace fs = std::filesystem;
using history::HistoryManager;
using namespace history::testing;

// What the start-up step hands the manager: the settings as stored now.
history::RetentionSettings retention_settings_from_store() {
  // Runs on each call, not once at start-up, so a limit or period that a command has just stored
  // is what the manager gets the next time it asks.
  const auto s = settings::get_settings();
  // The cast carries over the number, not the name, so both enums must give each period the same
  // value. A period inserted in only one of them would still compile and select another rule here.
  return {static_cast<history::RetentionPeriod>(s.recording_retention_period), s.history_limit};
}

CommandTable history_table() {
  CommandTable table;
  register_history_commands(table);
  return table;
}

// Tests write rows and files directly with SQL and plain file writes, then act through page calls,
// so what a command did is read back from the database and the disk, not from the manager under
// test.
class HistoryCommandsTest : public commands::testing::CommandHarness {
 protected:
  HistoryCommandsTest() : CommandHarness(history_table()) {
    // The member dir_ is ready before the constructor body runs, so the manager opens its database
    // inside the temporary folder. Fatal gtest assertions cannot be used in a constructor, hence
    // the throw when creation fails.
    auto m = HistoryManager::create(dir_.path(), {.app = h_.app(), .retention_settings = retention_settings_from_store});
    if (!m) throw std::runtime_error(m.error().message());
    h_.app().manage(std::make_shared<HistoryManager>(std::move(*m)));
  }
  // Returns the total since the test began, not since the last call: two toggles give 2, a third
  // gives 3. The marker is emitted after the commands' events, so once it arrives the earlier ones
  // are in the list. Old markers stay there too, so each call waits for one more than the last.
  std::size_t updates() {
    h_.app().emit("test-marker");
    EXPECT_TRUE(h_.backend().wait_for_page_event("test-marker", std::chrono::seconds(5), ++markers_));
    std::size_t n = 0;
    for (const auto& e : h_.backend().page_events())
      if (e.event == "history-updated") {
        // The event carries no data, so a page that wants the new state has to ask for the listing
        // again.
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    return n;
  }

  fs::path db() const { return dir_.path() / "history.db"; }
  fs::path rec(const std::string& name) const { return dir_.path() / "recordings" / name; }
  // The segments text is pasted into the SQL as it stands, so a string value must bring its own
  // quotes: "'null'" stores text, while the default NULL stores no value.
  std::int64_t add_row(std::int64_t timestamp, std::optional<std::int64_t> session = std::nullopt,
                       bool saved = false, std::string segments = "NULL") {
    // Ids are given explicitly and count from 1 in each test, so the first row owns r1.wav and the
    // second r2.wav. Tests rely on this when they name files directly.
    const auto id = ++rows_;
    exec(db(), fmt::format("INSERT INTO transcription_history (id, file_name, timestamp, saved, title, "
                           "transcription_text, session_id, file_transcription_segments) "
                           "VALUES ({0}, 'r{0}.wav', {1}, {2}, 't', 'x', {3}, {4})",
                           id, timestamp, saved ? 1 : 0, session ? std::to_string(*session) : "NULL", segments));
    write_bytes(rec(fmt::format("r{}.wav", id)), "wav");
    return id;
  }
  void add_session(std::int64_t id, std::int64_t start) {
    exec(db(), fmt::format("INSERT INTO meeting_sessions (id, title, start_timestamp, saved) VALUES ({}, 'm', {}, 0)",
                           id, start));
  }
  std::int64_t q(const std::string& sql) const { return query_int(db(), sql); }

  TempDir dir_;
  int rows_ = 0;
};

TEST_F(HistoryCommandsTest, ListingsAnswerArraysOfTheWireForm) {
  // With nothing stored the reply is an empty array, not null and not an error.
  EXPECT_EQ(ok("get_history_entries"), Json::array());
  EXPECT_EQ(ok("get_history_items"), Json::array());
  add_session(1, 500);
  add_row(400);
  add_row(600, 1);
  auto items = ok("get_history_items");
  ASSERT_EQ(items.size(), 2u);
  // Newest first: the session that starts at 500, with its row at 600, comes before the single row
  // at 400.
  EXPECT_EQ(items[0]["type"], "meeting");
  EXPECT_EQ(items[0]["segments"][0]["session_id"], 1);
  EXPECT_EQ(items[1]["type"], "individual");
  // The size is checked before the next field is read, because operator[] on a mutable JSON object
  // inserts a missing key as null. Without this check an omitted field would pass as a null one.
  EXPECT_EQ(items[1].size(), 11u);
  EXPECT_TRUE(items[1]["post_processed_text"].is_null());
  // The entries listing is flat: it counts the row inside the session as well as the single one.
  EXPECT_EQ(ok("get_history_entries").size(), 2u);

  // A valid array followed by more text does not parse. One such row fails the whole listing; it
  // is not skipped.
  exec(db(), "UPDATE transcription_history SET file_transcription_segments = '[] trailing' WHERE id = 1");
  EXPECT_TRUE(error("get_history_items").starts_with("Conversion error")) << error("get_history_items");
  EXPECT_EQ(updates(), 0u);
}

TEST_F(HistoryCommandsTest, TogglesFlipOneFlagAndAnnounceEachChange) {
  add_session(1, 100);
  const auto in_session = add_row(100, 1);
  const auto id = add_row(200);
  ok("toggle_history_entry_saved", {{"id", id}});
  EXPECT_EQ(q(fmt::format("SELECT saved FROM transcription_history WHERE id = {}", id)), 1);
  ok("toggle_history_entry_saved", {{"id", id}});
  EXPECT_EQ(q(fmt::format("SELECT saved FROM transcription_history WHERE id = {}", id)), 0);
  EXPECT_EQ(updates(), 2u);

  ok("toggle_meeting_session_saved", {{"sessionId", 1}});
  EXPECT_EQ(q("SELECT saved FROM meeting_sessions WHERE id = 1"), 1);
  // The session's flag is separate from those of its rows: saving the session leaves its segment
  // at 0.
  EXPECT_EQ(q(fmt::format("SELECT saved FROM transcription_history WHERE id = {}", in_session)), 0);
  EXPECT_EQ(updates(), 3u);

  // An unknown id is an error for both toggles and announces nothing, so the total stays at 3.
  EXPECT_EQ(error("toggle_history_entry_saved", {{"id", 99}}), "Query returned no rows");
  EXPECT_EQ(error("toggle_meeting_session_saved", {{"sessionId", 99}}), "Query returned no rows");
  EXPECT_EQ(updates(), 3u);
}

TEST_F(HistoryCommandsTest, RenameStoresTheTitleAsGiven) {
  add_session(1, 100);
  // The quote and semicolon would break or end a statement built by pasting text, so this passes
  // only if the title reaches the database as a value.
  ok("rename_meeting_session", {{"sessionId", 1}, {"newTitle", "it's; DROP TABLE meeting_sessions"}});
  EXPECT_EQ(query_rows(db(), "SELECT title FROM meeting_sessions")[0][0], "it's; DROP TABLE meeting_sessions");
  ok("rename_meeting_session", {{"sessionId", 1}, {"newTitle", ""}});
  EXPECT_EQ(query_rows(db(), "SELECT title FROM meeting_sessions")[0][0], "");
  // Unlike the toggles, renaming a session that does not exist succeeds and is announced, which
  // makes this the third event.
  ok("rename_meeting_session", {{"sessionId", 42}, {"newTitle", "x"}});
  EXPECT_EQ(updates(), 3u);
  EXPECT_FALSE(call("rename_meeting_session", {{"sessionId", 1}}).first);  // missing argument
}

TEST_F(HistoryCommandsTest, DeleteEntryRemovesRecordingThenRow) {
  log::Capture capture;
  const auto a = add_row(100);
  const auto b = add_row(200);
  fs::remove(rec("r2.wav"));
  ok("delete_history_entry", {{"id", a}});
  ok("delete_history_entry", {{"id", b}});  // recording already gone
  ok("delete_history_entry", {{"id", 77}});  // no such row
  EXPECT_FALSE(fs::exists(rec("r1.wav")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history"), 0);
  EXPECT_EQ(updates(), 3u);
  // A recording that is already gone counts as deleted: the row still goes and no error is logged.
  EXPECT_FALSE(capture.contains(log::Level::error, "Failed to delete"));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Deleted history entry with id: 77"));
}

TEST_F(HistoryCommandsTest, DeleteEntryWithUnreadableSegmentsKeepsRowAndRecording) {
  // The column holds the text null, which is valid JSON but not an array, and differs from SQL
  // NULL. The error comes before anything is removed, so row and file remain together.
  const auto id = add_row(100, std::nullopt, false, "'null'");
  EXPECT_TRUE(error("delete_history_entry", {{"id", id}}).starts_with("Conversion error"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history"), 1);
  EXPECT_TRUE(fs::exists(rec("r1.wav")));
  EXPECT_EQ(updates(), 0u);
}

TEST_F(HistoryCommandsTest, StoredNameOutsideRecordingsIsNeverRemoved) {
  // An entry and a meeting session each with a stored name that leaves the
  // recordings directory, relative and absolute.
  add_session(1, 100);
  const auto entry = add_row(100);
  const auto segment = add_row(100, 1);
  const auto keep = dir_.path() / "keep.txt";
  const auto keep_too = dir_.path() / "keep-too.txt";
  write_bytes(keep, "keep");
  write_bytes(keep_too, "keep");
  // From the recordings directory, "../keep.txt" leads exactly to the first file. Joining an
  // absolute path with operator/ drops the directory in front, so the second name would lead
  // straight to its file.
  const std::pair<std::int64_t, std::string> names[] = {{entry, "../keep.txt"}, {segment, keep_too.string()}};
  for (const auto& [id, name] : names)
    exec(db(), fmt::format("UPDATE transcription_history SET file_name = '{}' WHERE id = {}", name, id));

  ok("delete_history_entry", {{"id", entry}});
  ok("delete_meeting_session", {{"sessionId", 1}});
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(keep_too));
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history"), 0) << "the rows go all the same";
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 0);
}

TEST_F(HistoryCommandsTest, DeleteSessionRemovesItsRowsFilesAndSession) {
  log::Capture capture;
  add_session(1, 100);
  add_session(2, 100);
  for (int i = 0; i < 3; ++i) add_row(100 + i, 1);
  // This is row 4, in the other session; its file and session must outlive the deletion.
  const auto other = add_row(50, 2);
  ok("delete_meeting_session", {{"sessionId", 1}});
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(fs::exists(rec(fmt::format("r{}.wav", i))));
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history WHERE session_id = 1"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 1);
  EXPECT_TRUE(fs::exists(rec(fmt::format("r{}.wav", other))));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Deleted meeting session 1 and its 3 segments"));
  // One event covers the whole session, not one for each of its three segments.
  EXPECT_EQ(updates(), 1u);
}

TEST_F(HistoryCommandsTest, RetentionSettingsAreStoredAndAppliedAtOnce) {
  add_row(100);
  add_row(200, std::nullopt, true);
  add_row(300);
  // A limit of 0 removes both unsaved rows and their recordings within the call itself; only row
  // 2, which is saved, is exempt.
  ok("update_history_limit", {{"limit", 0}});
  EXPECT_EQ(settings::get_settings().history_limit, 0u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history"), 1);  // the saved row stays
  EXPECT_FALSE(fs::exists(rec("r3.wav")));

  ok("update_recording_retention_period", {{"period", "weeks2"}});
  EXPECT_EQ(settings::get_settings().recording_retention_period, settings::RecordingRetentionPeriod::weeks2);
  // Names must match exactly, including case and underscores. A refused one leaves the stored
  // period as it was.
  for (const std::string bad : {"Weeks2", "weeks_2", "days_3", ""}) {
    EXPECT_EQ(error("update_recording_retention_period", {{"period", bad}}), "Invalid retention period: " + bad);
    EXPECT_EQ(settings::get_settings().recording_retention_period, settings::RecordingRetentionPeriod::weeks2);
  }
  // Changing the settings sends no history event, even though the limit removed two rows.
  EXPECT_EQ(updates(), 0u);
}

TEST_F(HistoryCommandsTest, RecordingPathsStayInsideTheRecordingsDirectory) {
  // The path is built from the name alone, so a file that does not exist still gets an answer.
  EXPECT_EQ(ok("get_audio_file_path", {{"fileName", "nope.wav"}}), rec("nope.wav").string());
  // The last name needs its explicit length of 3: built from the bare literal it would end at the
  // null character and become the acceptable name "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../history.db", "/etc/passwd", "a/b.wav", std::string("a\0b", 3)}) {
    EXPECT_EQ(error("get_audio_file_path", {{"fileName", bad}}), "Invalid file path") << bad;
    EXPECT_EQ(error("reveal_audio_file", {{"fileName", bad}}), "Invalid file path") << bad;
  }

  add_row(100);
  ok("reveal_audio_file", {{"fileName", "r1.wav"}});
  // Revealing resolves the path first, so the expected value must be canonical too, or a temporary
  // folder reached through a symbolic link would not match.
  EXPECT_EQ(h_.backend().opened(), (std::vector<std::string>{fs::canonical(rec("r1.wav")).string()}));
  EXPECT_TRUE(error("reveal_audio_file", {{"fileName", "missing.wav"}}).starts_with("Failed to reveal file: "));
  h_.backend().fail_next("reveal_path", "no file manager");
  EXPECT_EQ(error("reveal_audio_file", {{"fileName", "r1.wav"}}), "Failed to reveal file: no file manager");
}

// Uses no fixture, since the fixture's constructor always installs a manager. The call must come
// back as a failed reply that names the unmanaged state.
TEST(HistoryCommandsWithoutManager, FailBeforeRunning) {
  // The handler below captures the table by reference, so it is declared before the app and
  // outlives it.
  CommandTable table;
  register_history_commands(table);
  desktop::test_support::HeadlessApp h(
      [&](desktop::AppBuilder& b) { b.invoke_handler([&](desktop::CommandRequest& r) { return table.dispatch(r); }); });
  EXPECT_TRUE(h.app().create_window({.label = "main", .visible = false}));
  auto [success, value] = h.backend().call("main", "get_history_items", Json::object()).get();
  EXPECT_FALSE(success);
  EXPECT_NE(value.dump().find("state not managed"), std::string::npos) << value.dump();
  h.stop();
}

}  // namespace
}  // namespace vellacor::commands
