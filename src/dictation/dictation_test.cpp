// One dictation through the real managers: the WAV-backed microphone, the
// tiny Whisper model, SQLite history, the real coordinator and, for the
// remote back end, a loopback WebSocket service.
#include "dictation/dictation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "actions/actions.hpp"
#include "audio_toolkit/audio/host/test_host.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/testing.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"
#include "remote_stt/config.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace audio_toolkit::host;
using namespace audio_toolkit::host::testing;
using desktop::Json;
using remote_stt::test_support::Conn;
using remote_stt::test_support::WsTestServer;

// Dictations are driven by shortcut presses and releases sent straight into a headless app, and
// judged by what comes out: page events, history rows, log lines, window visibility and the mute
// state. The fixture builds the managers, registers them with the app and then starts the
// coordinator, which acts on its own thread. Each test therefore waits for a visible effect before
// its next step. A gate in front of the local engine lets a test hold a transcription halfway, and
// the remote tests swap the back end for a scripted server before the first press.
constexpr std::string_view kModelText = "Dictation reaches the page.";

fs::path fixture(std::string_view name) { return fs::path(VELLACOR_FIXTURES_DIR) / name; }

// Polls every 5 ms until the capture holds the needle at that level. The check after the loop
// catches a message logged during the last sleep, and gives a zero timeout one look.
bool wait_log(const log::Capture& capture, log::Level level, std::string_view needle,
              std::chrono::milliseconds timeout = 30s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (capture.contains(level, needle)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return capture.contains(level, needle);
}

// --- pure helpers ---------------------------------------------------------------

TEST(ChineseScript, OnlyTheTwoExactLanguageTagsConvert) {
  struct Case {
    std::string language, in;
    std::optional<std::string> out;
  };
  // The match is exact, case included: "zh-Hans" converts while "zh-hans" and plain "zh" do not.
  // No value means that no conversion applies, which is different from an empty result.
  for (const auto& c : std::vector<Case>{{"zh-Hans", "漢語軟體", "汉语软件"},
                                         {"zh-Hant", "汉语软件", "漢語軟體"},
                                         {"zh-hans", "漢語", std::nullopt},
                                         {"zh", "漢語", std::nullopt},
                                         {"en", "hello", std::nullopt}}) {
    SCOPED_TRACE(c.language);
    settings::AppSettings s;
    s.selected_language = c.language;
    EXPECT_EQ(convert_chinese_script(s, c.in), c.out);
  }
}

// The remote service has its own rewrite settings under the stt_ws_ prefix, apart from the
// post_process_enabled that the local flow uses. The test pins which of the similar fields is
// handed on.
TEST(RemoteSettings, CopiedFromTheApplicationSettings) {
  settings::AppSettings s;
  s.selected_language = "de";
  s.stt_ws_post_process_enabled = false;
  s.stt_ws_post_process_prompt = "Kurz";
  s.custom_words = {"Vellacor"};
  auto r = remote_stt_settings(s);
  EXPECT_EQ(r.selected_language, "de");
  EXPECT_FALSE(r.post_process_enabled);
  EXPECT_EQ(r.post_process_prompt, "Kurz");
  EXPECT_EQ(r.custom_words, std::vector<std::string>{"Vellacor"});
}

// --- the whole flow ----------------------------------------------------------------

struct HistoryRow {
  std::string file_name, text;
  // A NULL column stays apart from an empty string, so a test can tell that no rewrite was stored.
  std::optional<std::string> post_processed, prompt;
};

class DictationTest : public ::testing::Test {
 protected:
  // The speech is made once for a suite and then copied into each microphone. The remote suite
  // inherits this function, so it runs again there and assigns both pointers afresh.
  static void SetUpTestSuite() {
    speech_dir_ = new audio::test_support::TempDir();
    auto src = Source::from_wav(audio::test_support::make_speech(speech_dir_->path(), "speech.wav",
                                                                 "Please write this down."));
    ASSERT_TRUE(src.has_value()) << src.error();
    speech_ = new Source(audio::test_support::with_silence(*src, 0.5));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete speech_dir_;
  }

  void SetUp() override {
    fs::create_directories(data_.path() / "models");
    // The copy takes the name that the settings select by: "tiny-dictation.bin" is the model
    // "tiny-dictation". The files are in place before the model manager is created on this
    // directory.
    fs::copy_file(fixture("dictation_tiny.bin"), data_.path() / "models" / "tiny-dictation.bin");
    fs::copy_file(fixture("dictation_tiny_zh.bin"), data_.path() / "models" / "tiny-chinese.bin");
    settings::update_settings([](settings::AppSettings& s) {
      s.app_language = "en";
      // Tests start from the local back end. A start reads the settings at the press, so a test
      // that wants other values has to update them before pressing.
      s.stt_backend = settings::SttBackend::local;
      s.selected_model = "tiny-dictation";
      s.push_to_talk = true;
      s.always_on_microphone = false;
      s.audio_feedback = false;
      s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    });
    speakers_ = host_->add_output({.name = "Speakers"});
    host_->set_default_output("Speakers");

    auto app = app_.app();
    ASSERT_TRUE(app.create_window({.label = "main", .visible = true}));
    ASSERT_TRUE(app.create_window({.label = std::string(overlay::kRecordingOverlayLabel), .visible = false}));
    app.manage(std::make_shared<overlay::OverlayDelays>(overlay::OverlayDelays{10ms, 3s}));
    app.manage(std::make_shared<overlay::CopyOverlayState>());
    // The hooks only count, so no real shortcut is registered. As registration is the last step of
    // a successful start, the count also tells the tests when a start is over.
    auto hooks = std::make_shared<overlay::CancelShortcutHooks>();
    hooks->register_cancel_shortcut = [this](const desktop::App&) { cancel_registrations_.fetch_add(1); };
    hooks->unregister_cancel_shortcut = [this](const desktop::App&) { cancel_removals_.fetch_add(1); };
    app.manage(hooks);

    // The app holds the audio manager, which holds this callback, so a strong reference here would
    // close a cycle. The transcription manager is looked up for each frame because it does not
    // exist yet at this point; a frame that finds no app or no manager is dropped.
    auto frame_sink = [weak = std::weak_ptr<desktop::AppCore>(app.core())](std::vector<float> frame) {
      if (auto core = weak.lock())
        if (auto tm = desktop::App(core).try_state<transcription::TranscriptionManager>())
          tm->forward_frame_to_remote(std::move(frame));
    };
    audio_ = audio::AudioRecordingManager::create(app, {.frame_sink = frame_sink, .lid_dir = data_.path() / "lid"});
    auto models = model::ModelManager::create({.app = app, .app_data_dir = data_.path()});
    ASSERT_TRUE(models) << models.error();
    transcription::TranscriptionManagerOptions options;
    options.engines.whisper.threads = 1;
    // The run is counted and announced before it waits at the gate, so wait_engine_runs can see a
    // run that is still held. Without a hold the wait ends at once.
    options.before_engine_run = [this](model::EngineType) {
      std::unique_lock lock(gate_mutex_);
      engine_runs_.fetch_add(1);
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return !hold_engine_; });
    };
    auto tm = transcription::TranscriptionManager::create(app, *models, std::move(options));
    ASSERT_TRUE(tm) << tm.error();
    auto history = history::HistoryManager::create(
        data_.path(), {app, [] { return history::RetentionSettings{}; }, {}});
    ASSERT_TRUE(history) << history.error().text;
    // Registration comes before the coordinator starts, because a dictation that finds the
    // transcription or audio manager missing aborts the whole process instead of failing one test.
    app.manage(audio_);
    app.manage(*models);
    app.manage(*tm);
    tm_ = *tm;
    history_ = std::make_shared<history::HistoryManager>(std::move(*history));
    app.manage(history_);
    register_dictation_steps(app);
    app.manage<transcription_coordinator::TranscriptionCoordinator>(actions::start_transcription_coordinator(app));
  }

  void TearDown() override {
    // The gate opens first: a test that stopped early may have left the engine held, and the waits
    // below would then run to their full timeout. The app is stopped only after the threads that
    // use it have ended.
    release_engine();
    EXPECT_TRUE(wait_for_background_work(30s)) << "a dictation thread or task never ended";
    // A start loads the model in the background even when the microphone then fails.
    EXPECT_TRUE(tm_->wait_for_load(30s)) << "a model load never ended";
    app_.stop();
  }

  // Each test adds its own microphone, so it can choose one that fails to open with the given
  // text. With manual pacing no audio arrives until the test pumps it, which keeps recordings
  // independent of the clock.
  std::shared_ptr<TestInputDevice> add_mic(std::optional<std::string> fail_build = std::nullopt) {
    InputSpec spec;
    spec.name = "Desk Mic";
    spec.source = *speech_;
    spec.pacing = Pacing::manual;
    spec.block_frames = 441;
    spec.fail_build = std::move(fail_build);
    auto mic = host_->add_input(std::move(spec));
    host_->set_default_input("Desk Mic");
    return mic;
  }

  // Sends the key event and returns; the recording may start or stop later. The binding decides
  // between the plain and the post-processing dictation, and the tests give the release the same
  // binding as the press.
  void press(bool pressed, std::string_view binding = "transcribe") {
    actions::handle_shortcut_event(app_.app(), binding, "ctrl+space", pressed);
  }

  // The coordinator handles its input on its own thread; wait for the answer.
  bool wait_recording(bool want) {
    // 1000 rounds of 5 ms give the coordinator at least five seconds before the answer counts as
    // missing.
    for (int i = 0; i < 1000; ++i) {
      if (audio_->is_recording() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static void pump_all(TestInputDevice& mic) {
    // Ends when a pump delivers nothing more, so the whole speech is in before the key is
    // released.
    while (mic.pump(32) > 0) {
    }
  }

  // A whole dictation by push-to-talk: press, all the speech, release.
  bool record_and_stop(TestInputDevice& mic) {
    press(true);
    // Speech pumped before the recording runs would not belong to it, and on demand the microphone
    // is not even open until then. On false the key is still down and no release has been sent.
    if (!wait_recording(true)) return false;
    pump_all(mic);
    press(false);
    return true;
  }

  // Returns the named events in the order they were emitted, as a snapshot. An event still on its
  // way is missed, so wait for the last one expected before calling this.
  std::vector<std::pair<std::string, Json>> events(std::initializer_list<std::string_view> names) const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : app_.backend().page_events())
      for (auto n : names)
        if (e.event == n) out.emplace_back(e.event, e.payload);
    return out;
  }

  bool wait_event(std::string_view name, std::size_t count = 1, std::chrono::milliseconds t = 30s) const {
    return app_.backend().wait_for_page_event(std::string(name), t, count);
  }

  // Reads the table through a connection of its own, in order of id. A failed open or query also
  // gives an empty list, but it records a test failure first, so a check for no rows cannot pass
  // unnoticed that way.
  std::vector<HistoryRow> history_rows() const {
    std::vector<HistoryRow> rows;
    auto db = history_->open_connection();
    EXPECT_TRUE(db);
    if (!db) return rows;
    auto st = db->prepare(
        "SELECT file_name, transcription_text, post_processed_text, post_process_prompt FROM transcription_history "
        "ORDER BY id");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false)) {
      HistoryRow r{st->column_text(0), st->column_text(1), std::nullopt, std::nullopt};
      // The NULL check comes before the text is read, as the text alone might not show whether the
      // column was set.
      if (!st->column_is_null(2)) r.post_processed = st->column_text(2);
      if (!st->column_is_null(3)) r.prompt = st->column_text(3);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // Call this before the release that leads to the transcription; a run that has already passed
  // the gate is not held.
  void hold_engine() {
    std::lock_guard lock(gate_mutex_);
    hold_engine_ = true;
  }
  void release_engine() {
    {
      // The flag changes under the mutex so that an engine thread between its check and its wait
      // cannot miss the wake-up. All waiters are notified because the same condition also serves
      // wait_engine_runs.
      std::lock_guard lock(gate_mutex_);
      hold_engine_ = false;
    }
    gate_cv_.notify_all();
  }
  // Counts runs since the fixture was built, not since the call, so a second transcription in one
  // test needs n = 2.
  bool wait_engine_runs(int n) {
    std::unique_lock lock(gate_mutex_);
    return gate_cv_.wait_for(lock, 30s, [&] { return engine_runs_.load() >= n; });
  }

  // The coordinator is idle again when a new press starts a recording.
  void expect_idle_coordinator() {
    // The counter runs on through the test, so the start is recognised by a change: with 1
    // registration before the press, the loop ends at 2.
    const int registered = cancel_registrations_.load();
    press(true);
    EXPECT_TRUE(wait_recording(true)) << "a new dictation starts";
    // The start ends with the cancel shortcut; the test does not end while
    // the coordinator is still inside it.
    for (int i = 0; i < 2000 && cancel_registrations_.load() == registered; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(cancel_registrations_.load(), registered);
    // A cancel rather than a release ends this extra dictation, so it adds no engine run and no
    // history row to what the caller checks afterwards.
    actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
    EXPECT_TRUE(wait_recording(false));
  }

  static inline audio::test_support::TempDir* speech_dir_ = nullptr;
  static inline Source* speech_ = nullptr;

  settings::test_support::ScopedSettingsStore store_;
  audio::test_support::TempDir data_;
  // The host is declared before the object that installs it, because members are constructed in
  // this order and the second takes the first.
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  ScopedAudioHost installed_{host_};
  desktop::test_support::HeadlessApp app_;
  std::shared_ptr<TestOutputDevice> speakers_;
  std::shared_ptr<audio::AudioRecordingManager> audio_;
  std::shared_ptr<transcription::TranscriptionManager> tm_;
  std::shared_ptr<history::HistoryManager> history_;
  // Atomic because the hooks count on the thread that runs a start or a cancel while the test
  // reads.
  std::atomic<int> cancel_registrations_{0}, cancel_removals_{0};
  // The engine hook uses the gate members through the fixture, and they are destroyed before the
  // managers declared above them. TearDown must therefore have waited for the background work by
  // then.
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool hold_engine_ = false;
  // Changed under the gate mutex so that waiters see it, yet atomic because tests also read it
  // without the lock.
  std::atomic<int> engine_runs_{0};
};

TEST_F(DictationTest, LocalDictationIsTranscribedStoredAndHandedToThePaste) {
  log::Capture capture;
  auto mic = add_mic();
  press(true);
  ASSERT_TRUE(wait_recording(true));
  // The cancel shortcut comes last in the start.
  for (int i = 0; i < 1000 && cancel_registrations_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cancel_registrations_.load(), 1);
  // The main window was showing: the start hides it and remembers that.
  EXPECT_FALSE(app_.backend().window("main")->visible);
  pump_all(*mic);
  press(false);
  ASSERT_TRUE(wait_event("show-copy-overlay"));

  auto shown = events({"show-overlay", "hide-overlay", "show-copy-overlay", "recording-error"});
  // At least three, not exactly: a "hide-overlay" may come between the two recording states and
  // the copy overlay. The first two events and the last one are fixed.
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], (std::pair<std::string, Json>{"show-overlay", "recording"}));
  EXPECT_EQ(shown[1], (std::pair<std::string, Json>{"show-overlay", "transcribing"}));
  EXPECT_EQ(shown.back().first, "show-copy-overlay");
  // The preview is looked for in the payload's JSON text, so the check does not depend on which
  // field carries it.
  EXPECT_NE(shown.back().second.dump().find(overlay::copy_overlay_preview(kModelText)), std::string::npos)
      << shown.back().second.dump();
  for (const auto& e : shown) EXPECT_NE(e.second, Json("processing")) << "plain transcribe never post-processes";

  // The row is announced by its own event, so the copy overlay alone does not prove that it can be
  // read yet.
  ASSERT_TRUE(wait_event("history-updated"));
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, kModelText);
  EXPECT_EQ(rows[0].post_processed, std::nullopt);
  EXPECT_EQ(rows[0].prompt, std::nullopt);
  EXPECT_TRUE(fs::exists(history_->recordings_dir() / rows[0].file_name));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Transcription completed in "));
  EXPECT_TRUE(capture.contains(log::Level::debug, "TranscribeAction::stop completed in "));
  // The copy overlay, not the end of the task, brings the main window back.
  EXPECT_TRUE(overlay::lookup_copy_overlay_state(app_.app())->restore_main_window.load());
}

