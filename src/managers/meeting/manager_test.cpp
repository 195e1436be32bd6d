// The meeting manager with its real threads, the real voice-activity model
// and a real history in a temporary folder. The engine is scripted (it hears
// a fixed text); the microphone is either a scripted input thread that plays
// espeak-ng speech into the sample channel or the test sound server.
#include "managers/meeting/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/history.hpp"
#include "commands/meeting.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/history/test_support.hpp"
#include "managers/meeting/realtime_stream.hpp"
#include "remote_stt/config.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"

namespace vellacor::managers::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using history::testing::query_int;
using history::testing::query_rows;
using Rows = std::vector<std::vector<std::string>>;
using remote_stt::test_support::Conn;
using remote_stt::test_support::Message;
using remote_stt::test_support::WsTestServer;

// The path is joined at compile time from adjacent literals, so VELLACOR_RESOURCES_DIR has to be
// defined as a string literal, not as a bare path.
const fs::path kVadModel = VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx";
constexpr std::string_view kHeard = "Words the engine heard.";
// A std::string copy, because a string_view does not convert implicitly to the std::string
// error_prefix of the case tables below.
const std::string kNoModel(kModelNotLoaded);

// Speech as 16 kHz mono floats, made once for the suite.
std::vector<float> make_speech(const fs::path& dir) {
  // espeak-ng writes the WAV file and sox turns it into raw 32-bit floats. The raw file has no
  // header, so its size alone gives the number of samples.
  const auto wav = dir / "speech.wav", raw = dir / "speech.f32";
  const auto cmd = fmt::format("espeak-ng -s 150 -w '{}' 'We agreed to ship the release on Friday.' && "
                               "sox '{}' -r 16000 -c 1 -t f32 '{}'",
                               wav.string(), wav.string(), raw.string());
  // The two commands are joined with &&, so a failure of either gives a non-zero status. The empty
  // vector is the failure signal that SetUp() checks for.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  // One float takes four bytes, so a file of 64000 bytes gives 16000 samples, which is one second
  // at 16 kHz.
  std::vector<float> out(fs::file_size(raw) / sizeof(float));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

// Points the sound-server client at nothing while it lives.
class UnreachableServer {
 public:
  UnreachableServer() {
    // The value is copied into a string, since the pointer from getenv may no longer be valid
    // after the setenv that follows. When the variable was not set, saved_ stays empty.
    if (const char* s = std::getenv("PULSE_SERVER")) saved_ = s;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/vellacor/native", 1);
  }
  ~UnreachableServer() {
    // An unset variable and an empty one are different states, so a variable that was not there
    // before is removed again rather than set to an empty text.
    if (saved_)
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> saved_;
};

// Gives each test its own data folder, history database, headless application and command table,
// while the generated speech is shared by the suite. A test sets the atomics that steer the
// scripted engine, builds a manager with make(), drives it directly or through call(), and then
// reads the outcome from the database with q() and from the recorded page events. The member order
// matters, because the manager and the application use the members declared before them.
class MeetingManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new core::TempDir();
    // The samples are read into memory here, so the tests use the vector and not the files in the
    // folder.
    speech_ = new std::vector<float>(make_speech(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete dir_;
  }

  MeetingManagerTest() {
    // call() sends its commands in the name of this window, so it has to exist before a test calls
    // one.
    EXPECT_TRUE(h_.app().create_window({.label = "main", .visible = false}));
    auto m = history::HistoryManager::create(data_.path(), {.app = h_.app(),
                                                            .retention_settings = [] { return history::RetentionSettings{}; }});
    // A constructor cannot use the ASSERT macros, which return from the function. GoogleTest
    // reports an exception thrown here as a failure of the test.
    if (!m) throw std::runtime_error(m.error().message());
    h_.app().manage(std::make_shared<history::HistoryManager>(std::move(*m)));
    // The table is filled after h_ was built with a handler for it. That works because the handler
    // looks into table_ at each request and not when it is installed.
    commands::register_history_commands(table_);
    commands::register_meeting_commands(table_);
  }
  ~MeetingManagerTest() override {
    // Drops the fixture's reference before the application is stopped. make() also handed the
    // pointer to the application, so this need not be the last reference.
    manager_.reset();
    h_.stop();
  }

  // The check sits in SetUp() because a fatal failure here keeps the test body from running, so
  // the tests can use speech_ without looking at its size first.
  void SetUp() override { ASSERT_FALSE(speech_->empty()) << "espeak-ng or sox failed"; }

  // The callbacks capture the fixture and may run on the manager's threads, which is why the flags
  // and counters they touch are atomic. initiate_load only counts the request and leaves loaded_
  // as it is, so a later start still finds no loaded engine.
  MeetingEngine engine() {
    return MeetingEngine{
        .is_loaded = [this] { return loaded_.load(); },
        .can_load = [this] { return loadable_.load(); },
        .initiate_load = [this] { ++load_requests_; },
        .start_load_for_meeting = [] {},
        .transcribe = [this](std::vector<float> samples) -> std::expected<std::string, std::string> {
          // The running total lets a test tell how much audio reached the engine; a total of 0
          // shows that the engine on the device was given no samples.
          transcribed_ += samples.size();
          return std::string(kHeard);
        }};
  }

  // A microphone thread that reports 16 kHz, plays `samples` into the
  // channel (as a device would, only faster) and then waits for the stop.
  MicIoThread scripted_mic(std::vector<float> samples, std::shared_ptr<std::promise<void>> played = nullptr) {
    // The rate is reported before the first sample, since the start waits for that answer. A
    // microphone given a `played` promise can run only once, because a second set_value on the
    // same promise throws.
    return [samples = std::move(samples), played](core::Sender<SampleBuffer> tx, core::Receiver<StopSignal> stop,
                                                  core::Sender<StartResult> started, std::optional<std::string>) {
      (void)started.try_send(16000u);
      // Each buffer holds at most 1600 samples, a tenth of a second at 16 kHz. The last one may be
      // shorter: 4000 samples go out as 1600, 1600 and 800. With no samples the loop sends
      // nothing.
      for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const auto end = std::min(samples.size(), at + 1600);
        // A refused send ends the playing early, but the thread still fulfils `played` and waits
        // for the stop.
        if (!tx.send(SampleBuffer(samples.begin() + at, samples.begin() + end))) break;
      }
      // This tells the test that the playing is over, not that the samples were transcribed. Tests
      // wait for it before they stop the source, so that the stop does not cut the playing short.
      if (played) played->set_value();
      (void)stop.recv();
    };
  }

  // Fills in just the options a test left empty. An empty mic_io_thread stays empty, which selects
  // the real input thread. A further call in the same test puts a new manager in place of the
  // earlier one, while the database and the application remain.
  MeetingManagerImpl& make(MeetingManagerOptions o = {}) {
    // The transcribe callback stands for the whole engine here: a test that brings its own engine
    // has to set it, or all of its engine's callbacks are replaced.
    if (!o.engine.transcribe) o.engine = engine();
    if (!o.settings) o.settings = [] { return MeetingSettings{}; };
    if (!o.vad_model) o.vad_model = []() -> std::expected<fs::path, std::string> { return kVadModel; };
    manager_ = std::make_shared<MeetingManagerImpl>(h_.app(), std::move(o));
    // The type is named explicitly so that the manager is registered under its interface;
    // deduction would register it as MeetingManagerImpl.
    h_.app().manage<MeetingManager>(manager_);
    return *manager_;
  }

  fs::path db() const { return data_.path() / "history.db"; }
  std::int64_t q(const std::string& sql) const { return query_int(db(), sql); }
  // Collects the micActive value of each state event in the order recorded. Failed starts send the
  // event too, so the list shows more than the changes of the state.
  std::vector<bool> mic_states() const {
    std::vector<bool> out;
    for (const auto& e : h_.backend().page_events())
      if (e.event == "meeting-state-changed") out.push_back(e.payload["micActive"].get<bool>());
    return out;
  }
  // Blocks until the command has answered. The pair holds whether it succeeded and its JSON
  // answer, which is the error text for a refused command.
  std::pair<bool, commands::Json> call(const std::string& name, commands::Json args = commands::Json::object()) {
    return h_.backend().call("main", name, std::move(args)).get();
  }

  static inline core::TempDir* dir_ = nullptr;
  static inline std::vector<float>* speech_ = nullptr;
  // Members are destroyed in reverse order, so the folder outlives the application whose history
  // lies in it, and table_ and the atomics outlive the handler and the engine callbacks that use
  // them.
  core::TempDir data_;
  std::atomic<bool> loaded_{true};
  std::atomic<bool> loadable_{false};
  std::atomic<int> load_requests_{0};
  std::atomic<std::size_t> transcribed_{0};
  commands::CommandTable table_;
  desktop::test_support::HeadlessApp h_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
  std::shared_ptr<MeetingManagerImpl> manager_;

  // Short timings keep the remote tests quick. The settings come from a function of the options'
  // own, so these sessions take default-made RemoteSttSettings.
  static std::shared_ptr<RemoteMeetingMode> remote_mode() {
    RemoteMeetingOptions o;
    o.session.timings.retry_delay = 200ms;
    o.session.timings.final_grace = 2000ms;
    o.settings = [] { return remote_stt::RemoteSttSettings{}; };
    return std::make_shared<RemoteMeetingMode>(std::move(o));
  }
};

TEST_F(MeetingManagerTest, StopInTheMiddleOfSpeechStoresTheLastSegmentBeforeReturning) {
  auto played = std::make_shared<std::promise<void>>();
  auto done = played->get_future();
  // Only the first half: the speaker is cut off by the stop.
  std::vector<float> half(speech_->begin(), speech_->begin() + static_cast<std::ptrdiff_t>(speech_->size() / 2));
  // Puts 8000 zero samples, half a second of silence at 16 kHz, in front of the speech.
  half.insert(half.begin(), 8000, 0.0f);
  auto& m = make({.mic_io_thread = scripted_mic(half, played)});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  EXPECT_TRUE(m.is_mic_active());
  const auto session = m.current_session_id();
  ASSERT_TRUE(session);
  // The stop below has to come after the last sample was sent; otherwise the amount of audio
  // checked at the end would depend on timing.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  m.stop_meeting_mic(h_.app());
  // Nothing is awaited: the stop returned after the segment was stored.
  EXPECT_EQ(query_rows(db(), "SELECT transcription_text, session_id, substr(title, 1, 16) FROM transcription_history"),
            (Rows{{std::string(kHeard), std::to_string(*session), "Meeting (Mic) - "}}));
  // The microphone was the only source, so its stop also ended the session, and this can be read
  // without waiting.
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NOT NULL"), 1);
  EXPECT_FALSE(m.current_session_id());
  EXPECT_FALSE(m.is_mic_active());
  EXPECT_EQ(mic_states(), (std::vector<bool>{true, false}));
  // The leading silence may be left out of the segment, but the speech may not. With 48000 samples
  // of speech, the half is 24000, `half` holds 32000 with the silence, and the engine must have
  // received at least 24000.
  EXPECT_GE(transcribed_.load(), half.size() - 8000);
}

// Covers the split between sending and saving: a final made of white space goes to the page
// unchanged, but gets neither a history row nor a recording, and the session still ends as usual.
TEST_F(MeetingManagerTest, ABlankFinalIsSentButNotSaved) {
  // The engine hears only white space in each segment.
  MeetingEngine blank = engine();
  blank.transcribe = [](std::vector<float>) -> std::expected<std::string, std::string> { return std::string(" \n\t "); };
  auto played = std::make_shared<std::promise<void>>();
  auto done = played->get_future();
  // The speech lies between half a second of silence and a full second of it, 8000 and 16000
  // samples.
  std::vector<float> speech(8000, 0.0f);
  speech.insert(speech.end(), speech_->begin(), speech_->end());
  speech.insert(speech.end(), 16000, 0.0f);
  auto& m = make({.engine = blank, .mic_io_thread = scripted_mic(speech, played)});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  const auto session = m.current_session_id();
  ASSERT_TRUE(session);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  m.stop_meeting_mic(h_.app());

  // The marker is sent after the stop, so once it has arrived, the segment events sent before it
  // are expected to be in the list as well.
  h_.app().emit("test-marker");
  ASSERT_TRUE(h_.backend().wait_for_page_event("test-marker", 5s));
  std::vector<commands::Json> finals;
  for (const auto& e : h_.backend().page_events())
    if (e.event == "transcription-segment" && e.payload["isFinal"] == true) finals.push_back(e.payload);
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(finals.empty()) << "no final was sent";
  for (const auto& f : finals) {
    EXPECT_EQ(f["text"], " \n\t ");
    EXPECT_EQ(f["source"], "user");
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history"), 0);
  std::error_code ec;
  // With an error code, is_empty returns false for a folder that does not exist, so a missing
  // recordings folder needs the second condition to count as no recording.
  EXPECT_TRUE(fs::is_empty(data_.path() / "recordings", ec) || !fs::exists(data_.path() / "recordings"))
      << "a recording of a blank segment was written";
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NOT NULL"), 1);
}

TEST_F(MeetingManagerTest, StartFailuresLeaveNoSourceAndNoOpenSession) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool system_audio = false;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"no model, microphone", [this] { loaded_ = false; }, false, kNoModel},
      {"no model, system audio", [this] { loaded_ = false; }, true, kNoModel},
      {"no sound server, system audio", [] {}, true, "System audio: system_audio_start failed (code "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have cleared the flag, so it is set again before the case arranges its
    // own state.
    loaded_ = true;
    c.arrange();
    auto& m = make();
    std::expected<void, std::string> r;
    {
      // The optional limits the changed environment to the one case that needs it, and the block
      // restores it before the results are checked. The case is picked by the start of its name,
      // so renaming it would turn the change off.
      std::optional<UnreachableServer> down;
      if (c.name.starts_with("no sound server")) down.emplace();
      r = c.system_audio ? m.start_meeting_system_audio(h_.app()) : m.start_meeting_mic(h_.app(), std::nullopt);
    }
    ASSERT_FALSE(r);
    // Only the beginning is compared, because the sound server's message goes on with a code that
    // the test does not fix.
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    EXPECT_FALSE(m.is_mic_active());
    EXPECT_FALSE(m.is_system_audio_active());
    EXPECT_FALSE(m.current_session_id());
    // The session row is only made once a source runs.
    EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 0);
  }
  // Each failed start sends one state event, so three cases have to give three events before the
  // list is read.
  ASSERT_TRUE(h_.backend().wait_for_page_event("meeting-state-changed", 5s, cases.size()));
  for (const auto& e : h_.backend().page_events()) {
    if (e.event == "meeting-state-changed") {
      EXPECT_EQ(e.payload, (commands::Json{{"micActive", false}, {"systemAudioActive", false}}));
    }
  }
}

