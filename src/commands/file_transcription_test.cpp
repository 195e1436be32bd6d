/*
 * Runs the transcription, cancel and save commands end to end. The fixture sets up a temporary
 * directory, settings, a model catalogue, a transcription manager and a history database, and its
 * calls go through the headless dispatcher as a page's would. A gate in the hook before each
 * engine run lets a test hold a run at a known point while it sends another command. Stored
 * results are read straight from the database, not through a listing command.
 */
#include "commands/file_transcription.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>

#include "commands/table.hpp"
#include "desktop/testing.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace vellacor::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One second of a quiet tone as 16 kHz mono 16-bit PCM.
void write_wav(const fs::path& path) {
  // As many samples as the rate per second, which makes the clip exactly one second long.
  constexpr std::uint32_t kRate = 16000, kSamples = 16000;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size counts what follows this field: 36 bytes of headers and 16000 * 2 bytes of
  // samples, 32036 in all.
  u32(36 + kSamples * 2);
  out.write("WAVEfmt ", 8);
  // Length of the format chunk. The six fields written next take 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes,
  // so adding a field means changing this number.
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  // Bytes per second: 16000 mono samples of 2 bytes each, 32000.
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(kSamples * 2);
  // The sign flips every 20 samples, so a full wave takes 40 and the tone is a square wave of
  // 16000 / 40 = 400 Hz.
  for (std::uint32_t i = 0; i < kSamples; ++i) u16(static_cast<std::uint16_t>((i / 20) % 2 ? 800 : -800));
}

// The file commands behind the headless dispatcher, with a tiny Whisper model
// selected for the on-device route and a real history database.
class FileTranscriptionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/vellacor-file-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "models");
    fs::copy_file(fs::path(VELLACOR_FIXTURES_DIR) / "commands_file_tiny.bin", dir_ / "models" / "tiny.bin");
    settings::update_settings([](settings::AppSettings& s) {
      s.stt_backend = settings::SttBackend::local;
      s.selected_model = "tiny";
    });
    // The app was built with the handler before this runs. That works because the handler reads
    // the table by reference at each call, so commands added now are found.
    register_file_transcription_commands(table_);
    auto catalogue = model::ModelManager::create({.app = app_.app(), .app_data_dir = dir_});
    ASSERT_TRUE(catalogue) << catalogue.error();
    transcription::TranscriptionManagerOptions options;
    options.engines.whisper.threads = 1;
    // An hour between idle checks keeps them from coming round while a test is running.
    options.idle_check_period = 1h;
    // Counts the run and wakes the test before it waits, so the test learns that the engine is
    // about to start. The wait releases the mutex, which lets the test open the gate.
    options.before_engine_run = [this](model::EngineType) {
      std::unique_lock lock(gate_mutex_);
      ++engine_runs_;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return gate_open_; });
    };
    auto tm = transcription::TranscriptionManager::create(app_.app(), *catalogue, options);
    ASSERT_TRUE(tm) << tm.error();
    // The command bodies fetch their managers from the app by type, so these have to be managed
    // before the first call.
    app_.app().manage(*catalogue);
    app_.app().manage(*tm);
    // Retention keeps everything here; it has tests of its own.
    auto keep_all = [] { return history::RetentionSettings{history::RetentionPeriod::never, 5}; };
    auto history = history::HistoryManager::create(dir_, {.app = app_.app(), .retention_settings = keep_all});
    ASSERT_TRUE(history) << history.error().message();
    // Shared between the app and the fixture, so a test can open the same database that the
    // commands write to.
    history_ = std::make_shared<history::HistoryManager>(std::move(*history));
    app_.app().manage(history_);
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Blocks until the answer is there, so it cannot be used for a run that is to be held at the
  // gate.
  std::pair<bool, Json> call(const std::string& name, Json args) {
    return app_.backend().call("main", name, std::move(args)).get();
  }

  settings::test_support::ScopedSettingsStore store_;
  fs::path dir_;
  // Declared before the app, so it is destroyed after it; the app's handler calls into this table.
  CommandTable table_;
  desktop::test_support::HeadlessApp app_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
  std::shared_ptr<history::HistoryManager> history_;
  // Engine runs wait here while the gate is shut.
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  // Open unless a test shuts it, so the other tests pass through the hook without waiting. Read
  // and changed under the gate's mutex, like the run count.
  bool gate_open_ = true;
  int engine_runs_ = 0;
};

// Uses the full command table, not the fixture's, so it fails if the program stops registering
// these commands.
TEST(FileTranscriptionCommandTable, BothCommandsAreRegisteredByTheTable) {
  auto table = build_command_table();
  EXPECT_TRUE(table.contains("transcribe_audio_file"));
  EXPECT_TRUE(table.contains("save_file_transcription_to_history"));
}