TEST_F(DictationTest, AMicrophoneThatCannotOpenReportsTheErrorAndStaysIdle) {
  add_mic("device busy");
  press(true);
  ASSERT_TRUE(wait_event("recording-error"));
  auto errors = events({"recording-error"});
  ASSERT_EQ(errors.size(), 1u);
  // The device's text only has to appear somewhere in the message, as the layers above may add
  // words around it.
  EXPECT_NE(errors[0].second.get<std::string>().find("device busy"), std::string::npos) << errors[0].second;
  ASSERT_TRUE(wait_event("hide-overlay"));
  // Registration happens only on the branch where the recording started, so a failed start leaves
  // no cancel shortcut behind.
  EXPECT_EQ(cancel_registrations_.load(), 0);
  EXPECT_FALSE(audio_->is_recording());
  // The window hidden by the failed start stays hidden.
  EXPECT_FALSE(app_.backend().window("main")->visible);
  // The release of the failed press is ignored; nothing is transcribed.
  press(false);
  // Nothing announces an ignored release, so the coordinator gets a short time in which a wrong
  // transcription could show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine_runs_.load(), 0);
}

TEST_F(DictationTest, CancelWhileRecordingDropsTheSamplesAndReturnsToIdle) {
  log::Capture capture;
  auto mic = add_mic();
  // Taken before the press, so the later op + 1 shows that the whole dictation moved the id
  // exactly once, by the cancel.
  const auto op = tm_->operation_id();
  press(true);
  ASSERT_TRUE(wait_recording(true));
  mic->pump(40);
  actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
  ASSERT_TRUE(wait_recording(false));
  EXPECT_EQ(tm_->operation_id(), op + 1);
  EXPECT_GE(cancel_removals_.load(), 1);
  EXPECT_TRUE(wait_event("hide-overlay"));
  EXPECT_TRUE(capture.contains(log::Level::info, "Operation cancellation request processed"));
  press(false);  // the release after a cancel starts nothing
  expect_idle_coordinator();
  EXPECT_EQ(engine_runs_.load(), 0);
  EXPECT_TRUE(history_rows().empty());
}

