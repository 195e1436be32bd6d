// Dictation end to end with the real executable: the X display of the test
// services, the null sink's monitor as the microphone, a tiny Whisper model
// that always hears the same sentence. SIGUSR2 starts, speech plays into the
// sink, SIGUSR2 stops; the text must arrive in the window that has the focus.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "clipboard/testing/key_recorder.hpp"
#include "clipboard/testing/terminal_window.hpp"
#include "kestu_keys/testing/typist.hpp"
#include "dictation_session.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

// Last: Xlib's macros would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace vellacor::e2e {
namespace {

using namespace std::chrono_literals;
using clipboard::test_support::KeyRecorder;
using remote_stt::test_support::Conn;
using remote_stt::test_support::WsTestServer;

constexpr std::string_view kModelText = "The tiny model wrote this.";

class DictationE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_dir_ = new TempDir();
    speech_ = new fs::path(make_padded_speech(speech_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete speech_dir_;
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the X display of the test services";
    ASSERT_NE(std::getenv("VELLACOR_TEST_SINK"), nullptr) << "needs the sound server of the test services";
    ASSERT_FALSE(speech_->empty()) << "espeak-ng or sox failed";
    ASSERT_EQ(target_.error(), "");
  }

  void dictate(const std::vector<std::string>& env = {}, int signal = SIGUSR2) {
    ASSERT_TRUE(session_.start(env)) << read_file(session_.box().stderr_path());
    ASSERT_TRUE(session_.start_and_speak(signal)) << session_.log();
    session_.stop_dictation(signal);
  }

  void expect_delivered(std::string_view text) {
    EXPECT_TRUE(target_.wait_until([&] { return !target_.pastes().empty(); }, 60s)) << session_.log();
    auto pastes = target_.pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].chord, "ctrl+v");
    EXPECT_EQ(pastes[0].text, text);
    // The paste reports once its keys are up and the clipboard is back; the
    // application is not stopped before.
    EXPECT_TRUE(session_.wait_count("Text pasted successfully", 1)) << session_.log();
  }

  void expect_history(std::string_view text) {
    std::vector<HistoryRow> rows;
    for (int i = 0; i < 500 && rows.empty(); ++i) {
      rows = session_.history();
      if (rows.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, text);
    EXPECT_TRUE(fs::exists(session_.box().data_dir() / "recordings" / rows[0].file_name)) << rows[0].file_name;
  }

  // Each needle appears in the log after the one before it.
  void expect_in_order(const std::vector<std::string>& needles) const {
    const auto log = session_.log();
    std::size_t at = 0;
    for (const auto& n : needles) {
      auto found = log.find(n, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << log;
      at = found + n.size();
    }
  }

  void expect_clean_exit() {
    auto run = session_.stop();
    EXPECT_EQ(run.status, 0) << run.err;
  }

  static inline TempDir* speech_dir_ = nullptr;
  static inline fs::path* speech_ = nullptr;
  KeyRecorder target_;
  DictationSession session_{fs::path(VELLACOR_FIXTURES_DIR) / "e2e_tiny.bin", *speech_};
};

TEST_F(DictationE2E, LocalModelTextArrivesInTheFocusedWindow) {
  session_.write_settings();
  dictate();
  expect_delivered(kModelText);
  expect_history(kModelText);
  expect_in_order({"TranscribeAction::start called for binding: transcribe", "Recording started in ",
                   "TranscribeAction::stop called for binding: transcribe",
                   "Recording stopped and samples retrieved in ", "Transcription completed in ",
                   "Text pasted successfully"});
  expect_clean_exit();
}

// A newcomer's first start in a build without a remote service: no settings
// file, a model file placed by hand. The default backend names the service,
// yet speech goes to the device straight away, with no failed connection.
TEST_F(DictationE2E, FirstStartWithAPlacedModelDictatesOnTheDevice) {
  ASSERT_FALSE(fs::exists(session_.box().data_dir() / "settings_store.json"));
  // Empty: the build's own setting, which is no service.
  dictate({"VELLACOR_REMOTE_SERVICE_HOST="});
  expect_delivered(kModelText);
  expect_history(kModelText);
  expect_in_order({"Auto-selecting model: tiny-e2e", "TranscribeAction::start called for binding: transcribe",
                   "Recording started in ", "Transcription completed in ", "Text pasted successfully"});
  const auto log = session_.log();
  for (std::string_view needle : {"remote STT", "Remote STT", "Falling back to local model", "websocket"})
    EXPECT_EQ(DictationSession::count(log, needle), 0u) << needle << "\n" << log;
  expect_clean_exit();
}

// A data directory that cannot be written (its settings and model in it, no
// history yet) and a state directory that cannot hold the log: the
// application starts all the same, dictates and pastes, and says on standard
// error what it cannot keep and why.
TEST_F(DictationE2E, ReadOnlyDataAndStateDirectoriesStillDictate) {
  if (!Sandbox::can_make_read_only()) GTEST_SKIP() << "this machine lets no test make a read-only mount";
  session_.write_settings();
  const fs::path data = session_.box().data_dir();
  const fs::path state = session_.box().log_file().parent_path().parent_path().parent_path();
  fs::create_directories(state);
  session_.box().make_read_only({data, state});
  dictate();
  expect_delivered(kModelText);
  const auto log = session_.log();
  for (const std::string& needle :
       {"The log file is not available, logging to standard error instead: Failed to create log directory " +
            (state / "com.vellacor.app" / "logs").string() + ": Read-only file system",
        "The recordings folder " + (data / "recordings").string() +
            " cannot be created: Read-only file system; starting without history until it can be created",
        std::string("Setup finished")})
    EXPECT_NE(log.find(needle), std::string::npos) << needle << "\n" << log;
  expect_clean_exit();
  for (const auto& left : {data / "recordings", data / "history.db", state / "com.vellacor.app"})
    EXPECT_FALSE(fs::exists(left)) << left;
}

const std::string kStarted =
    R"({"session_id":"e2e","mode":"manual","language":"en","sample_rate":16000,"format":"pcm_s16le",)"
    R"("type":"session_started"})";

TEST_F(DictationE2E, RemoteServiceTextArrivesInTheFocusedWindow) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(kStarted);
    c.read_until_text("transcribe");
    c.send_text(R"({"text":"Words from the service.","is_final":true})");
    c.drain();
  }});
  session_.write_settings([](settings::AppSettings& s) { s.stt_backend = settings::SttBackend::remote_ws; });
  dictate({fmt::format("VELLACOR_REMOTE_SERVICE_HOST=127.0.0.1:{}", server.port())});
  expect_delivered("Words from the service.");
  expect_history("Words from the service.");
  auto rec = server.wait_done(0);
  EXPECT_EQ(rec.script_error, "");
  std::size_t audio = 0;
  for (const auto& m : rec.received)
    if (m.kind == remote_stt::test_support::Message::Kind::binary) ++audio;
  EXPECT_GT(audio, 0u) << "the speech reached the service";
  EXPECT_EQ(DictationSession::count(session_.log(), "Falling back to local model."), 0u);
  expect_clean_exit();
}

