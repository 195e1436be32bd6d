#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include "account/account.hpp"

#include <cstdlib>
#include <fstream>
#include <future>

#include "chat_overlay/state.hpp"
#include "cli/cli.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "desktop/testing.hpp"
#include "lib/logging_setup.hpp"
#include "lib/main_window.hpp"
#include "lib/run.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "remote_stt/config.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "utils/network/auth_token.hpp"

using namespace vellacor;
using desktop::ActivationPolicy;
using desktop::test_support::HeadlessApp;

namespace {

// Points the application data directory at a fresh temporary directory.
class DataDir {
 public:
  DataDir() {
    char tmpl[] = "/tmp/vellacor-setup-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  ~DataDir() {
    if (old_)
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

struct Started {
  std::unique_ptr<HeadlessApp> app;
  std::optional<std::string> error;
};

// The login item writes below the test's data directory, never into the
// user's autostart directory.
std::shared_ptr<desktop::Autostart> test_login_item() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return std::make_shared<desktop::Autostart>("vellacor", "Vellacor", "/usr/bin/vellacor",
                                              std::filesystem::path(data ? data : "/nonexistent") / "autostart");
}

Started start(lib::SetupFlags flags, cli::CliArgs args = {}) {
  Started s;
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  s.app = std::make_unique<HeadlessApp>([&, done](desktop::AppBuilder& b) {
    b.manage(std::make_shared<cli::CliArgs>(args));
    b.manage(test_login_item());
    b.setup([flags, done](desktop::App& app) -> desktop::Result {
      auto r = lib::setup_app(app, flags);
      done->set_value(r ? std::nullopt : std::optional<std::string>(r.error()));
      return r;
    });
    b.on_window_event([](desktop::Window& w, const desktop::WindowEvent& e) { lib::handle_window_event(w, e); });
  });
  // A failed setup ends the loop, so wait on the setup itself, not the loop.
  s.error = done->get_future().get();
  return s;
}

}  // namespace

TEST(SetupStep, HiddenStartTable) {
  struct Case {
    bool start_hidden_setting, start_hidden_flag, show_tray_icon, no_tray;
    bool main_visible;
    ActivationPolicy policy;
  };
  const std::vector<Case> cases = {
      {false, false, true, false, true, ActivationPolicy::regular},
      {true, false, true, false, false, ActivationPolicy::accessory},
      // The flag alone hides, but leaves the policy as it was.
      {false, true, true, false, false, ActivationPolicy::regular},
      // No tray icon: never hidden.
      {true, false, false, false, true, ActivationPolicy::regular},
      {true, true, false, false, true, ActivationPolicy::regular},
      // --no-tray: shown; accessory first, then regular again.
      {true, false, true, true, true, ActivationPolicy::regular},
      {false, true, true, true, true, ActivationPolicy::regular},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_hidden_setting << c.start_hidden_flag << c.show_tray_icon << c.no_tray);
    DataDir dir;
    settings::test_support::ScopedSettingsStore store;
    settings::update_settings([&](settings::AppSettings& s) {
      s.start_hidden = c.start_hidden_setting;
      s.show_tray_icon = c.show_tray_icon;
    });
    auto s = start({c.start_hidden_flag, c.no_tray, false}, cli::CliArgs{.no_tray = c.no_tray});
    ASSERT_FALSE(s.error) << *s.error;
    auto main = s.app->backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->visible, c.main_visible);
    EXPECT_EQ(s.app->app().activation_policy(), c.policy);
  }
}

// Names the remote speech service for one test, as a deployment's environment does.
class ServiceHost {
 public:
  explicit ServiceHost(const char* host) { ::setenv("VELLACOR_REMOTE_SERVICE_HOST", host, 1); }
  ~ServiceHost() { ::unsetenv("VELLACOR_REMOTE_SERVICE_HOST"); }
};

