// The tray and the login item in the setup step: built, shown or hidden by
// the settings and the --no-tray flag, kept in step with the meeting state and
// the main window's theme; the login item follows `autostart_enabled`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "cli/cli.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "desktop/testing.hpp"
#include "lib/main_window.hpp"
#include "lib/setup.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "tray/tray.hpp"
#include "updater/offered.hpp"

using namespace vellacor;
using namespace std::chrono_literals;
using desktop::test_support::HeadlessApp;
namespace fs = std::filesystem;

namespace {

// Points XDG_DATA_HOME at a fresh directory for as long as the object lives. The variable belongs
// to the whole process, so it has to be set before any code reads it and put back afterwards.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vellacor-setup-tray-XXXXXX";
    // mkdtemp replaces the X's inside its argument, which is why tmpl is a writable array and not
    // a pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    // Copied into a string, since the setenv call that follows may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  ~TempHome() {
    // An empty old_ means the variable was not set at all, so it is removed again and not left
    // behind as an empty value.
    if (old_)
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }
  const fs::path& path() const { return dir_; }
  fs::path data() const { return dir_ / "data" / "com.vellacor.app"; }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

struct Started {
  std::unique_ptr<HeadlessApp> app;
  std::optional<std::string> error;
};

// Runs lib::setup_app inside a headless app and hands back both the app and the outcome; error is
// empty when setup succeeded. `before` runs in the setup callback ahead of setup_app, the place to
// prepare the backend.
Started start(lib::SetupFlags flags, std::shared_ptr<desktop::Autostart> login_item,
              std::function<void(desktop::HeadlessBackend&)> before = {}) {
  Started s;
  // Shared between this function and the setup callback, which captures its own copies by value
  // because the builder only stores it here and calls it later.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  s.app = std::make_unique<HeadlessApp>([&, done](desktop::AppBuilder& b) {
    b.manage(std::make_shared<cli::CliArgs>(cli::CliArgs{.no_tray = flags.no_tray}));
    // A null login_item registers no service, which is how a test gets an app without one.
    if (login_item) b.manage(login_item);
    b.setup([flags, done, before](desktop::App& app) -> desktop::Result {
      if (before) before(static_cast<desktop::HeadlessBackend&>(app.backend()));
      auto r = lib::setup_app(app, flags);
      done->set_value(r ? std::nullopt : std::optional<std::string>(r.error()));
      return r;
    });
    b.on_window_event([](desktop::Window& w, const desktop::WindowEvent& e) { lib::handle_window_event(w, e); });
  });
  // Waits for the setup callback to deliver its result, so the tests look at the app only after
  // setup_app has returned. There is no timeout: a callback that never ran would hang here.
  s.error = done->get_future().get();
  return s;
}

std::size_t count_prefix(const std::vector<std::string>& requests, std::string_view prefix) {
  return static_cast<std::size_t>(std::ranges::count_if(requests, [&](auto& r) { return r.starts_with(prefix); }));
}

class SetupTrayTest : public ::testing::Test {
 protected:
  std::shared_ptr<desktop::Autostart> login_item() const {
    return std::make_shared<desktop::Autostart>("vellacor", "Vellacor", "/opt/vellacor/vellacor",
                                                home_.path() / "autostart");
  }
  // Declared before store_, so the data directory is redirected before the settings store is built
  // and restored only after the store is gone.
  TempHome home_;
  settings::test_support::ScopedSettingsStore store_;
};

}  // namespace

TEST_F(SetupTrayTest, BuildsTheTrayWithItsMenuAndTheThemesImage) {
  auto s = start({}, login_item());
  ASSERT_FALSE(s.error) << *s.error;
  auto tray = s.app->backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->visible);
  EXPECT_EQ(tray->config.id, "vellacor");
  // The headless main window reads light: the dark glyph, written for the host.
  EXPECT_EQ(tray->config.icon, home_.data() / "tray" / "tray_idle_dark.png");
  EXPECT_TRUE(fs::exists(tray->config.icon));
  // "Check for Updates..." only in a build that names an update host.
  const bool updates = updater::update_service_offered(s.app->app());
  ASSERT_EQ(tray->menu.size(), updates ? 10u : 9u);
  EXPECT_EQ(std::ranges::count_if(tray->menu, [](const auto& item) { return item.id == "check_updates"; }), updates ? 1 : 0);
  EXPECT_EQ(tray->menu.front().label, "Vellacor v0.1.1");
  EXPECT_TRUE(tray::lookup_tray_icon_state(s.app->app()));

  // The tray is built after the managers it shows and before the panels.
  auto reqs = s.app->backend().requests();
  // Gives the index of the first request with the prefix, or reqs.size() when there is none;
  // comparing two indexes compares the order of the calls.
  auto at = [&](std::string_view prefix) {
    return std::ranges::find_if(reqs, [&](auto& r) { return r.starts_with(prefix); }) - reqs.begin();
  };
  EXPECT_LT(at("create_window main"), at("create_tray"));
  EXPECT_LT(at("create_tray"), at("create_window recording_overlay"));
}