TEST_F(DictationE2E, RemoteServiceDownFallsBackToTheLocalModel) {
  std::uint16_t port;
  {
    WsTestServer gone({});
    port = gone.port();
  }
  session_.write_settings([](settings::AppSettings& s) { s.stt_backend = settings::SttBackend::remote_ws; });
  dictate({fmt::format("VELLACOR_REMOTE_SERVICE_HOST=127.0.0.1:{}", port)});
  expect_delivered(kModelText);
  expect_history(kModelText);
  expect_in_order({"Failed to start remote STT session for 'transcribe': ", ". Falling back to local model.",
                   "Remote STT failed for 'transcribe': Remote STT session was not started. Falling back to local "
                   "model."});
  expect_clean_exit();
}

// What a shell command prints, trimmed; empty when it failed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Whether a viewable window titled `title` anywhere on the display shows more
// than one colour: a panel's transparent page draws nothing until told to.
bool window_drawn(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  bool drawn = false;
  if (XFetchName(d, w, &name) && name && title == name) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
      if (XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
        const unsigned long first = XGetPixel(img, 0, 0);
        int differing = 0;
        for (int y = 0; y < a.height; y += 2)
          for (int x = 0; x < a.width; x += 2)
            if (XGetPixel(img, x, y) != first) ++differing;
        drawn = differing >= 20;
        XDestroyImage(img);
      }
    }
  }
  if (name) XFree(name);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!drawn && XQueryTree(d, w, &root, &parent, &children, &n))
    for (unsigned int i = 0; i < n && !drawn; ++i) drawn = window_drawn(d, children[i], title);
  if (children) XFree(children);
  return drawn;
}

