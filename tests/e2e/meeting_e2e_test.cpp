// A meeting end to end inside the application as start-up builds it (every
// manager, the tray, the history), on the sound server of the test services:
// a second null sink, loaded here, is the meeting microphone; the default
// sink's monitor is the system audio. Two espeak-ng phrases play, one into
// each; the tray's meeting items start and stop both sources, and the tiny
// Whisper model hears a fixed sentence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "core/temp_dir.hpp"
#include "desktop/autostart.hpp"
#include "desktop/testing.hpp"
#include "lib/setup.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "tray/tray.hpp"
#include "utils/sqlite/sqlite.hpp"

namespace vellacor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::test_support::HeadlessApp;

// Both phrases come back as this one sentence, so the text of a row can't tell the sources apart;
// the tests use the row's title for that.
constexpr std::string_view kModelText = "The tiny model heard the meeting.";

// Returns what the command wrote to standard output, without trailing newlines and spaces. The
// exit status is dropped, so a caller has to judge success from the text; a failed popen gives an
// empty string.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A null sink of its own, unloaded when the test ends.
class MeetingMicSink {
 public:
  // The process id keeps test processes that share one sound server from clashing over the sink.
  // With process id 4711 the sink is vellacor_meeting_mic_4711 and its input device "Monitor of
  // VellacorMeetingMic4711". The description holds no spaces because the shell would split the
  // unquoted argument there.
  MeetingMicSink() {
    name_ = fmt::format("vellacor_meeting_mic_{}", ::getpid());
    description_ = fmt::format("VellacorMeetingMic{}", ::getpid());
    module_ = run(fmt::format("pactl load-module module-null-sink sink_name={} sink_properties=device.description={}",
                              name_, description_));
  }
  ~MeetingMicSink() {
    if (!module_.empty()) (void)std::system(fmt::format("pactl unload-module {}", module_).c_str());
  }
  // On success pactl prints the index of the new module, so digits alone count as loaded: "42"
  // passes, while an empty string or a message does not. The destructor passes the same index back
  // to unload the module.
  bool loaded() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }
  const std::string& sink() const { return name_; }
  // The device name the input list shows for the sink's monitor.
  std::string monitor_device() const { return "Monitor of " + description_; }

 private:
  std::string name_, description_, module_;
};

// One row of transcription_history; `session` is empty when the row's session_id is NULL.
struct SegmentRow {
  std::string title, text, file_name;
  std::optional<std::int64_t> session;
};