TEST_F(DictationTest, CancelWhileTranscribingDropsTheResult) {
  log::Capture capture;
  auto mic = add_mic();
  // The hold is set before recording, so the engine is certain to stop at the gate and the cancel
  // is sent while the transcription is under way.
  hold_engine();
  ASSERT_TRUE(record_and_stop(*mic));
  ASSERT_TRUE(wait_engine_runs(1));
  actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
  release_engine();
  ASSERT_TRUE(
      wait_log(capture, log::Level::debug, "Dropping stale transcription result for cancelled operation: transcribe"));
  EXPECT_TRUE(events({"show-copy-overlay"}).empty());
  EXPECT_TRUE(history_rows().empty());
}

// A cancel that arrives while the language model answers: nothing of that
// dictation is pasted or stored.
TEST_F(DictationTest, CancelDuringPostProcessingPastesAndStoresNothing) {
  log::Capture capture;
  // The provider takes the request and never answers, which keeps the dictation in its rewrite
  // until the cancel ends it.
  network::test_support::LoopbackHttpServer provider(
      [](const network::test_support::CapturedRequest&) { return network::test_support::ScriptedReply::hang(); });
  settings::update_settings([&](settings::AppSettings& s) {
    s.post_process_enabled = true;
    s.post_process_providers.push_back({"loopback", "Loopback", provider.url() + "/v1", true, std::nullopt, true});
    s.post_process_provider_id = "loopback";
    s.post_process_models["loopback"] = "tiny-llm";
    s.post_process_prompts.push_back({"tidy", "Tidy", "Tidy this up: ${output}"});
    s.post_process_selected_prompt_id = "tidy";
  });
  auto mic = add_mic();
  press(true, "transcribe_with_post_process");
  ASSERT_TRUE(wait_recording(true));
  pump_all(*mic);
  press(false, "transcribe_with_post_process");
  ASSERT_TRUE(provider.wait_for_requests(1, 30s)) << "the rewrite was asked for";
  actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
  ASSERT_TRUE(wait_log(capture, log::Level::debug, "Skipping paste for cancelled operation: transcribe_with_post_process"));
  // With the background work over, no late paste or row can follow the checks below.
  EXPECT_TRUE(wait_for_background_work(30s));
  EXPECT_TRUE(events({"show-copy-overlay"}).empty());
  EXPECT_TRUE(history_rows().empty());
}