// A dictation started the moment set-up ends, before the main window has
// drawn and so before the panels' pages were asked for: the overlay's page
// loads then and still hears that it is to show the recording.
TEST_F(DictationE2E, DictationRightAfterSetUpShowsTheOverlaysRecordingView) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go while walked
  session_.write_settings();
  ASSERT_TRUE(session_.start()) << read_file(session_.box().stderr_path());
  ::kill(session_.pid(), SIGUSR2);
  ASSERT_TRUE(session_.wait_count("Recording started in ", 1)) << session_.log();
  EXPECT_TRUE(eventually([&] { return window_drawn(d, DefaultRootWindow(d), "Recording"); }))
      << "the overlay shows its recording view";
  XCloseDisplay(d);
  ::kill(session_.pid(), SIGUSR2);
  EXPECT_TRUE(session_.wait_count("Transcription completed in ", 1)) << session_.log();
  expect_clean_exit();
}

// Another program holds the history database when the dictation is saved:
// the text is pasted all the same, the dictation waits beside the database
// with its recording, the overlay says so, and once the lock is gone the
// dictation is in the history without anything else happening.
TEST_F(DictationE2E, DictationMadeWhileTheHistoryIsLockedIsInTheHistoryOnceTheLockIsGone) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  session_.write_settings();
  ASSERT_TRUE(session_.start()) << read_file(session_.box().stderr_path());
  const fs::path data = session_.box().data_dir();
  auto holder = sqlite::Connection::open(data / "history.db");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE; CREATE TABLE held (x);"));

  ASSERT_TRUE(session_.start_and_speak()) << session_.log();
  session_.stop_dictation();
  expect_delivered(kModelText);
  ASSERT_TRUE(session_.wait_count("to the history (", 1)) << session_.log();
  EXPECT_TRUE(session_.log().find("kept it in " + (data / "history-pending").string()) != std::string::npos)
      << session_.log();
  std::vector<fs::path> waiting;
  for (const auto& e : fs::directory_iterator(data / "history-pending")) waiting.push_back(e.path());
  ASSERT_EQ(waiting.size(), 1u);
  const std::string recording = waiting[0].filename().string().substr(0, waiting[0].filename().string().size() - 5);
  EXPECT_TRUE(fs::exists(data / "recordings" / recording)) << recording;
  EXPECT_TRUE(eventually([&] { return window_drawn(d, DefaultRootWindow(d), "Recording"); }))
      << "the overlay tells that the dictation waits";
  XCloseDisplay(d);

  ASSERT_TRUE(holder->execute("ROLLBACK"));
  EXPECT_TRUE(eventually([&] { return !session_.history().empty(); }, 30s)) << session_.log();
  const auto rows = session_.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, kModelText);
  EXPECT_EQ(rows[0].file_name, recording);
  EXPECT_TRUE(fs::is_empty(data / "history-pending"));
  expect_clean_exit();
}

// Whether a window titled `title` is on the screen (mapped, not minimised).
bool window_shown(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  bool shown = false;
  if (XFetchName(d, w, &name) && name && title == name) {
    XWindowAttributes a;
    shown = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  if (name) XFree(name);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!shown && XQueryTree(d, w, &root, &parent, &children, &n))
    for (unsigned int i = 0; i < n && !shown; ++i) shown = window_shown(d, children[i], title);
  if (children) XFree(children);
  return shown;
}