// Gives each test its own data home, settings store and microphone sink, and starts the
// application only when the test calls start_app(), so that a test can still change settings
// first. Members are destroyed in reverse order, which leaves home_, the directory the others'
// files lie in, until last.
class MeetingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELLACOR_TEST_SINK")) GTEST_SKIP() << "needs the sound server of the test services";
    ASSERT_TRUE(mic_.loaded()) << "pactl could not load the meeting microphone's sink";
    // Copied into a string before setenv, because the pointer from getenv may no longer be valid
    // once the variable changes.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // The model is copied under the name that selected_model gives below, plus ".bin"; the two
    // have to stay in step.
    fs::create_directories(data() / "models");
    fs::copy_file(fs::path(VELLACOR_FIXTURES_DIR) / "meeting_e2e_tiny.bin", data() / "models" / "tiny-e2e.bin");
    // Choosing the private sink's monitor as microphone keeps the sources apart: what is played
    // into mic_.sink() is the microphone's, what is played into VELLACOR_TEST_SINK is the system
    // audio's.
    settings::update_settings([&](settings::AppSettings& s) {
      s.selected_model = "tiny-e2e";
      s.stt_backend = settings::SttBackend::local;
      s.selected_microphone = mic_.monitor_device();
      s.always_on_microphone = false;
      s.audio_feedback = false;
      s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    });
    speech_mic_ = make_speech("mic", "Let us review the budget for the next quarter.");
    speech_system_ = make_speech("system", "The remote team joined the call from Berlin.");
    ASSERT_FALSE(speech_mic_.empty() || speech_system_.empty()) << "espeak-ng or sox failed";
  }
  void TearDown() override {
    // The application goes first, while XDG_DATA_HOME still points into the temporary home and
    // that directory still exists.
    app_.reset();
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  fs::path data() const { return home_.path() / "data" / "com.vellacor.app"; }

  // Returns the padded file, or an empty path when either program fails; sox runs only after
  // espeak-ng succeeded. The text stands in single quotes in a shell command, so it must not
  // contain an apostrophe.
  fs::path make_speech(const std::string& name, const std::string& text) const {
    const auto raw = home_.path() / (name + "-raw.wav"), padded = home_.path() / (name + ".wav");
    const auto cmd = fmt::format("espeak-ng -s 150 -w '{}' '{}' && sox '{}' '{}' pad 0.5 0.5", raw.string(), text,
                                 raw.string(), padded.string());
    return std::system(cmd.c_str()) == 0 ? padded : fs::path();
  }

  void start_app() {
    // Carries the outcome of the set-up back to the test: an empty optional for success, otherwise
    // the error text. It is shared because the set-up callback keeps its own copy, independent of
    // this function's locals.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto login_item =
        std::make_shared<desktop::Autostart>("vellacor", "Vellacor", "/opt/vellacor/vellacor", home_.path() / "autostart");
    app_ = std::make_unique<HeadlessApp>([&, done](desktop::AppBuilder& b) {
      b.manage(std::make_shared<cli::CliArgs>(cli::CliArgs{}));
      b.manage(login_item);
      b.setup([done](desktop::App& app) -> desktop::Result {
        auto r = lib::setup_app(app, {});
        done->set_value(r ? std::nullopt : std::optional<std::string>(r.error()));
        return r;
      });
    });
    // Blocks until the set-up callback has run, so tests can look up managers right after
    // start_app(). The wait also keeps login_item alive while the builder callback uses it by
    // reference.
    auto error = done->get_future().get();
    ASSERT_FALSE(error) << *error;
  }

  // Returns after the menu click was delivered and the meeting action it set off has ended, or
  // fails after 120 seconds. The tests depend on this: they read the meeting's state and the saved
  // rows straight after a click, without polling.
  void click(const std::string& id) {
    app_->backend().click_menu(id).get();
    ASSERT_TRUE(tray::wait_for_tray_meeting_actions(120s)) << id;
  }

  std::vector<SegmentRow> rows() const {
    std::vector<SegmentRow> out;
    auto db = sqlite::Connection::open(data() / "history.db");
    if (!db) return out;
    auto st = db->prepare("SELECT title, transcription_text, file_name, session_id FROM transcription_history ORDER BY id");
    // A failed prepare or step ends the loop just as the last row does, so database errors show up
    // as too few rows in the callers' size checks.
    while (st && st->step().value_or(false))
      out.push_back({st->column_text(0), st->column_text(1), st->column_text(2),
                     st->column_optional_text(3) ? std::optional<std::int64_t>(std::stoll(*st->column_optional_text(3)))
                                                 : std::nullopt});
    return out;
  }

  core::TempDir home_;
  std::optional<std::string> old_data_home_;
  settings::test_support::ScopedSettingsStore store_;
  MeetingMicSink mic_;
  fs::path speech_mic_, speech_system_;
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(MeetingE2E, TrayRecordsBothSourcesIntoOneSession) {
  start_app();
  auto app = app_->app();
  auto transcription = app.try_state<transcription::TranscriptionManager>();
  ASSERT_TRUE(transcription);
  // As after every restart: the selected model is on disk, nothing has loaded
  // it yet, and the meeting is the first thing the user starts.
  ASSERT_FALSE(transcription->is_model_loaded());

  // The order of the four clicks, microphone before system audio for both start and stop, decides
  // the state events expected at the end of the test.
  click("start_mic");
  click("start_system_audio");
  auto meeting = managers::meeting::lookup_meeting_manager_state(app);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(meeting->is_mic_active());
  ASSERT_TRUE(meeting->is_system_audio_active());
  // Read while both sources run, because the manager no longer reports a session once both have
  // stopped.
  const auto session = meeting->current_session_id();
  ASSERT_TRUE(session);

  // Both at once, as in a call: the user talks over what the computer plays.
  auto mic_play = std::async(std::launch::async, [&] {
    // Capturing by reference holds even if an assertion returns early: a future from std::async
    // waits for its task when it is destroyed.
    return std::system(fmt::format("paplay --device='{}' '{}'", mic_.sink(), speech_mic_.string()).c_str());
  });
  auto system_play = std::async(std::launch::async, [&] {
    return std::system(fmt::format("paplay --device='{}' '{}'", std::getenv("VELLACOR_TEST_SINK"),
                                   speech_system_.string()).c_str());
  });
  ASSERT_EQ(mic_play.get(), 0);
  ASSERT_EQ(system_play.get(), 0);
  // Leaves time for the end of the played sound to pass through the capture side before the
  // sources stop.
  std::this_thread::sleep_for(500ms);

  click("stop_mic");
  click("stop_system_audio");
  EXPECT_FALSE(meeting->is_mic_active());
  EXPECT_FALSE(meeting->is_system_audio_active());
  EXPECT_FALSE(meeting->current_session_id());

  auto saved = rows();
  ASSERT_EQ(saved.size(), 2u);
  std::map<std::string, SegmentRow> by_source;
  // Cuts the title at the first " - ", so "Meeting (Mic) - x" is filed under "Meeting (Mic)"; a
  // title without the separator is kept whole. Two rows of one source would share a key, and one
  // of the contains checks below would then fail.
  for (const auto& r : saved) by_source[r.title.substr(0, r.title.find(" - "))] = r;
  ASSERT_TRUE(by_source.contains("Meeting (Mic)")) << saved[0].title;
  ASSERT_TRUE(by_source.contains("Meeting (System Audio)")) << saved[1].title;
  for (const auto& [source, r] : by_source) {
    SCOPED_TRACE(source);
    EXPECT_EQ(r.session, session);
    EXPECT_EQ(r.text.find(kModelText) != std::string::npos, true) << r.text;
    const auto wav = data() / "recordings" / r.file_name;
    ASSERT_TRUE(fs::exists(wav));
    // 16 kHz 16-bit mono: each phrase is 2 to 5 seconds with its pauses.
    const double seconds = static_cast<double>(fs::file_size(wav) - 44) / 32000.0;
    // The 44 bytes taken off are the WAV header, and a second is 16000 samples of 2 bytes: a file
    // of 96044 bytes counts as 3.0 seconds.
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 8.0);
  }
  auto db = sqlite::Connection::open(data() / "history.db");
  ASSERT_TRUE(db);
  auto ended = db->query_int64(fmt::format("SELECT end_timestamp FROM meeting_sessions WHERE id = {}", *session));
  // Two levels are checked: the outer one is empty when the query failed, the inner one when the
  // column is NULL.
  ASSERT_TRUE(ended && *ended) << "the session has no end time";
  auto started = db->query_int64(fmt::format("SELECT start_timestamp FROM meeting_sessions WHERE id = {}", *session));
  EXPECT_GE(**ended, **started);

  // Per source: speech starts, then (partials and) the final segment; the
  // state events frame the whole meeting.
  for (std::string source : {"user", "system"}) {
    SCOPED_TRACE(source);
    // Collects this source's events in the order they were sent, leaving out partial segments; a
    // plain run gives speech, silence, final.
    std::vector<std::string> seen;
    for (const auto& e : app_->backend().page_events()) {
      if (e.event == "voice-activity" && e.payload["source"] == source)
        seen.push_back(e.payload["isActive"].get<bool>() ? "speech" : "silence");
      if (e.event == "transcription-segment" && e.payload["source"] == source && e.payload["isFinal"].get<bool>())
        seen.push_back("final");
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "speech");
    EXPECT_EQ(seen.back(), "final");
    EXPECT_LT(std::ranges::find(seen, "speech"), std::ranges::find(seen, "final"));
  }
  std::vector<std::pair<bool, bool>> states;
  for (const auto& e : app_->backend().page_events())
    if (e.event == "meeting-state-changed")
      states.emplace_back(e.payload["micActive"].get<bool>(), e.payload["systemAudioActive"].get<bool>());
  // One event per click, compared exactly, so a repeated or missing event fails as well.
  EXPECT_EQ(states, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, true}, {false, false}}));
}