// The script conversion is what is pasted, and the history row keeps both
// the text as heard and the converted one.
TEST_F(DictationTest, TheConvertedChineseScriptIsPastedAndStoredBesideTheHeardText) {
  settings::update_settings([](settings::AppSettings& s) {
    s.selected_model = "tiny-chinese";
    s.selected_language = "zh-Hant";
  });
  auto mic = add_mic();
  ASSERT_TRUE(record_and_stop(*mic));
  ASSERT_TRUE(wait_event("show-copy-overlay"));
  auto copy = events({"show-copy-overlay"});
  EXPECT_NE(copy[0].second.dump().find(overlay::copy_overlay_preview("漢語軟體")), std::string::npos)
      << copy[0].second.dump();
  ASSERT_TRUE(wait_event("history-updated"));
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "汉语软件");
  EXPECT_EQ(rows[0].post_processed, "漢語軟體");
  // The converted text shares the column of a language model's rewrite; the missing prompt shows
  // that no model was asked.
  EXPECT_EQ(rows[0].prompt, std::nullopt);
}

TEST_F(DictationTest, OnDemandStartRecordsThenSoundsThenMutesAndStopUnmutes) {
  settings::update_settings([](settings::AppSettings& s) {
    s.audio_feedback = true;
    s.mute_while_recording = true;
  });
  auto mic = add_mic();
  press(true);
  ASSERT_TRUE(wait_recording(true));
  // The sound and the mute run on a thread of their own that first sleeps 100 ms, so the recording
  // is on well before the output goes silent.
  for (int i = 0; i < 2000 && !host_->output_muted(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(host_->output_muted());
  // The start sound had played to its end before the output went silent.
  EXPECT_EQ(speakers_->plays(), 1u);
  EXPECT_EQ(host_->mute_calls(), std::vector<std::string>{"mute Speakers"});
  pump_all(*mic);
  press(false);
  ASSERT_TRUE(wait_event("show-copy-overlay"));
  EXPECT_FALSE(host_->output_muted());
  // The stop sound may still be to come when the copy overlay shows, so it is waited for
  // separately.
  for (int i = 0; i < 2000 && speakers_->plays() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(speakers_->plays(), 2u) << "the stop sound";
}

TEST_F(DictationTest, AlwaysOnMuteIsLiftedByCancel) {
  settings::update_settings([](settings::AppSettings& s) {
    s.mute_while_recording = true;
    s.always_on_microphone = true;
  });
  auto mic = add_mic();
  // The setting picks the always-on branch of the start, but the manager was created with the mode
  // off and has to be switched itself. The microphone is added first so that there is a device to
  // use.
  ASSERT_TRUE(audio_->update_mode(true));
  press(true);
  ASSERT_TRUE(wait_recording(true));
  for (int i = 0; i < 1000 && !host_->output_muted(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(host_->output_muted()) << "the start mutes once the (silent) start sound is done";
  actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
  ASSERT_TRUE(wait_recording(false));
  EXPECT_FALSE(host_->output_muted());
  EXPECT_TRUE(audio_->is_open()) << "always-on keeps the microphone open";
}

// --- the remote back end ---------------------------------------------------------

const std::string kStarted =
    R"({"session_id":"srv-1","mode":"manual","language":"en","sample_rate":16000,"format":"pcm_s16le",)"
    R"("type":"session_started"})";

class RemoteDictationTest : public DictationTest {
 protected:
  // Call it before the press: the start reads the back end and looks up the service there, and a
  // later change would not make that dictation remote.
  void use_server(const std::string& host) {
    settings::update_settings([](settings::AppSettings& s) { s.stt_backend = settings::SttBackend::remote_ws; });
    app_.app().manage(
        std::make_shared<remote_stt::RemoteServiceConfig>(remote_stt::remote_service_config_for_host(host)));
  }
};

TEST_F(RemoteDictationTest, TheServiceTranscribesAndFramesRecordedWhileOpeningReachIt) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(kStarted);
    // The answer waits for the client's request, so the final text comes after the recording has
    // stopped.
    c.read_until_text("transcribe");
    c.send_text(R"({"text":"um remote words","is_final":true})");
    c.drain();
  }});
  use_server(fmt::format("127.0.0.1:{}", server.port()));
  auto mic = add_mic();
  ASSERT_TRUE(record_and_stop(*mic));
  ASSERT_TRUE(wait_event("show-copy-overlay"));
  auto copy = events({"show-copy-overlay"});
  EXPECT_NE(copy[0].second.dump().find(overlay::copy_overlay_preview("remote words")), std::string::npos)
      << "filler words go, as for the local engine: " << copy[0].second.dump();
  // The connection has to be over before its messages are counted. Frames recorded before the
  // session opened were held by the pending session, so they can be among them.
  auto rec = server.wait_done(0);
  std::size_t binary = 0;
  for (const auto& m : rec.received)
    if (m.kind == remote_stt::test_support::Message::Kind::binary) ++binary;
  EXPECT_GT(binary, 0u);
  EXPECT_EQ(engine_runs_.load(), 0) << "no local transcription";
  ASSERT_TRUE(wait_event("history-updated"));
  ASSERT_EQ(history_rows().size(), 1u);
}

TEST_F(RemoteDictationTest, AnUnreachableServiceFallsBackToTheLocalModel) {
  log::Capture capture;
  std::uint16_t closed_port;
  {
    // This server only lends a port: once it is gone nothing listens there, and the connection
    // fails quickly.
    WsTestServer gone({});
    closed_port = gone.port();
  }
  use_server(fmt::format("127.0.0.1:{}", closed_port));
  auto mic = add_mic();
  press(true);
  ASSERT_TRUE(wait_recording(true));
  // The failed opening belongs to the start, which then loads the local model that a remote start
  // had skipped. Waiting for the warning puts the speech after that choice.
  EXPECT_TRUE(wait_log(capture, log::Level::warn, ". Falling back to local model."));
  pump_all(*mic);
  press(false);
  ASSERT_TRUE(wait_event("show-copy-overlay"));
  EXPECT_TRUE(capture.contains(log::Level::warn, std::string("Remote STT failed for 'transcribe': ") +
                                                     std::string(kRemoteNotStarted)));
  EXPECT_EQ(engine_runs_.load(), 1);
  ASSERT_TRUE(wait_event("history-updated"));
  EXPECT_EQ(history_rows().at(0).text, kModelText);
}

TEST_F(RemoteDictationTest, CancelWhileRecordingDropsTheOpenSession) {
  log::Capture capture;
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(kStarted);
    c.drain();  // until the client lets go
  }});
  use_server(fmt::format("127.0.0.1:{}", server.port()));
  auto mic = add_mic();
  press(true);
  ASSERT_TRUE(wait_recording(true));
  // The start, the opening of the session included, ends with the cancel shortcut.
  for (int i = 0; i < 2000 && cancel_registrations_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(cancel_registrations_.load(), 1);
  actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
  ASSERT_TRUE(wait_log(capture, log::Level::info, "Operation cancellation request processed"));
  // Taking the session hands over whatever the manager still holds, so an empty result shows that
  // the cancel let go of it.
  EXPECT_FALSE(tm_->take_remote_session()) << "the cancelled dictation's session is still held";
  EXPECT_EQ(server.wait_done(0).script_error, "") << "the service saw the connection end";
}