TEST_F(SetupTrayTest, VisibilityFollowsTheSettingAndTheFlag) {
  struct Case {
    bool show_tray_icon, no_tray, visible;
  };
  // All four combinations: the icon shows only with the setting on and the flag off.
  for (auto c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}, Case{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "show_tray_icon=" << c.show_tray_icon << " no_tray=" << c.no_tray);
    // Written before start, because the setting has to be in place when setup runs.
    settings::update_settings([&](settings::AppSettings& st) { st.show_tray_icon = c.show_tray_icon; });
    log::Capture logs;
    auto s = start({.no_tray = c.no_tray}, login_item());
    ASSERT_FALSE(s.error) << *s.error;
    auto tray = s.app->backend().tray();
    ASSERT_TRUE(tray) << "the icon exists even when hidden";
    EXPECT_EQ(tray->visible, c.visible);
    // The log line has to appear in the hidden cases and be absent in the visible one.
    EXPECT_EQ(logs.contains(log::Level::info, "Tray visibility set to: false"), !c.visible);
  }
}

TEST_F(SetupTrayTest, MeetingEventsAndThemeChangesReachTheTray) {
  auto s = start({}, login_item());
  ASSERT_FALSE(s.error) << *s.error;
  auto& be = s.app->backend();
  // Setup may already have set the menu, so the count at this point is the baseline for the event.
  auto builds = count_prefix(be.requests(), "set_tray_menu");

  s.app->app().emit("meeting-state-changed", {{"micActive", false}, {"systemAudioActive", false}});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The rebuild need not be finished when emit returns, so the count is polled every 2 ms for at
  // most 5 s. A timeout also just leaves the loop; the check after it is what fails.
  while (count_prefix(be.requests(), "set_tray_menu") == builds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(count_prefix(be.requests(), "set_tray_menu"), builds + 1);

  // Goes through the handler that start registered, so it covers handle_window_event too. A dark
  // theme takes tray_idle.png, a light one tray_idle_dark.png.
  be.inject_window_event("main", {.kind = desktop::WindowEventKind::theme_changed, .theme = desktop::Theme::dark});
  // An empty task used as a barrier: work the event queued on the main thread runs before it, so
  // the icon can then be read.
  s.app->app().run_on_main_sync([] {});
  EXPECT_EQ(be.tray()->config.icon, home_.data() / "tray" / "tray_idle.png");
}

TEST_F(SetupTrayTest, LoginItemFollowsTheSetting) {
  // Both starts share this one item, so the second finds the entry the first one enabled.
  auto item = login_item();
  settings::update_settings([](settings::AppSettings& st) { st.autostart_enabled = true; });
  {
    auto s = start({}, item);
    ASSERT_FALSE(s.error) << *s.error;
    EXPECT_TRUE(item->is_enabled());
  }
  settings::update_settings([](settings::AppSettings& st) { st.autostart_enabled = false; });
  {
    auto s = start({}, item);
    ASSERT_FALSE(s.error) << *s.error;
    EXPECT_FALSE(item->is_enabled()) << "a stale entry is removed";
  }
  // A login item that cannot be written leaves start-up alone.
  std::ofstream(home_.path() / "blocked") << "x";
  settings::update_settings([](settings::AppSettings& st) { st.autostart_enabled = true; });
  // `blocked` is a plain file, so no directory can be created beneath it and writing the entry
  // fails whatever the user's rights.
  auto blocked = std::make_shared<desktop::Autostart>("vellacor", "Vellacor", "/opt/vellacor/vellacor",
                                                      home_.path() / "blocked" / "autostart");
  auto s = start({}, blocked);
  EXPECT_FALSE(s.error);
}

TEST_F(SetupTrayTest, MissingTrayOrLoginServiceEndsStartUp) {
  {
    // The failure is armed before setup_app runs and so hits its create_tray call; the expected
    // text is the backend's message behind setup's own prefix.
    auto s = start({}, login_item(), [](desktop::HeadlessBackend& be) { be.fail_next("create_tray", "no tray host"); });
    ASSERT_TRUE(s.error);
    EXPECT_EQ(*s.error, "Failed to create tray icon: no tray host");
  }
  {
    auto s = start({}, nullptr);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(*s.error, "The login item service is not registered");
  }
}