// After a restart no engine is loaded yet, but the selected model is on disk:
// the start asks for its load and goes on.
TEST_F(MeetingManagerTest, LocalStartWithoutALoadedEngineLoadsTheSelectedModelAndGoesOn) {
  // Not loaded but loadable is the pair of states in which a start has to ask for the load instead
  // of failing with kNoModel.
  loaded_ = false;
  loadable_ = true;
  auto played = std::make_shared<std::promise<void>>();
  auto done = played->get_future();
  std::vector<float> speech(8000, 0.0f);
  speech.insert(speech.end(), speech_->begin(), speech_->end());
  speech.insert(speech.end(), 16000, 0.0f);
  auto& m = make({.mic_io_thread = scripted_mic(speech, played)});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  EXPECT_TRUE(m.is_mic_active());
  // The load is requested once per start, and the start does not wait for loaded_ to turn true; in
  // this test it never does.
  EXPECT_EQ(load_requests_.load(), 1);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  m.stop_meeting_mic(h_.app());
  EXPECT_EQ(query_rows(db(), "SELECT transcription_text FROM transcription_history"),
            (Rows{{std::string(kHeard)}}));

  // A plain return and not a skip, so that the microphone part above still counts as passed where
  // there is no test sound server.
  if (!std::getenv("VELLACOR_TEST_SINK")) return;  // the system audio needs the test sound server
  ASSERT_TRUE(m.start_meeting_system_audio(h_.app()));
  EXPECT_TRUE(m.is_system_audio_active());
  // The scripted load left loaded_ false, so the second source's start asks again and the count
  // goes from 1 to 2.
  EXPECT_EQ(load_requests_.load(), 2);
  m.stop_meeting_system_audio(h_.app());
}