TEST_F(RemoteDictationTest, CancelWhileWaitingForTheFinalEndsTheWaitAtOnce) {
  log::Capture capture;
  // Declared before the server so that it outlives the script that sets it.
  std::promise<void> transcribe_seen;
  WsTestServer server({[&](Conn& c) {
    c.accept();
    c.send_text(kStarted);
    c.read_until_text("transcribe");
    transcribe_seen.set_value();
    c.read_until_text("close");  // never answers; the client closes
    c.drain();
  },
                       [](Conn& c) {  // the next dictation's session
                         // The idle check at the end starts another dictation, still remote, which
                         // opens a second connection and needs a script of its own.
                         c.accept();
                         c.send_text(kStarted);
                         c.drain();
                       }});
  use_server(fmt::format("127.0.0.1:{}", server.port()));
  auto mic = add_mic();
  ASSERT_TRUE(record_and_stop(*mic));
  // Once the service has read the request, the client has stopped recording and is waiting for a
  // final text that will not come.
  ASSERT_EQ(transcribe_seen.get_future().wait_for(30s), std::future_status::ready);
  actions::handle_shortcut_event(app_.app(), "cancel", "escape", true);
  ASSERT_TRUE(wait_log(capture, log::Level::debug, "Dropping stale transcription result for cancelled operation"));
  EXPECT_EQ(server.wait_done(0).script_error, "");
  EXPECT_EQ(engine_runs_.load(), 0) << "a cancelled remote wait gets no local fallback";
  EXPECT_TRUE(history_rows().empty());
  // A cancel during processing leaves the coordinator busy until the task
  // has told it so; a press before that is ignored as busy.
  ASSERT_TRUE(wait_log(capture, log::Level::info, "Coordinator: transcription pipeline returned to idle"));
  expect_idle_coordinator();
}

}  // namespace
}  // namespace vellacor::dictation
