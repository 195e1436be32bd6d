// The tray on the headless desktop backend: the menu per state and language,
// the action of each item, the icon's theme rule and the visibility switch.
#include "tray/tray.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "tray/resources.hpp"
#include "tray/testing.hpp"
#include "updater/offered.hpp"

using namespace vellacor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop::MenuItem;
using desktop::test_support::HeadlessApp;

namespace {

// Flattens each item to one comparable string, such as "settings|Settings...|on|Ctrl+,". A
// separator becomes "---", and the accelerator part is left off when empty.
std::vector<std::string> describe(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    if (item.kind == MenuItem::Kind::separator) {
      out.emplace_back("---");
      continue;
    }
    out.push_back(item.id + "|" + item.label + "|" + (item.enabled ? "on" : "off") +
                  (item.accelerator.empty() ? "" : "|" + item.accelerator));
  }
  return out;
}

// Polls every 2 ms until the condition holds or the time is up. The condition is tested before the
// deadline, so one that already holds succeeds even with a zero timeout.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives each test its own settings store, headless app, icon directory and scripted meeting
// manager. The tray itself is not created here, so tests can first change the setup or check what
// happens without it.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vel-tray-XXXXXX").string();
    // Only the parent directory is created. The "tray" level is left for the code under test,
    // which lets a test prove that nothing was written.
    icon_dir_ = fs::path(::mkdtemp(tmpl.data())) / "tray";
    settings::update_settings([](settings::AppSettings& s) { s.app_language = "en"; });
    // The explicit type argument registers the object under the interface, not under the scripted
    // class.
    app().manage<managers::meeting::MeetingManager>(meeting_);
    // A build that names an update host, unless a test says otherwise.
    app().manage(updates_);
  }
  void TearDown() override {
    // The app is stopped before its icon directory is deleted, so nothing still running loses its
    // files.
    h_.stop();
    fs::remove_all(icon_dir_.parent_path());
  }

  desktop::App app() const { return h_.app(); }
  desktop::HeadlessBackend& backend() const { return h_.backend(); }
  // A failed assertion in this helper only leaves the helper; the calling test goes on.
  void create_tray() {
    auto made = tray::create_tray_icon(app(), {icon_dir_});
    ASSERT_TRUE(made) << made.error();
  }
  void add_main_window() { ASSERT_TRUE(app().create_window({.label = "main", .visible = false})); }
  // How often the main window was brought forward.
  int shown() const {
    auto reqs = backend().requests();
    return static_cast<int>(std::ranges::count(reqs, std::string("show main")));
  }
  // Needs a created tray, because the result of tray() is dereferenced without a check.
  std::vector<std::string> menu() const { return describe(backend().tray()->menu); }
  // Counts requests by prefix, since the text after "set_tray_menu" does not matter here. Tests
  // compare counts taken before and after a step, as create_tray() already adds one.
  std::size_t menu_builds() const {
    std::size_t n = 0;
    for (auto& r : backend().requests())
      if (r.starts_with("set_tray_menu")) ++n;
    return n;
  }
  std::vector<desktop::HeadlessBackend::PageEvent> events(std::string_view name) const {
    std::vector<desktop::HeadlessBackend::PageEvent> out;
    for (auto& e : backend().page_events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  // Declared before the app and so destroyed after it: members are torn down in reverse order.
  settings::test_support::ScopedSettingsStore settings_;
  HeadlessApp h_;
  fs::path icon_dir_;
  std::shared_ptr<tray::testing::ScriptedMeetingManager> meeting_ =
      std::make_shared<tray::testing::ScriptedMeetingManager>();
  // Kept here as well as in the app, so a test can flip `offered` on the very object that the app
  // looks up.
  std::shared_ptr<updater::UpdateService> updates_ = std::make_shared<updater::UpdateService>(updater::UpdateService{true});
};

}  // namespace

TEST_F(TrayTest, MenuShowsTheTenEntriesInOrder) {
  create_tray();
  EXPECT_EQ(menu(), (std::vector<std::string>{
                        "version|Vellacor v0.1.1|off",
                        "---",
                        "open_app|Open App|on",
                        "settings|Settings...|on|Ctrl+,",
                        "check_updates|Check for Updates...|on",
                        "---",
                        "start_system_audio|Start System Audio|on",
                        "start_mic|Start Mic|on",
                        "---",
                        "quit|Quit|on|Ctrl+Q",
                    }));
}