TEST(SetupStep, CreatesWindowsPanelsAndStatesInOrder) {
  DataDir dir;
  settings::test_support::ScopedSettingsStore store;
  ServiceHost host("speech.example.org");
  log::Capture logs;
  auto s = start({});
  ASSERT_FALSE(s.error) << *s.error;
  auto app = s.app->app();
  auto& be = s.app->backend();

  auto main = be.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->config.title, "Vellacor");
  EXPECT_EQ(main->size, (desktop::LogicalSize{680, 570}));
  EXPECT_EQ(main->min_size, (desktop::LogicalSize{400, 400}));
  EXPECT_FALSE(main->config.maximizable);

  auto overlay = be.window("recording_overlay");
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->config.panel);
  EXPECT_FALSE(overlay->visible);
  EXPECT_EQ(overlay->size, (desktop::LogicalSize{280, 36}));
  // Bottom of the default 1920x1080 monitor.
  EXPECT_EQ(overlay->position, (desktop::LogicalPosition{820, 1080 - 36 - 15}));

  auto chat = be.window("chat_overlay");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->min_size, (desktop::LogicalSize{320, 320}));
  EXPECT_TRUE(chat->config.panel_accepts_keyboard) << "the chat panel takes the keyboard when opened";
  EXPECT_FALSE(overlay->config.panel_accepts_keyboard);
  EXPECT_EQ(chat->position, (desktop::LogicalPosition{1920 - 380 - 24, 1080 - 520 - 24}));
  EXPECT_TRUE(logs.contains(log::Level::info, "[chat_overlay] created and hidden. tracked_in_manager=true"));

  // Each panel is made with the policy held at Prohibited and set back after.
  auto reqs = be.requests();
  auto at = [&](const std::string& r) { return std::find(reqs.begin(), reqs.end(), r) - reqs.begin(); };
  EXPECT_LT(at("set_activation_policy prohibited"), at("create_window recording_overlay"));
  EXPECT_LT(at("create_window main"), at("create_window recording_overlay"));
  EXPECT_LT(at("create_window recording_overlay"), at("create_window chat_overlay"));

  EXPECT_NE(app.try_state<history::HistoryManager>(), nullptr);
  EXPECT_NE(app.try_state<audio::AudioRecordingManager>(), nullptr);
  EXPECT_NE(app.try_state<model::ModelManager>(), nullptr);
  EXPECT_NE(app.try_state<transcription::TranscriptionManager>(), nullptr);
  EXPECT_NE(app.try_state<network::AuthTokenState>(), nullptr);
  EXPECT_NE(app.try_state<overlay::CopyOverlayState>(), nullptr);
  EXPECT_NE(app.try_state<chat_overlay::ChatOverlayPositionState>(), nullptr);
  EXPECT_NE(app.try_state<chat_overlay::ChatVoiceState>(), nullptr);
  auto remote = app.try_state<remote_stt::RemoteServiceConfig>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->ws_url.rfind("wss://", 0), 0u);
  EXPECT_TRUE(remote->ws_url.ends_with("/api/ws/audio"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "com.vellacor.app" / "history.db"));
}

// The panels exist from set-up on, but their pages wait for the main page's
// first screen, so as not to compete with it; with no main window to draw
// they load right after set-up.
TEST(SetupStep, PanelPagesLoadOnceTheMainPageDrewOrAtOnceWhenHidden) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden start" : "shown start");
    DataDir dir;
    settings::test_support::ScopedSettingsStore store;
    ServiceHost host("speech.example.org");
    auto s = start({hidden, false, false});
    ASSERT_FALSE(s.error) << *s.error;
    auto& be = s.app->backend();
    auto loading = [&](const char* label) { return be.window(label).value().page_loading; };
    auto settle = [&] { s.app->app().run_on_main_sync([] {}); };
    settle();
    EXPECT_TRUE(loading("main"));
    EXPECT_EQ(be.window("main")->visible, !hidden);
    if (!hidden) {
      EXPECT_FALSE(loading("recording_overlay"));
      EXPECT_FALSE(be.window("recording_overlay")->realized);
      EXPECT_FALSE(loading("chat_overlay"));
      // Another window's events start nothing.
      be.inject_window_event("main", desktop::WindowEvent{desktop::WindowEventKind::focused, {}, true});
      be.inject_window_event("recording_overlay", desktop::WindowEvent{desktop::WindowEventKind::page_ready});
      settle();
      EXPECT_FALSE(loading("chat_overlay"));
      be.inject_window_event("main", desktop::WindowEvent{desktop::WindowEventKind::page_ready});
      settle();
    }
    EXPECT_TRUE(loading("recording_overlay"));
    EXPECT_TRUE(loading("chat_overlay"));
    EXPECT_FALSE(be.window("recording_overlay")->visible);
    EXPECT_FALSE(be.window("chat_overlay")->visible);
    // Realized with its page, so the first dictation's showing is quick.
    EXPECT_TRUE(be.window("recording_overlay")->realized);
  }
}