TEST_F(MeetingManagerTest, MicrophoneOfAnUnreachableSoundServerFailsItsStart) {
  auto& m = make();  // the real input thread
  // Has to live across the start, since it is the start that makes the real input thread look for
  // the server.
  UnreachableServer down;
  auto r = m.start_meeting_mic(h_.app(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(m.is_mic_active());
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 0);
}

TEST_F(MeetingManagerTest, SecondStartOfARunningSourceFailsAndKeepsItRunning) {
  auto& m = make({.mic_io_thread = scripted_mic({})});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  auto again = m.start_meeting_mic(h_.app(), std::string("de"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "user source already active");
  EXPECT_TRUE(m.is_mic_active());
  // The refused start sends a state event as well, and it still says true because the first source
  // was left in its slot.
  EXPECT_EQ(mic_states(), (std::vector<bool>{true, true}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NULL"), 1);
  m.stop_meeting_mic(h_.app());
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NULL"), 0);
}

TEST_F(MeetingManagerTest, MicrophoneThatNeverAnswersIsGivenUpWithoutBlockingTheQueries) {
  // The promise is shared with the input thread through a shared_future, which can be copied into
  // the std::function that holds the thread's body.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto& m = make({.mic_io_thread =
                      [released](core::Sender<SampleBuffer>, core::Receiver<StopSignal> stop, core::Sender<StartResult>,
                                 std::optional<std::string>) {
                        // Holds the thread before it has sent any StartResult, so the start can
                        // return only through its 300 ms limit.
                        released.wait();  // a device that hangs in its start
                        (void)stop.recv();
                      },
                  .mic_start_limit = 300ms});
  auto start = std::async(std::launch::async, [&] { return m.start_meeting_mic(h_.app(), std::nullopt); });
  // The state query (and so the tray) answers while the start waits.
  auto query = std::async(std::launch::async, [&] { return m.is_mic_active(); });
  ASSERT_EQ(query.wait_for(2s), std::future_status::ready);
  // A source that is still starting counts as inactive; it is put in its slot only after its start
  // has succeeded.
  EXPECT_FALSE(query.get());

  // The outcome is noted first and the device released before the assertion. If the assertion
  // returned early with the start still blocked, the destructor of the std::async future would
  // wait for it and the test would hang. It also shows that giving up does not wait for the input
  // thread, which is still held at this point.
  const bool gave_up = start.wait_for(10s) == std::future_status::ready;
  release->set_value();
  ASSERT_TRUE(gave_up) << "the start waited for the device without a limit";
  auto r = start.get();
  ASSERT_FALSE(r);
  // The message gives the limit in seconds, so 300 ms appears as 0.3.
  EXPECT_EQ(r.error(), "The microphone did not start within 0.3 seconds");
  EXPECT_FALSE(m.is_mic_active());
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 0);
}

TEST_F(MeetingManagerTest, BothSourcesShareOneSessionUntilTheLastStops) {
  if (!std::getenv("VELLACOR_TEST_SINK")) GTEST_SKIP() << "needs the test sound server";
  auto& m = make({.mic_io_thread = scripted_mic(*speech_)});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  ASSERT_TRUE(m.start_meeting_system_audio(h_.app())) ;
  const auto session = m.current_session_id();
  ASSERT_TRUE(session);
  m.stop_meeting_mic(h_.app());
  // Stopping one source leaves the session open as long as the other one runs, and its id stays
  // the same.
  EXPECT_EQ(m.current_session_id(), session) << "the system audio still records";
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NULL"), 1);
  m.stop_meeting_system_audio(h_.app());
  EXPECT_FALSE(m.current_session_id());
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NOT NULL"), 1);
  // The microphone's speech is one segment of the session. The system audio
  // hears whatever other tests play on the shared sound server, so its rows
  // are not counted; whatever there is belongs to the same session.
  EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM transcription_history WHERE session_id = {} AND title LIKE "
                          "'Meeting (Mic)%'",
                          *session)),
            1);
  // A row without a session would be a segment stored after the session id was cleared, from
  // either source.
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history WHERE session_id IS NULL"), 0);
}