TEST_F(FileTranscriptionCommands, AFileIsTranscribedOnTheDeviceAndSavedToTheHistory) {
  const fs::path wav = dir_ / "talk.wav";
  write_wav(wav);
  auto [good, segments] = call("transcribe_audio_file", {{"path", wav.string()}});
  ASSERT_TRUE(good) << segments.dump();
  ASSERT_TRUE(segments.is_array());
  ASSERT_EQ(segments.size(), 1u) << segments.dump();
  EXPECT_EQ(segments[0]["text"], "Read from a file.");

  // Sends back the segments as they were received, so the shape that transcribing answers with
  // must also be one that saving accepts.
  auto [saved, reply] = call("save_file_transcription_to_history",
                             {{"filePath", wav.string()},
                              {"fileName", "talk.wav"},
                              {"transcriptionText", "Read from a file."},
                              {"fileTranscriptionSegments", segments}});
  ASSERT_TRUE(saved) << reply.dump();
  EXPECT_TRUE(reply.is_null());
  auto db = history_->open_connection();
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT transcription_text, file_name FROM transcription_history");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "Read from a file.");
  // The stored name is relative to the recordings directory, and the audio must be found there
  // under that name.
  EXPECT_TRUE(fs::exists(history_->recordings_dir() / st->column_text(1))) << st->column_text(1);
}

// The page's cancel stops the run under way on the device, and only that one.
TEST_F(FileTranscriptionCommands, ACancelStopsTheRunningTranscription) {
  const fs::path wav = dir_ / "talk.wav";
  write_wav(wav);
  EXPECT_EQ(call("cancel_file_transcription", Json::object()), std::make_pair(true, Json(nullptr)))
      << "nothing under way is nothing to stop";
  {
    std::lock_guard lock(gate_mutex_);
    // Shut before the call is made, so the run cannot slip past the gate.
    gate_open_ = false;
  }
  // Keeps the future instead of waiting for it; with the gate shut the answer would never come.
  auto running = app_.backend().call("main", "transcribe_audio_file", {{"path", wav.string()}});
  {
    std::unique_lock lock(gate_mutex_);
    // Once the count is 1 the run is in the hook and its token is listed. A cancel sent earlier
    // might find nothing to stop.
    ASSERT_TRUE(gate_cv_.wait_for(lock, 60s, [&] { return engine_runs_ == 1; }));
  }
  // Answered while the gate is still shut, so the run is already cancelled when it goes on.
  EXPECT_EQ(call("cancel_file_transcription", Json::object()), std::make_pair(true, Json(nullptr)));
  {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
  }
  gate_cv_.notify_all();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  // The stopped run answers its own call with an error; the cancel command itself reported
  // success.
  EXPECT_EQ(running.get(), std::make_pair(false, Json("File transcription cancelled")));

  // The next file is not touched by the earlier cancel.
  auto [good, segments] = call("transcribe_audio_file", {{"path", wav.string()}});
  ASSERT_TRUE(good) << segments.dump();
  EXPECT_EQ(segments[0]["text"], "Read from a file.");
}

TEST_F(FileTranscriptionCommands, SavedSegmentsAreAlwaysAStoredList) {
  const fs::path wav = dir_ / "talk.wav";
  write_wav(wav);
  // Null is stored as an empty list. A segment sent as an array is read by position and stored as
  // an object: `[0,"Hello",0,2.5]` gives index 0, the text, and times 0.0 and 2.5. Null times stay
  // null.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json(nullptr), "[]"},
      {Json::parse(R"([[0,"Hello",0,2.5],[1,"x",null,null]])"),
       R"([{"index":0,"text":"Hello","start_time_sec":0.0,"end_time_sec":2.5},)"
       R"({"index":1,"text":"x","start_time_sec":null,"end_time_sec":null}])"},
  };
  for (const auto& [segments, stored] : cases) {
    auto [saved, reply] = call("save_file_transcription_to_history", {{"filePath", wav.string()},
                                                                      {"fileName", "talk.wav"},
                                                                      {"transcriptionText", "t"},
                                                                      {"fileTranscriptionSegments", segments}});
    ASSERT_TRUE(saved) << reply.dump();
    auto db = history_->open_connection();
    ASSERT_TRUE(db);
    // Both cases write to one database, so the highest id picks the row that was just saved.
    auto st = db->prepare("SELECT file_transcription_segments FROM transcription_history ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), stored) << segments.dump();
  }
}

TEST_F(FileTranscriptionCommands, RefusalsReachThePageAsText) {
  // The file really exists, so the refusal is about its type and not about a missing file.
  std::ofstream(dir_ / "notes.txt") << "text";
  const std::vector<std::pair<Json, std::string>> cases{
      {{{"path", (dir_ / "notes.txt").string()}}, "notes.txt is not a supported audio or video file."},
      {Json::object(), "invalid args `path` for command `transcribe_audio_file`: command transcribe_audio_file "
                       "missing required key path"},
  };
  for (const auto& [args, text] : cases) {
    auto [good, value] = call("transcribe_audio_file", args);
    EXPECT_FALSE(good);
    EXPECT_EQ(value, text) << args.dump();
  }
  // The recording was never created, and the call also leaves out the segments. It still gets as
  // far as copying the audio, which shows that a missing list is not refused.
  auto [good, value] = call("save_file_transcription_to_history", {{"filePath", (dir_ / "gone.wav").string()},
                                                                    {"fileName", "gone.wav"},
                                                                    {"transcriptionText", "x"}});
  EXPECT_FALSE(good);
  EXPECT_EQ(value, "Failed to copy audio file: No such file or directory");
}

}  // namespace
}  // namespace vellacor::commands