TEST(SetupStep, WithoutARemoteServiceThereIsNoChatPanel) {
  DataDir dir;
  settings::test_support::ScopedSettingsStore store;
  ServiceHost host("");  // the build's own setting, empty by default
  log::Capture logs;
  auto s = start({});
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_TRUE(s.app->backend().window("recording_overlay"));
  EXPECT_FALSE(s.app->backend().window("chat_overlay"));
  EXPECT_TRUE(logs.contains(log::Level::info, "No remote service configured, not creating chat window"));
  auto remote = s.app->app().try_state<remote_stt::RemoteServiceConfig>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->ws_url, "");
  // The main window stays where it is when the (absent) panel is asked for.
  chat_overlay::toggle_chat_overlay_window(s.app->app());
  EXPECT_TRUE(s.app->backend().window("main")->visible);
}

TEST(SetupStep, NoMonitorMeansNoPanelsAndNoError) {
  DataDir dir;
  settings::test_support::ScopedSettingsStore store;
  ServiceHost host("speech.example.org");
  log::Capture logs;
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  HeadlessApp h([&](desktop::AppBuilder& b) {
    b.manage(test_login_item());
    b.setup([done](desktop::App& app) -> desktop::Result {
      static_cast<desktop::HeadlessBackend&>(app.backend()).set_monitors({});
      auto r = lib::setup_app(app, {});
      done->set_value(r ? std::nullopt : std::optional<std::string>(r.error()));
      return r;
    });
  });
  EXPECT_FALSE(done->get_future().get());
  EXPECT_FALSE(h.backend().window("recording_overlay"));
  EXPECT_FALSE(h.backend().window("chat_overlay"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Failed to determine chat overlay position, not creating chat window"));
}

TEST(SetupStep, FailuresEndStartUpWithTheirText) {
  settings::test_support::ScopedSettingsStore store;
  {
    // A file stands where the data directory should be: the first manager that
    // needs it (the model catalogue) ends start-up.
    DataDir dir;
    std::ofstream(dir.path() / "com.vellacor.app") << "not a directory";
    auto s = start({});
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->rfind("Failed to initialize model manager: ", 0), 0u) << *s.error;
  }
  {
    DataDir dir;
    std::unique_ptr<HeadlessApp> h;
    auto error = std::make_shared<std::optional<std::string>>();
    h = std::make_unique<HeadlessApp>([&](desktop::AppBuilder& b) {
      b.setup([error](desktop::App& app) -> desktop::Result {
        static_cast<desktop::HeadlessBackend&>(app.backend()).fail_next("create_window main", "no display");
        auto r = lib::setup_app(app, {});
        if (!r) *error = r.error();
        return r;
      });
    });
    EXPECT_EQ(h->result().error(), "no display");
    EXPECT_EQ(*error, "no display");
  }
}

TEST(SetupStep, DebugFlagSetsTraceWithoutTouchingTheStoredLevel) {
  DataDir dir;
  settings::test_support::ScopedSettingsStore store;
  settings::update_settings([](settings::AppSettings& s) { s.log_level = settings::LogLevel::warn; });
  {
    auto s = start({});
    EXPECT_EQ(lib::file_log_level.load(), 2);
  }
  {
    auto s = start({false, false, true});
    EXPECT_EQ(lib::file_log_level.load(), 5);
  }
  EXPECT_EQ(settings::get_settings().log_level, settings::LogLevel::warn);
}

TEST(MainWindow, CloseHidesAndLeavesTheDockOnlyWithATray) {
  struct Case {
    bool tray_setting, no_tray_flag, tray_host;
    ActivationPolicy after_close;
  };
  const Case cases[] = {
      {true, false, true, ActivationPolicy::accessory},
      {false, false, true, ActivationPolicy::regular},
      // --no-tray: no icon to come back from, so the dock entry stays.
      {true, true, true, ActivationPolicy::regular},
      // No status-notifier host on the desktop: minimised, and its task-bar entry stays.
      {true, false, false, ActivationPolicy::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tray setting " << c.tray_setting << ", --no-tray " << c.no_tray_flag
                                    << ", tray host " << c.tray_host);
    const bool tray = c.tray_setting;
    DataDir dir;
    settings::test_support::ScopedSettingsStore store;
    auto s = start({false, c.no_tray_flag, false}, cli::CliArgs{.no_tray = c.no_tray_flag});
    ASSERT_FALSE(s.error) << *s.error;
    s.app->backend().set_tray_host_present(c.tray_host);
    settings::update_settings([&](settings::AppSettings& st) { st.show_tray_icon = tray; });
    s.app->backend().inject_window_event("main", desktop::WindowEvent{desktop::WindowEventKind::close_requested});
    s.app->app().run_on_main_sync([] {});
    auto main = s.app->backend().window("main");
    ASSERT_TRUE(main) << "closing must not destroy the main window";
    EXPECT_EQ(main->visible, !c.tray_host) << "hidden only where a tray host could bring it back";
    EXPECT_EQ(main->minimized, !c.tray_host);
    EXPECT_FALSE(s.app->app().get_window("main")->is_visible().value_or(true));
    EXPECT_EQ(s.app->app().activation_policy(), c.after_close);
    lib::show_main_window(s.app->app());
    EXPECT_TRUE(s.app->backend().window("main")->visible);
    EXPECT_FALSE(s.app->backend().window("main")->minimized);
    EXPECT_EQ(s.app->app().activation_policy(), ActivationPolicy::regular);
  }
}

TEST(MainWindow, ShowRestoresAMinimizedWindowAndLogsEachFailure) {
  DataDir dir;
  settings::test_support::ScopedSettingsStore store;
  auto s = start({});
  auto& be = s.app->backend();
  be.minimize("main");
  log::Capture logs;
  be.fail_next("focus main", "refused");
  lib::show_main_window(s.app->app());
  auto main = be.window("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(logs.contains(log::Level::error, "Failed to focus webview window: refused"));
}

TEST(MainWindow, MissingWindowLogsTheExistingLabels) {
  HeadlessApp h;
  desktop::WindowConfig c;
  c.label = "recording_overlay";
  ASSERT_TRUE(h.app().create_window(c));
  log::Capture logs;
  lib::show_main_window(h.app());
  EXPECT_EQ(logs.count(log::Level::error, "Main window not found. Webview labels: [\"recording_overlay\"]"), 1u);
}

TEST(RunEvents, OpenedLogsEveryUrlWithoutPasswordsAndShowsOnce) {
  EXPECT_EQ(lib::describe_opened_urls({"vellacor://a/b?x=1", "vellacor://user:secret@host:8/p#f"}),
            "[vellacor://a/b?redacted, vellacor://user@host:8/p#redacted]");
  // Texts that are no valid URL, the sign-in callback with its tokens in the
  // query or the fragment, and other deep links, whose query and fragment
  // may carry anything.
  struct Row {
    std::string url, logged;
  };
  const Row rows[] = {
      {"vellacor://user:hunter2@host/p q", "vellacor://user@host/p q"},
      {"vellacor://user:pa ss@host:8/x", "vellacor://user@host:8/x"},
      {"https://u:p@example.test/^bad?token=x", "https://u@example.test/^bad?token=x"},
      {"https://x@y:PASS@z/p", "https://x@y@z/p"},
      {"vellacor://x@y:PASS@z/p?q=1", "vellacor://x@y@z/p?redacted"},
      {"vellacor://auth/callback?access_token=AAA&refresh_token=BBB", "vellacor://auth/callback?redacted"},
      {"VELLACOR://Auth/callback?access_token=AAA#frag", "VELLACOR://Auth/callback?redacted#redacted"},
      {"vellacor://auth/callback?access_token=A A&refresh_token=B", "vellacor://auth/callback?redacted"},
      {"vellacor://auth/callback#access_token=AAA&refresh_token=BBB", "vellacor://auth/callback#redacted"},
      {"vellacor://auth/callback#a?access_token=AAA", "vellacor://auth/callback#redacted"},
      {"vellacor://other/callback?access_token=kept", "vellacor://other/callback?redacted"},
      {"vellacor:open?file=secret", "vellacor:open?redacted"},
      {"vellacor://open", "vellacor://open"},
      {"not a url at all", "not a url at all"},
      // What a URL parser drops does not hide the application's scheme, and
      // a text that is no URL keeps neither query nor fragment either.
      {"vella\tcor://auth/callback?access_token=AAA", "vellacor://auth/callback?redacted"},
      {" \r\nvellacor://auth/callback#access_token=AAA\n", "vellacor://auth/callback#redacted"},
      {"\u00a0vellacor://auth/callback?access_token=AAA", "\u00a0vellacor://auth/callback?redacted"},
      {"no url?access_token=AAA#x", "no url?redacted#redacted"},
  };
  for (const auto& row : rows) EXPECT_EQ(lib::describe_opened_urls({row.url}), "[" + row.logged + "]") << row.url;
  HeadlessApp h;
  desktop::WindowConfig c;
  c.label = "main";
  c.visible = false;
  ASSERT_TRUE(h.app().create_window(c));
  log::Capture logs;
  auto app = h.app();
  app.run_on_main_sync([&] {
    lib::handle_run_event(app, desktop::RunEvent{desktop::RunEventKind::opened, {"vellacor://a", "vellacor://b"}});
  });
  EXPECT_TRUE(logs.contains(log::Level::info, "[deep-link] RunEvent::Opened received: [vellacor://a, vellacor://b]"));
  auto reqs = h.backend().requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "show main"), 1);
}