TEST_F(MeetingManagerTest, ASessionStoppedFromBothSidesAtOnceEndsAfterTheMicrophonesLastRows) {
  if (!std::getenv("VELLACOR_TEST_SINK")) GTEST_SKIP() << "needs the test sound server";
  // The engine holds every transcription until the test lets it go, so the
  // microphone is still draining when the system audio stops.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future, because the engine callback has to be copyable and may wait on it once for
  // each segment.
  auto open = gate->get_future().share();
  MeetingEngine held = engine();
  held.transcribe = [open](std::vector<float>) -> std::expected<std::string, std::string> {
    // The limit keeps a transcription from blocking for good if the gate is not opened.
    open.wait_for(20s);
    return std::string(kHeard);
  };
  auto played = std::make_shared<std::promise<void>>();
  auto done = played->get_future();
  auto& m = make({.engine = held, .mic_io_thread = scripted_mic(*speech_, played)});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  ASSERT_TRUE(m.start_meeting_system_audio(h_.app()));
  const auto session = m.current_session_id();
  ASSERT_TRUE(session);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  // The stop runs on a thread of its own because it returns only after the microphone's segments
  // are stored, which the closed gate prevents.
  auto mic_stopped = std::async(std::launch::async, [&] { m.stop_meeting_mic(h_.app()); });
  // The slot is emptied before the threads are joined, so is_mic_active() turning false marks the
  // moment when the microphone is draining. The second stop has to fall into that phase; the wait
  // for it ends after 5 seconds.
  for (auto end = std::chrono::steady_clock::now() + 5s; m.is_mic_active() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  m.stop_meeting_system_audio(h_.app());
  // Both slots are empty now, and only the count of draining stops keeps the session open.
  EXPECT_EQ(m.current_session_id(), session) << "the session ended while the microphone still had rows to store";
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NULL"), 1);
  // A wait of zero only asks for the state: a timeout means that the microphone's stop is still
  // running.
  EXPECT_EQ(mic_stopped.wait_for(0s), std::future_status::timeout) << "the microphone did not wait for its rows";

  gate->set_value();
  ASSERT_EQ(mic_stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(query_rows(db(), "SELECT session_id FROM transcription_history WHERE title LIKE 'Meeting (Mic)%'"),
            (Rows{{std::to_string(*session)}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history WHERE session_id IS NULL"), 0);
  // Compares the session's end with its newest row. Equal times are accepted, since both may fall
  // into the same unit of the stored time.
  EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM meeting_sessions WHERE id = {} AND end_timestamp >= "
                          "(SELECT MAX(timestamp) FROM transcription_history WHERE session_id = {})",
                          *session, *session)),
            1)
      << "the session did not end after its last row";
  EXPECT_FALSE(m.current_session_id());
}

// The history command has to ask the meeting manager for the open session, so the same request is
// refused during the recording and accepted after the stop.
TEST_F(MeetingManagerTest, OpenSessionCannotBeDeletedAndAnEndedOneCan) {
  auto& m = make({.mic_io_thread = scripted_mic({})});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  const auto session = *m.current_session_id();
  auto [deleted, answer] = call("delete_meeting_session", {{"sessionId", session}});
  EXPECT_FALSE(deleted);
  EXPECT_EQ(answer, "This meeting is still being recorded. Stop the meeting before deleting it.");
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 1);

  m.stop_meeting_mic(h_.app());
  auto [later, _] = call("delete_meeting_session", {{"sessionId", session}});
  EXPECT_TRUE(later);
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 0);
}