// A newcomer's dictation with the default settings into a real xterm: the
// text reaches the program inside, and when the main window comes back after
// the copy overlay the keyboard stays with the xterm.
TEST_F(DictationE2E, DefaultSettingsDictateIntoARealTerminalThatKeepsTheFocus) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go while walked
  const auto defaults = settings::default_app_settings();
  session_.write_settings([&](settings::AppSettings& s) {
    s.start_hidden = defaults.start_hidden;
    s.paste_method = defaults.paste_method;
    s.keyboard_implementation = defaults.keyboard_implementation;
  });
  ASSERT_TRUE(session_.start()) << read_file(session_.box().stderr_path());
  ASSERT_TRUE(eventually([&] { return window_shown(d, DefaultRootWindow(d), "Vellacor"); })) << "no main window";

  clipboard::test_support::TerminalWindow xterm("xterm");
  ASSERT_TRUE(xterm.wait_ready()) << "the xterm never took the focus";
  ASSERT_TRUE(session_.start_and_speak()) << session_.log();
  // The recording took the main window off the screen.
  EXPECT_TRUE(eventually([&] { return !window_shown(d, DefaultRootWindow(d), "Vellacor"); }, 5s));
  session_.stop_dictation();
  const std::string typed = std::string(kModelText) + (defaults.append_trailing_space ? " " : "");
  EXPECT_TRUE(xterm.wait_received(typed, 60s)) << "the xterm got: " << xterm.received() << "\n" << session_.log();
  EXPECT_TRUE(session_.wait_count("Text pasted successfully", 1)) << session_.log();

  // The copy overlay goes after its 3 s and the main window comes back.
  ASSERT_TRUE(eventually([&] { return window_shown(d, DefaultRootWindow(d), "Vellacor"); }, 20s))
      << "the main window did not come back";
  std::this_thread::sleep_for(500ms);  // what the window manager does with the window, it has done
  EXPECT_TRUE(xterm.active()) << "the main window took the focus";
  // What the user types next goes to the xterm.
  ASSERT_EQ(std::system("xdotool key --clearmodifiers k"), 0);
  EXPECT_TRUE(xterm.wait_received(typed + "k")) << "the xterm got: " << xterm.received();
  XCloseDisplay(d);
  expect_clean_exit();
}

TEST_F(DictationE2E, CancelFromASecondLaunchReturnsToIdleAndLiftsTheMute) {
  const std::string sink = std::getenv("VELLACOR_TEST_SINK");
  const auto sink_muted = [&] { return output_of("pactl get-sink-mute '" + sink + "'") == "Mute: yes"; };
  const auto overlay_showing = [] {
    return !output_of("xdotool search --onlyvisible --name '^Recording$' 2>/dev/null").empty();
  };
  ASSERT_EQ(output_of("pactl set-default-sink '" + sink + "' && pactl set-sink-mute '" + sink + "' 0 && echo ok"),
            "ok");
  session_.write_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
  ASSERT_TRUE(session_.start()) << read_file(session_.box().stderr_path());

  ::kill(session_.pid(), SIGUSR2);
  ASSERT_TRUE(session_.wait_count("Recording started in ", 1)) << session_.log();
  EXPECT_TRUE(eventually(overlay_showing)) << "the recording overlay is on screen";
  EXPECT_TRUE(eventually(sink_muted)) << "the output is muted while recording";

  auto second = session_.box().run({"--cancel"});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(session_.wait_count("Operation cancellation request processed", 1)) << session_.log();
  EXPECT_TRUE(eventually([&] { return !sink_muted(); })) << "the cancel lifts the mute";
  EXPECT_TRUE(eventually([&] { return !overlay_showing(); }));
  EXPECT_TRUE(session_.history().empty());

  // Back to idle: the next signal starts a new recording.
  ::kill(session_.pid(), SIGUSR2);
  EXPECT_TRUE(session_.wait_count("Recording started in ", 2)) << session_.log();
  expect_clean_exit();
  EXPECT_FALSE(sink_muted()) << "an orderly exit leaves the output as it found it";
}

// Set-up waits here for the history database, which another program holds:
// dictation signals sent in the meantime neither end the application nor
// get lost; the toggle starts its recording once set-up is done.
TEST_F(DictationE2E, SignalsDuringSetUpAreHeldUntilItIsReady) {
  session_.write_settings();
  fs::create_directories(session_.box().data_dir());
  auto holder = sqlite::Connection::open(session_.box().data_dir() / "history.db");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE; CREATE TABLE held (x);"));

  ASSERT_TRUE(session_.launch());
  ASSERT_TRUE(session_.box().wait_logged(session_.pid(), "Initializing database at")) << session_.log();
  ::kill(session_.pid(), SIGUSR1);
  ::kill(session_.pid(), SIGUSR2);
  std::this_thread::sleep_for(1500ms);
  int status = 0;
  ASSERT_EQ(::waitpid(session_.pid(), &status, WNOHANG), 0) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(holder->execute("ROLLBACK"));

  ASSERT_TRUE(session_.wait_count("Setup finished", 1)) << session_.log();
  // Held signals are handed on in signal order: SIGUSR1's toggle starts a
  // recording, SIGUSR2's comes while it runs.
  EXPECT_TRUE(session_.wait_count("Recording started in ", 1)) << session_.log();
  expect_clean_exit();
}