// Every form of a sign-in link stays with the back end: none reaches the
// pages with its tokens, as the exact callback does not.
TEST(RunEvents, NoFormOfASignInLinkReachesThePages) {
  HeadlessApp h;
  desktop::WindowConfig c;
  c.label = "main";
  c.visible = false;
  ASSERT_TRUE(h.app().create_window(c));
  auto app = h.app();
  const std::vector<std::string> sign_in = {
      "vellacor://auth/callback?access_token=A&refresh_token=B",
      "vellacor://auth/callback/?access_token=A&refresh_token=B",
      "vellacor://auth/Callback?access_token=A&refresh_token=B",
      "vellacor://auth/callback?access_token=A A&refresh_token=B",
      "vellacor://auth/callback#access_token=A&refresh_token=B",
      "VELLACOR://AUTH/callback?access_token=A",
      "vellacor://auth?access_token=A",
      "vellacor://auth./callback?access_token=A",
      "vellacor://x@auth:1/callback?access_token=A",
      "vellacor:auth/callback?access_token=A",
      "vellacor:///auth/callback?access_token=A",
      "vellacor://auth\\callback?access_token=A",
  };
  std::vector<std::string> urls = sign_in;
  urls.push_back("vellacor://open/settings");
  urls.push_back("vellacor://authority/x");
  app.run_on_main_sync([&] { lib::handle_run_event(app, desktop::RunEvent{desktop::RunEventKind::opened, urls}); });
  EXPECT_EQ(app.current_deep_links(), (std::vector<std::string>{"vellacor://open/settings", "vellacor://authority/x"}));
  for (const auto& url : sign_in) EXPECT_TRUE(account::is_sign_in_link(url)) << url;
  for (const char* url : {"vellacor://open/auth", "https://auth/callback", "vellacor://authx/callback", "auth/callback"})
    EXPECT_FALSE(account::is_sign_in_link(url)) << url;
}