TEST_F(MeetingManagerTest, CommandsStartAndStopTheSources) {
  // The returned reference is not needed, as the commands find the manager through the
  // application.
  make({.mic_io_thread = scripted_mic({})});
  struct Case {
    std::string command;
    commands::Json args;
    bool success;
    commands::Json answer;
  };
  // The rows run in order and each continues from the state the one before it left. The microphone
  // starts, refuses a second start, stops, and accepts a further stop that has nothing to do. It
  // then starts again with a null language, and stopping the system audio, which never ran,
  // succeeds without touching it.
  const std::vector<Case> cases{
      {"start_mic", {{"language", "de"}}, true, nullptr},
      {"start_mic", commands::Json::object(), false, "user source already active"},
      {"stop_mic", commands::Json::object(), true, nullptr},
      {"stop_mic", commands::Json::object(), true, nullptr},
      {"start_mic", {{"language", nullptr}}, true, nullptr},
      {"stop_system_audio", commands::Json::object(), true, nullptr},
      {"stop_mic", commands::Json::object(), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto [success, answer] = call(c.command, c.args);
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_FALSE(manager_->is_mic_active());
  // Only two of the three microphone starts succeeded, and each opened a session that its stop
  // ended, which gives two ended rows.
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NOT NULL"), 2);
}

TEST_F(MeetingManagerTest, ShutdownStopsTheSourcesAndEndsTheSession) {
  auto& m = make({.mic_io_thread = scripted_mic(*speech_)});
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  // No stop comes before this and the playing is not awaited: the shutdown itself has to stop the
  // source, let its segment be stored and end the session, within 10 seconds.
  m.shutdown(10s);
  EXPECT_FALSE(m.is_mic_active());
  EXPECT_FALSE(m.current_session_id());
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NOT NULL"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcription_history WHERE session_id IS NOT NULL"), 1);
}