// The same meeting in remote mode: each source streams to a loopback
// service that sends its final only after the source stopped.
TEST_F(MeetingE2E, RemoteModeSavesTheFinalsSentAfterTheStop) {
  // Builds the script for one connection: it holds the final back until the client's "close"
  // message arrives. The text goes into the JSON unescaped, so it must not contain quotes or
  // backslashes.
  auto script = [](std::string text) {
    return [text](remote_stt::test_support::Conn& c) {
      c.accept();
      c.read_until_text("close");
      // The doubled braces are fmt's escape for literal ones. The times span 1.5 - 0.5 = 1 second,
      // which fixes the size of the recording checked below at 16000 * 2 = 32000 bytes plus the
      // header.
      c.send_text(fmt::format(R"({{"start_time_sec":0.5,"end_time_sec":1.5,"text":"{}","is_final":true}})", text));
      c.close(std::nullopt);
    };
  };
  // The scripts stand in the order in which the sources are started below, microphone first.
  remote_stt::test_support::WsTestServer server({script("What the microphone heard."),
                                                 script("What the system played.")});
  settings::update_settings([](settings::AppSettings& s) { s.stt_backend = settings::SttBackend::remote_ws; });
  ::setenv("VELLACOR_REMOTE_SERVICE_HOST", fmt::format("127.0.0.1:{}", server.port()).c_str(), 1);
  // The host variable is set only around this call, so the address has to be picked up during
  // start-up; the clicks come after it is gone.
  start_app();
  ::unsetenv("VELLACOR_REMOTE_SERVICE_HOST");
  auto app = app_->app();

  click("start_mic");
  click("start_system_audio");
  auto meeting = managers::meeting::lookup_meeting_manager_state(app);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(meeting->is_mic_active());
  ASSERT_TRUE(meeting->is_system_audio_active());
  const auto session = meeting->current_session_id();
  ASSERT_TRUE(session);
  auto mic_play = std::async(std::launch::async, [&] {
    return std::system(fmt::format("paplay --device='{}' '{}'", mic_.sink(), speech_mic_.string()).c_str());
  });
  auto system_play = std::async(std::launch::async, [&] {
    return std::system(fmt::format("paplay --device='{}' '{}'", std::getenv("VELLACOR_TEST_SINK"),
                                   speech_system_.string()).c_str());
  });
  ASSERT_EQ(mic_play.get(), 0);
  ASSERT_EQ(system_play.get(), 0);

  click("stop_mic");
  click("stop_system_audio");
  EXPECT_FALSE(meeting->current_session_id());
  // The finals are sent only after the stops, so finding them here shows that the stop actions
  // waited for the service and saved its answer.
  auto saved = rows();
  ASSERT_EQ(saved.size(), 2u);
  std::map<std::string, SegmentRow> by_source;
  for (const auto& r : saved) by_source[r.title.substr(0, r.title.find(" - "))] = r;
  // operator[] adds an empty row for a missing title, so a lost source shows up as a text
  // mismatch.
  EXPECT_EQ(by_source["Meeting (Mic)"].text, "What the microphone heard.");
  EXPECT_EQ(by_source["Meeting (System Audio)"].text, "What the system played.");
  for (const auto& [source, r] : by_source) {
    SCOPED_TRACE(source);
    EXPECT_EQ(r.session, session);
    // Exactly the final's second of 16 kHz 16-bit mono.
    EXPECT_EQ(fs::file_size(data() / "recordings" / r.file_name), 44u + 32000u);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    // Waits for the connection's script to end before its record is examined.
    auto rec = server.wait_done(i);
    EXPECT_EQ(rec.script_error, "");
    EXPECT_NE(rec.target.find("mode=realtime"), std::string::npos) << rec.target;
  }
}

}  // namespace
}  // namespace vellacor::e2e