// A dictation still recording when the application is told to end cannot be
// finished: the exit says that its audio is dropped.
TEST_F(DictationE2E, RecordingDroppedAtTerminationIsLogged) {
  session_.write_settings();
  ASSERT_TRUE(session_.start()) << read_file(session_.box().stderr_path());
  ::kill(session_.pid(), SIGUSR2);
  ASSERT_TRUE(session_.wait_count("Recording started in ", 1)) << session_.log();
  expect_clean_exit();
  expect_in_order({"Received signal 15", "A dictation was still recording at exit; its audio is discarded"});
  EXPECT_TRUE(session_.history().empty());
}

TEST_F(DictationE2E, PostProcessingBindingPastesTheLanguageModelsRewrite) {
  network::test_support::LoopbackHttpServer provider([](const network::test_support::CapturedRequest&) {
    nlohmann::json reply = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", R"({"transcription":"Rewritten by the model."})"}}}}}}};
    return network::test_support::ScriptedReply::json(200, reply.dump());
  });
  session_.write_settings([&](settings::AppSettings& s) {
    s.post_process_providers.push_back({"e2e", "Loopback", provider.url() + "/v1", true, std::nullopt, true});
    s.post_process_provider_id = "e2e";
    s.post_process_models["e2e"] = "tiny-llm";
    s.post_process_prompts.push_back({"tidy", "Tidy", "Tidy this up: ${output}"});
    s.post_process_selected_prompt_id = "tidy";
  });
  dictate({}, SIGUSR1);
  expect_delivered("Rewritten by the model.");
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "tiny-llm");
  EXPECT_NE(requests[0].body.find(kModelText), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("Tidy this up:"), std::string::npos) << requests[0].body;
  expect_history(kModelText);
  auto db = sqlite::Connection::open(session_.box().data_dir() / "history.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT post_processed_text, post_process_prompt FROM transcription_history");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "Rewritten by the model.");
  EXPECT_EQ(st->column_text(1), "Tidy this up: ${output}");
  expect_clean_exit();
}

// The framework's shortcut service in the real application: a held
// combination records (push-to-talk), its release stops and pastes. The key
// itself never reaches the focused window.
TEST_F(DictationE2E, FrameworkShortcutHeldWhileSpeakingDictates) {
  session_.write_settings([](settings::AppSettings& s) {
    s.keyboard_implementation = settings::KeyboardImplementation::framework;
    s.push_to_talk = true;
    s.bindings["transcribe"].current_binding = "ctrl+alt+k";
  });
  ASSERT_TRUE(session_.start()) << read_file(session_.box().stderr_path());
  ASSERT_TRUE(session_.wait_count("Shortcuts initialized successfully", 1)) << session_.log();
  EXPECT_EQ(DictationSession::count(session_.log(), "Failed to register shortcut"), 0u) << session_.log();

  kestu_keys::test_support::Typist user;
  for (auto k : {XK_Control_L, XK_Alt_L, XK_k}) user.press(k);
  user.sync();
  ASSERT_TRUE(session_.wait_count("Recording started in ", 1)) << session_.log();
  const char* sink = std::getenv("VELLACOR_TEST_SINK");
  ASSERT_EQ(std::system(fmt::format("paplay --device='{}' '{}'", sink, speech_->string()).c_str()), 0);
  for (auto k : {XK_k, XK_Alt_L, XK_Control_L}) user.release(k);
  user.sync();

  expect_delivered(kModelText);
  expect_history(kModelText);
  expect_in_order({"TranscribeAction::start called for binding: transcribe", "Recording started in ",
                   "TranscribeAction::stop called for binding: transcribe", "Text pasted successfully"});
  EXPECT_EQ(DictationSession::count(session_.log(), "TranscribeAction::start called"), 1u)
      << "a held key starts one recording";
  auto reached = target_.events();
  EXPECT_EQ(std::ranges::count(reached, "+k"), 0) << "the shortcut's key reached the focused window";
  expect_clean_exit();
}

}  // namespace
}  // namespace vellacor::e2e