// The local mode's stop-in-the-middle meeting, in remote mode against a
// loopback service that finishes the last utterance only after the stop.
TEST_F(MeetingManagerTest, RemoteModeSavesEveryFinalIncludingTheOneSentAfterTheStop) {
  // The second final ends at 2.2 s, which is 35200 samples at 16 kHz. The speech has to be longer
  // than that for the recording to cover the whole range.
  ASSERT_GE(speech_->size(), 36000u);
  WsTestServer server({[](Conn& c) {
    c.accept();
    std::size_t bytes = 0;
    // 32000 bytes of 16-bit samples at 16 kHz are one second, the range of the first final, so
    // that final is not sent before its audio has arrived. Text messages are read but not counted,
    // and any other kind ends the script.
    while (bytes < 32000) {
      auto m = c.read();
      if (m.kind != Message::Kind::binary && m.kind != Message::Kind::text) return;
      if (m.kind == Message::Kind::binary) bytes += m.data.size();
    }
    c.send_text(R"({"start_time_sec":0.0,"end_time_sec":1.0,"text":"We agreed","is_final":true})");
    // The client sends this text once its audio has ended, so the second final leaves the server
    // only after the stop has begun.
    c.read_until_text("close");
    c.send_text(R"({"start_time_sec":1.0,"end_time_sec":2.2,"text":"to ship on Friday.","is_final":true})");
    c.close(std::nullopt);
  }});
  h_.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(remote_stt::RemoteServiceConfig{server.url(), ""}));
  auto played = std::make_shared<std::promise<void>>();
  auto done = played->get_future();
  auto& m = make({.settings = [] { return MeetingSettings{.remote = true}; },
                  .mic_io_thread = scripted_mic(*speech_, played),
                  .realtime = remote_mode()});
  // Cleared before the start, so a check for a loaded engine in remote mode would make the start
  // below fail.
  loaded_ = false;  // remote mode needs no local model
  ASSERT_TRUE(m.start_meeting_mic(h_.app(), std::nullopt));
  const auto session = m.current_session_id();
  ASSERT_TRUE(session);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  m.stop_meeting_mic(h_.app());
  EXPECT_EQ(query_rows(db(), "SELECT transcription_text, session_id, substr(title, 1, 16) FROM transcription_history "
                             "ORDER BY id"),
            (Rows{{"We agreed", std::to_string(*session), "Meeting (Mic) - "},
                  {"to ship on Friday.", std::to_string(*session), "Meeting (Mic) - "}}));
  // Each recording is exactly its final's range: 1 s, then 1.2 s of 16-bit samples.
  std::vector<std::uintmax_t> sizes;
  for (const auto& row : query_rows(db(), "SELECT file_name FROM transcription_history ORDER BY id"))
    sizes.push_back(fs::file_size(data_.path() / "recordings" / row[0]));
  // At 16000 samples a second and two bytes each, 1.0 s takes 32000 bytes and 1.2 s takes 38400,
  // each with the same 44 bytes on top.
  EXPECT_EQ(sizes, (std::vector<std::uintmax_t>{44 + 32000, 44 + 38400}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions WHERE end_timestamp IS NOT NULL"), 1);
  EXPECT_EQ(mic_states(), (std::vector<bool>{true, false}));
  // The engine on the device received nothing, so both rows come from the service.
  EXPECT_EQ(transcribed_.load(), 0u);
  EXPECT_EQ(server.wait_done(0).script_error, "");
}

TEST_F(MeetingManagerTest, RemoteStartFailuresLeaveNoSourceAndNoOpenSession) {
  WsTestServer server({[](Conn& c) { c.reject(401); }});
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::string error_prefix;
  };
  // The order matters: the configuration stays registered in the application, so the case without
  // a service has to run before the one that registers it.
  const std::vector<Case> cases{
      {"no service configured", std::nullopt, "Remote STT WebSocket URL is empty"},
      {"refused handshake", server.url(), "Failed to connect remote STT realtime session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.url)
      h_.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(remote_stt::RemoteServiceConfig{*c.url, ""}));
    auto& m = make({.settings = [] { return MeetingSettings{.remote = true}; },
                    .mic_io_thread = scripted_mic({}),
                    .realtime = remote_mode()});
    // The scripted microphone itself starts without trouble, so the failure comes from the remote
    // half, and the source that had already started has to be taken down again.
    auto r = m.start_meeting_mic(h_.app(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    EXPECT_FALSE(m.is_mic_active());
    EXPECT_FALSE(m.current_session_id());
    EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_sessions"), 0);
  }
}

// The manager as the application makes it: no settings of the test's, so
// each start reads the settings store. The stored backend (remote_ws by
// default) counts only where the build offers the service; elsewhere the
// meeting runs on the device. Each case has an application of its own, since
// the service's configuration is registered once per application.
TEST_F(MeetingManagerTest, StartsReadTheStoredSettingsAndUseTheDeviceWithoutAService) {
  WsTestServer server({[](Conn& c) { c.reject(401); }});
  const remote_stt::RemoteServiceConfig no_host{"", ""};
  const remote_stt::RemoteServiceConfig offered{server.url(), ""};
  struct Case {
    std::string name;
    std::optional<remote_stt::RemoteServiceConfig> service;
    std::optional<settings::SttBackend> stored;  // none: as a fresh store has it
    std::string remote_error;                    // empty: runs on the device
  };
  // The server refuses each handshake, so the connection error is the sign that remote mode was
  // chosen. It is expected only where a service is offered and the stored backend is remote_ws;
  // the other four cases have to run on the device.
  const std::vector<Case> cases{
      {"no service, default settings", std::nullopt, std::nullopt, ""},
      {"service without a host, default settings", no_host, std::nullopt, ""},
      {"no service, local stored", std::nullopt, settings::SttBackend::local, ""},
      {"service offered, local stored", offered, settings::SttBackend::local, ""},
      {"service offered, default settings", offered, std::nullopt, "Failed to connect remote STT realtime session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that a backend stored by one case does not reach the next.
    settings::test_support::ScopedSettingsStore store;
    settings::update_settings([&](settings::AppSettings& s) {
      if (c.stored) s.stt_backend = *c.stored;
      s.selected_microphone = "Desk Mic";
    });
    if (!c.stored) {
      // Confirms what the cases without a stored backend rest on; with another default they would
      // no longer test the fallback to the device.
      ASSERT_EQ(settings::get_settings().stt_backend, settings::SttBackend::remote_ws);
    }
    core::TempDir data;
    desktop::test_support::HeadlessApp app;
    auto history = history::HistoryManager::create(
        data.path(), {.app = app.app(), .retention_settings = [] { return history::RetentionSettings{}; }});
    ASSERT_TRUE(history) << history.error().message();
    app.app().manage(std::make_shared<history::HistoryManager>(std::move(*history)));
    if (c.service) app.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(*c.service));

    // engine() counts into the fixture's total, which would otherwise still hold the samples of
    // the case before.
    transcribed_ = 0;
    auto played = std::make_shared<std::promise<void>>();
    auto done = played->get_future();
    // Written on the input thread before it reports its start and read after the start has
    // returned, so the two do not overlap. It is shared because the thread's body keeps a copy of
    // the pointer.
    auto device = std::make_shared<std::optional<std::string>>();
    // Built directly, since make() would put default settings in place of the empty callback and
    // the store would not be read. It is declared after the application and the folder, so it is
    // destroyed before them and its threads end first.
    MeetingManagerImpl m(app.app(),
                         {.engine = engine(),
                          .vad_model = []() -> std::expected<fs::path, std::string> { return kVadModel; },
                          .mic_io_thread =
                              [device, mic = scripted_mic(*speech_, played)](auto tx, auto stop, auto started,
                                                                             std::optional<std::string> name) {
                                *device = name;
                                mic(std::move(tx), std::move(stop), std::move(started), std::move(name));
                              },
                          .realtime = remote_mode()});
    auto r = m.start_meeting_mic(app.app(), std::nullopt);
    // Checked for the refused case too: the microphone thread runs with the stored device name
    // before the start fails at the service.
    EXPECT_EQ(*device, std::optional<std::string>("Desk Mic"));
    if (!c.remote_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.remote_error)) << r.error();
      // No source runs after the failed start, so there is nothing to wait for or to stop.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    m.stop_meeting_mic(app.app());
    EXPECT_GT(transcribed_.load(), 0u) << "the engine on the device heard nothing";
  }
}

}  // namespace
}  // namespace vellacor::managers::meeting