// A build without an update host offers no update check, whatever the setting.
TEST_F(TrayTest, WithoutAnUpdateServiceTheMenuOffersNoUpdateCheck) {
  // Set before the tray is created, so the first menu is already built without the entry.
  updates_->offered = false;
  add_main_window();
  create_tray();
  EXPECT_EQ(menu(), (std::vector<std::string>{
                        "version|Vellacor v0.1.1|off",
                        "---",
                        "open_app|Open App|on",
                        "settings|Settings...|on|Ctrl+,",
                        "---",
                        "start_system_audio|Start System Audio|on",
                        "start_mic|Start Mic|on",
                        "---",
                        "quit|Quit|on|Ctrl+Q",
                    }));
  // A stale menu's item does nothing either.
  backend().click_menu("check_updates").get();
  // The setting was left untouched, so the service alone stops the click. The window exists, which
  // makes zero "show main" requests a real result.
  EXPECT_EQ(events("check-for-updates").size(), 0u);
  EXPECT_EQ(shown(), 0);
}

TEST_F(TrayTest, MenuFollowsLanguageMeetingStateAndUpdateSetting) {
  create_tray();
  struct Case {
    std::string app_language;
    std::optional<std::string> locale;  // passed to the rebuild
    bool update_checks;
    bool mic, system_audio;
    std::string labels_of;  // the table key whose labels must show
  };
  // The rows cover falling back from a region to its language ("de-AT" to "de"), an exact regional
  // table ("zh-TW"), an underscore form that ends at plain "zh", and a language without a table
  // ("nl") that ends at English.
  const std::vector<Case> cases = {
      {"de", std::nullopt, true, false, false, "de"},
      {"de-AT", std::nullopt, false, true, false, "de"},
      {"pt-BR", std::nullopt, true, false, true, "pt"},
      {"zh_TW", std::nullopt, true, true, true, "zh"},
      {"zh-TW", std::nullopt, true, true, true, "zh-TW"},
      {"nl", std::nullopt, true, false, false, "en"},
      {"de", std::string("ja"), true, false, false, "ja"},  // the new language wins over the stored one
      {"ar", std::nullopt, false, false, false, "ar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_language + (c.locale ? " -> " + *c.locale : ""));
    settings::update_settings([&](settings::AppSettings& s) {
      s.app_language = c.app_language;
      s.update_checks_enabled = c.update_checks;
    });
    // Emits no event, so the explicit rebuild on the next line is what brings the new state into
    // the menu.
    meeting_->set_active(c.mic, c.system_audio);
    tray::update_tray_menu(app(), c.locale);

    // Expected labels come from the label table itself, so rewording a translation does not break
    // this test. at() throws if the key is not in the table.
    const auto& l = tray_i18n::tray_label_table().at(c.labels_of);
    auto on = [](bool b) { return std::string(b ? "on" : "off"); };
    EXPECT_EQ(menu(), (std::vector<std::string>{
                          "version|Vellacor v0.1.1|off",
                          "---",
                          "open_app|" + l.open_app + "|on",
                          "settings|" + l.settings + "|on|Ctrl+,",
                          "check_updates|" + l.check_updates + "|" + on(c.update_checks),
                          "---",
                          c.system_audio ? "stop_system_audio|" + l.stop_system_audio + "|on"
                                         : "start_system_audio|" + l.start_system_audio + "|on",
                          c.mic ? "stop_mic|" + l.stop_mic + "|on" : "start_mic|" + l.start_mic + "|on",
                          "---",
                          "quit|" + l.quit + "|on|Ctrl+Q",
                      }));
  }
}

TEST_F(TrayTest, ClicksRunTheirActions) {
  add_main_window();
  create_tray();
  const std::string no_model = "Model is not loaded. Please download and load a model in Settings first.";
  const std::string no_monitor = "system_audio_start failed (code 3): no monitor source";
  // The defaults describe a click that does nothing, so each row names only what differs from
  // that.
  struct Case {
    std::string id;
    bool update_checks = true;
    bool fail_starts = false;
    int shown = 0;                          // show_main_window calls
    std::vector<std::string> meeting_calls;  // what reached meeting mode
    bool rebuilt = false;
    std::optional<std::string> tray_error;  // "tray-action-error" payload
    bool update_event = false;              // "check-for-updates"
    std::string log_line;                   // expected error record
  };
  // Ids match exactly: "Quit" with a capital, "start_mic " with a trailing space and the empty id
  // all do nothing. "version" is a real entry but has no action.
  const std::vector<Case> cases = {
      {.id = "open_app", .shown = 1},
      {.id = "settings", .shown = 1},
      {.id = "check_updates", .shown = 1, .update_event = true},
      {.id = "check_updates", .update_checks = false},
      {.id = "version"},
      {.id = "Quit"},
      {.id = "start_mic "},
      {.id = ""},
      {.id = "start_mic", .meeting_calls = {"start_mic"}, .rebuilt = true},
      {.id = "stop_mic", .meeting_calls = {"stop_mic"}, .rebuilt = true},
      {.id = "start_system_audio", .meeting_calls = {"start_system_audio"}, .rebuilt = true},
      {.id = "stop_system_audio", .meeting_calls = {"stop_system_audio"}, .rebuilt = true},
      {.id = "start_mic",
       .fail_starts = true,
       .shown = 1,
       .meeting_calls = {"start_mic"},
       .rebuilt = true,
       .tray_error = no_model,
       .log_line = "Failed to start mic via tray: " + no_model},
      {.id = "start_system_audio",
       .fail_starts = true,
       .shown = 1,
       .meeting_calls = {"start_system_audio"},
       .rebuilt = true,
       .tray_error = no_monitor,
       .log_line = "Failed to start system audio via tray: " + no_monitor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("click " + c.id + (c.fail_starts ? " (failing)" : ""));
    settings::update_settings([&](settings::AppSettings& s) { s.update_checks_enabled = c.update_checks; });
    // Clears flags, errors and logged calls from the row before, so calls() holds only what this
    // click caused.
    meeting_->reset();
    if (c.fail_starts) meeting_->fail_starts(no_model, no_monitor);
    // One app serves all rows and its request and event lists keep growing, so each row compares
    // against counts taken just before its click.
    int shown_before = shown();
    auto builds_before = menu_builds();
    auto errors_before = events("tray-action-error").size();
    auto updates_before = events("check-for-updates").size();
    log::Capture capture;

    backend().click_menu(c.id).get();
    // The click's future covers only the handler. Meeting actions continue on a worker, so their
    // effects can be checked only after this wait.
    ASSERT_TRUE(tray::wait_for_tray_meeting_actions(std::chrono::seconds(10)));

    EXPECT_EQ(shown() - shown_before, c.shown);
    EXPECT_EQ(meeting_->calls(), c.meeting_calls);
    // One rebuild per meeting click is exact because this test registers no listener for the state
    // event; with one, a successful start or stop would add another.
    EXPECT_EQ(menu_builds() - builds_before, c.rebuilt ? 1u : 0u);
    auto errors = events("tray-action-error");
    // Has to stop the test on a mismatch, since errors.back() below needs at least one element.
    ASSERT_EQ(errors.size() - errors_before, c.tray_error ? 1u : 0u);
    if (c.tray_error) {
      EXPECT_EQ(errors.back().payload, desktop::Json(*c.tray_error));
      EXPECT_EQ(errors.back().label, "") << "application-wide";
    }
    auto updates = events("check-for-updates");
    ASSERT_EQ(updates.size() - updates_before, c.update_event ? 1u : 0u);
    if (c.update_event) {
      EXPECT_TRUE(updates.back().payload.is_null());
    }
    if (!c.log_line.empty()) {
      auto records = capture.records();
      auto it = std::ranges::find_if(records, [&](auto& r) { return r.message == c.log_line; });
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->level, log::Level::error);
      EXPECT_EQ(it->target, "vellacor_app_lib");
    }
  }
}

TEST_F(TrayTest, FailedStartFromTheMenuLeavesTheSourceStoppedInTheMenu) {
  create_tray();
  // Only the microphone is told to fail, so the same setup can then show a system audio start that
  // works.
  meeting_->fail_starts("Model is not loaded. Please download and load a model in Settings first.", std::nullopt);
  backend().click_menu("start_mic").get();
  ASSERT_TRUE(tray::wait_for_tray_meeting_actions(std::chrono::seconds(10)));
  // Index 7 is the microphone entry: version, separator, open, settings, updates, separator and
  // system audio take 0 to 6.
  EXPECT_EQ(menu()[7], "start_mic|Start Mic|on");
  // A successful start shows its stop entry once its action has run.
  backend().click_menu("start_system_audio").get();
  ASSERT_TRUE(tray::wait_for_tray_meeting_actions(std::chrono::seconds(10)));
  EXPECT_EQ(menu()[6], "stop_system_audio|Stop System Audio|on");
  EXPECT_EQ(menu()[7], "start_mic|Start Mic|on");
}

TEST_F(TrayTest, SlowMeetingStopLeavesTheMainThreadFree) {
  create_tray();
  meeting_->set_active(true, false);
  // Set before the click, so the stop is sure to block when the worker reaches it.
  meeting_->hold_stops(true);
  // The click is handled on the main thread; it must come back while the
  // stop still waits for its last segments.
  auto clicked = backend().click_menu("stop_mic");
  // A bounded wait, because get() would hang the test if the handler did run the stop itself.
  const bool returned = clicked.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the menu click waited for the stop";
  // The main thread still runs other work meanwhile.
  if (returned) {
    // Tried only when the click came back; otherwise the main thread would still be blocked and
    // this call would wait on it.
    EXPECT_TRUE(app().on_main([] { return true; }));
  }
  // The held stop keeps the pending count at 1, so this wait has to run into its limit and return
  // false.
  EXPECT_FALSE(tray::wait_for_tray_meeting_actions(std::chrono::milliseconds(100)));
  // Released before any assertion that can leave the test, so the worker is not left blocked
  // during teardown.
  meeting_->hold_stops(false);
  ASSERT_TRUE(tray::wait_for_tray_meeting_actions(std::chrono::seconds(10)));
  clicked.wait();
  EXPECT_EQ(meeting_->calls(), std::vector<std::string>{"stop_mic"});
  EXPECT_EQ(menu()[7], "start_mic|Start Mic|on");
}

TEST_F(TrayTest, QuitEndsTheRunLoopWithStatusZeroAndNoRebuild) {
  create_tray();
  // Taken after creation, whose own rebuild must not be counted as one caused by quitting.
  auto builds = menu_builds();
  backend().click_menu("quit").get();
  // The loop ends by itself: result() would wait forever otherwise.
  auto result = h_.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(menu_builds(), builds);
}

TEST_F(TrayTest, MeetingStateEventRebuildsTheMenu) {
  create_tray();
  // Creating the tray does not register this listener, so without this call the menu would stay
  // unchanged below.
  tray::listen_meeting_state_changed(app());
  // Meeting mode started elsewhere (a page command), not from the menu.
  meeting_->start_meeting_mic(app(), std::string("de"));
  // Calls the manager directly, so no pending count covers the rebuild and
  // wait_for_tray_meeting_actions() could not tell when it is done. Polling the menu can.
  ASSERT_TRUE(wait_until([&] { return menu()[7] == "stop_mic|Stop Mic|on"; }));
  meeting_->stop_meeting_mic(app());
  ASSERT_TRUE(wait_until([&] { return menu()[7] == "start_mic|Start Mic|on"; }));
}

TEST_F(TrayTest, IconFollowsTheMainWindowsTheme) {
  auto icon = [&] { return backend().tray()->config.icon; };
  auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto embedded = [](std::string_view name) {
    auto r = tray::resolve_resource(name);
    return std::vector<char>(r->begin(), r->end());
  };

  // No main window yet: the light glyph.
  create_tray();
  EXPECT_EQ(icon(), icon_dir_ / "tray_idle.png");
  // Comparing the bytes as well as the path shows that the right image was stored under the name.
  EXPECT_EQ(bytes_of(icon()), embedded(tray::kIdleIcon));

  add_main_window();
  backend().inject_window_event("main", {.kind = desktop::WindowEventKind::theme_changed, .theme = desktop::Theme::light});
  auto builds = menu_builds();
  // The injected theme change does not have to update the icon by itself; the test applies the
  // rule through an explicit reset.
  tray::reset_tray_icon_to_idle(app());
  EXPECT_EQ(icon(), icon_dir_ / "tray_idle_dark.png");
  EXPECT_EQ(bytes_of(icon()), embedded(tray::kIdleIconDark));
  EXPECT_EQ(menu_builds(), builds + 1) << "every reset rebuilds the menu";

  // Start, stop and cancel of a dictation each reset: same image, new menu.
  tray::reset_tray_icon_to_idle(app());
  tray::reset_tray_icon_to_idle(app());
  EXPECT_EQ(icon(), icon_dir_ / "tray_idle_dark.png");
  // One build from the first reset and two from the repeated ones. An unchanged icon does not skip
  // the menu.
  EXPECT_EQ(menu_builds(), builds + 3);

  backend().inject_window_event("main", {.kind = desktop::WindowEventKind::theme_changed, .theme = desktop::Theme::dark});
  tray::reset_tray_icon_to_idle(app());
  EXPECT_EQ(icon(), icon_dir_ / "tray_idle.png");

  // A theme that cannot be read counts as not light.
  backend().inject_window_event("main", {.kind = desktop::WindowEventKind::theme_changed, .theme = desktop::Theme::light});
  // Makes the next theme read fail although the window is light, so the reset falls back to the
  // light glyph.
  backend().fail_next("theme main", "no settings portal");
  tray::reset_tray_icon_to_idle(app());
  EXPECT_EQ(icon(), icon_dir_ / "tray_idle.png");
  // The injected failure was used up by the reset, so this read succeeds and reports light again.
  // That proves the fallback came from the failed read and not from the theme.
  EXPECT_TRUE(tray::main_window_uses_light_theme(app()));
}

TEST_F(TrayTest, RefusedIconImageKeepsThePreviousOneAndStillRebuilds) {
  create_tray();
  add_main_window();  // light: the dark glyph next
  // The new image is prepared and written as usual; only handing it to the desktop fails.
  backend().fail_next("set_tray_icon", "host gone");
  auto builds = menu_builds();
  tray::reset_tray_icon_to_idle(app());
  // The old path is still the configured one, and the rebuild below shows that the refusal did not
  // end the reset early.
  EXPECT_EQ(backend().tray()->config.icon, icon_dir_ / "tray_idle.png");
  EXPECT_EQ(menu_builds(), builds + 1);
}

TEST_F(TrayTest, VisibilitySwitchesAndLogs) {
  create_tray();
  // Started after creation, so it records only what the visibility calls log.
  log::Capture capture;
  tray::set_tray_visibility(app(), false);
  EXPECT_FALSE(backend().tray()->visible);
  tray::set_tray_visibility(app(), true);
  EXPECT_TRUE(backend().tray()->visible);
  EXPECT_EQ(describe(backend().tray()->menu).size(), 10u) << "shown again with its menu";
  EXPECT_TRUE(capture.contains(log::Level::info, "Tray visibility set to: false"));
  EXPECT_TRUE(capture.contains(log::Level::info, "Tray visibility set to: true"));

  backend().fail_next("set_tray_visible", "no host");
  tray::set_tray_visibility(app(), false);
  // Still visible from the successful call above: a refused switch changes nothing and is logged
  // as an error.
  EXPECT_TRUE(backend().tray()->visible);
  EXPECT_TRUE(capture.contains(log::Level::error, "Failed to set tray visibility: no host"));
}

TEST_F(TrayTest, OperationsBeforeTheIconExistDoNothing) {
  tray::update_tray_menu(app());
  tray::reset_tray_icon_to_idle(app());
  tray::set_tray_visibility(app(), false);
  // An empty request list shows that none of the three calls reached the desktop. The directory
  // check adds that the reset did not write an icon file either.
  EXPECT_TRUE(backend().requests().empty());
  EXPECT_FALSE(fs::exists(icon_dir_));
}

TEST_F(TrayTest, IconThatCannotBeBuiltIsAnErrorAndRegistersNothing) {
  // Fails after the image was written, so this half covers an error from the desktop, passed on
  // word for word.
  backend().fail_next("create_tray", "no display");
  auto made = tray::create_tray_icon(app(), {icon_dir_});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no display");
  EXPECT_FALSE(tray::lookup_tray_icon_state(app()));

  // Nowhere to put the image for the tray host.
  auto blocker = icon_dir_.parent_path() / "blocker";
  // A regular file stands where a directory is needed, so creating "blocker/tray" fails and the
  // tray is never requested.
  std::ofstream(blocker) << "not a directory";
  made = tray::create_tray_icon(app(), {blocker / "tray"});
  ASSERT_FALSE(made);
  // Looks only for the path, because the rest of the message is the system's own text.
  EXPECT_NE(made.error().find("blocker"), std::string::npos) << made.error();
  EXPECT_FALSE(tray::lookup_tray_icon_state(app()));
}

TEST_F(TrayTest, DefaultIconDirectoryLiesInTheDataDirectory) {
  auto dir = tray::default_icon_dir();
  ASSERT_TRUE(dir);
  // Compares against the settings lookup instead of a fixed path, since the data directory depends
  // on the environment.
  EXPECT_EQ(*dir, *settings::resolve_app_data_dir() / "tray");
}
