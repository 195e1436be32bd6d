/*
 * Runs the overlay functions against a headless application and reads the results from its
 * windows, page events, request list and log, beside the shared state. The fixture shortens the
 * delays to milliseconds and lets the real timers run. Tests wait by polling for an event, a log
 * line or a visibility change, and sleep a fixed time only to show that something did not happen.
 * Event counts and generations start at zero with each new fixture.
 */
#include "overlay/recording_overlay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "settings/testing.hpp"

namespace vellacor::overlay {
namespace {

using namespace std::chrono_literals;
using desktop::HeadlessBackend;
using desktop::Monitor;
using desktop::test_support::HeadlessApp;

Monitor monitor(std::string name, int x, int y, int w, int h, double scale) {
  return Monitor{std::move(name), {x, y}, {w, h}, {x, y}, {w, h}, scale};
}

void set_position(settings::OverlayPosition p) {
  settings::update_settings([p](auto& s) { s.overlay_position = p; });
}

// Polls for a log line a delayed thread writes; the line itself is the
// condition, so no fixed sleep stands in for synchronisation.
bool wait_for_log(const log::Capture& capture, log::Level level, std::string_view needle) {
  // At most 2000 looks 5 ms apart, about ten seconds, after which the caller's assertion fails.
  for (int i = 0; i < 2000; ++i) {
    if (capture.contains(level, needle)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A headless application with a main window (shown), the overlay panel
// (hidden), the copy overlay state, recorded cancel-shortcut calls and short
// delays.
struct Fixture {
  explicit Fixture(OverlayDelays d = {20ms, 20ms}) : delays(std::make_shared<OverlayDelays>(d)) {
    app = std::make_unique<HeadlessApp>([this](desktop::AppBuilder& b) {
      // The managed objects are the fixture's own, so a test can set flags or change delays while
      // the application runs.
      b.manage(state);
      b.manage(delays);
      b.manage(std::make_shared<CancelShortcutHooks>(CancelShortcutHooks{
          [this](const desktop::App&) { ++registered; }, [this](const desktop::App&) { ++unregistered; }}));
    });
    // This monitor is 1440 x 900 in logical pixels, so the panel's bottom place is x = (1440 -
    // 280) / 2 = 580 and y = 900 - 36 - 15 = 849, the numbers several tests below expect.
    app->backend().set_monitors({monitor("one", 0, 0, 2880, 1800, 2.0)});
    EXPECT_TRUE(a().create_window(desktop::WindowConfig{.label = "main"}));
    EXPECT_TRUE(a().create_window(
        desktop::WindowConfig{.label = kRecordingOverlayLabel, .size = {kOverlayWidth, kOverlayHeight},
                              .visible = false, .panel = true}));
  }
  desktop::App a() const { return app->app(); }
  HeadlessBackend& backend() const { return app->backend(); }
  bool overlay_visible() const { return backend().window(kRecordingOverlayLabel)->visible; }
  bool main_visible() const { return backend().window("main")->visible; }
  std::size_t events(std::string_view name) const {
    std::size_t n = 0;
    for (auto& e : backend().page_events()) n += e.event == name;
    return n;
  }
  std::size_t requests(std::string_view line) const {
    std::size_t n = 0;
    for (auto& r : backend().requests()) n += r == line;
    return n;
  }

  settings::test_support::ScopedSettingsStore settings;
  log::Capture capture;
  std::shared_ptr<CopyOverlayState> state = std::make_shared<CopyOverlayState>();
  std::shared_ptr<OverlayDelays> delays;
  std::atomic<int> registered{0}, unregistered{0};
  // Declared last and so destroyed first: the hooks registered with the application point back at
  // the counters above.
  std::unique_ptr<HeadlessApp> app;
};

// One placement case: monitors and cursor in physical pixels, the expected position in logical
// ones. An empty expectation means that no position can be worked out.
struct PlacementRow {
  const char* name;
  std::vector<Monitor> monitors;
  std::size_t primary;
  desktop::PhysicalPosition cursor;
  settings::OverlayPosition position;
  std::optional<desktop::LogicalPosition> expected;
};

TEST(RecordingOverlay, PlacementTable) {
  using P = settings::OverlayPosition;
  auto retina = monitor("retina", 0, 0, 2880, 1800, 2.0);
  auto left = monitor("left", 0, 0, 1920, 1080, 1.0);
  // Starts at physical x 1920, which is 1536 in its own logical pixels, and is 2048 wide there, so
  // the panel belongs at 1536 + 884 = 2420. On the left monitor it is (1920 - 280) / 2 = 820.
  auto right = monitor("right", 1920, 0, 2560, 1440, 1.25);
  std::vector<PlacementRow> rows = {
      {"top, 1440x900 at scale 2", {retina}, 0, {10, 10}, P::top, desktop::LogicalPosition{580, 46}},
      {"bottom, 1440x900 at scale 2", {retina}, 0, {10, 10}, P::bottom, desktop::LogicalPosition{580, 849}},
      {"none places as bottom", {retina}, 0, {10, 10}, P::none, desktop::LogicalPosition{580, 849}},
      {"cursor on the left monitor", {left, right}, 0, {100, 100}, P::bottom, desktop::LogicalPosition{820, 1029}},
      {"cursor on the right monitor at 1.25", {left, right}, 0, {2000, 100}, P::bottom,
       desktop::LogicalPosition{2420, 1101}},
      {"top of the right monitor", {left, right}, 0, {4000, 1000}, P::top, desktop::LogicalPosition{2420, 46}},
      {"cursor off every monitor: primary", {left, right}, 1, {9000, 9000}, P::top,
       desktop::LogicalPosition{2420, 46}},
      {"no monitor: no position", {}, 0, {0, 0}, P::bottom, std::nullopt},
  };
  Fixture f;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.backend().set_monitors(row.monitors, row.primary);
    f.backend().set_cursor(row.cursor);
    set_position(row.position);
    EXPECT_EQ(recording_overlay_position(f.a()), row.expected);
    // Without a position the update leaves the panel where the previous row put it, so there is
    // nothing to compare.
    if (!row.expected) continue;
    update_recording_overlay_position(f.a());
    EXPECT_EQ(f.backend().window(kRecordingOverlayLabel)->position, *row.expected);
  }
}

TEST(RecordingOverlay, ShowReplacesACopyOverlayHidesTheMainWindowAndSendsTheState) {
  for (const char* state : {"recording", "transcribing", "processing"}) {
    SCOPED_TRACE(state);
    // A new fixture per state, so the generation is expected to go from 0 to 1 each time.
    Fixture f;
    // Both flags start set, so the checks below prove that they were cleared and not merely never
    // set.
    f.state->visible = true;
    f.state->restore_main_window = true;
    show_recording_overlay(f.a(), state);
    EXPECT_TRUE(f.overlay_visible());
    EXPECT_FALSE(f.main_visible());
    EXPECT_EQ(f.a().activation_policy(), desktop::ActivationPolicy::regular);  // a plain hide
    EXPECT_FALSE(f.state->visible);
    EXPECT_FALSE(f.state->restore_main_window);
    EXPECT_EQ(f.state->generation, 1u);
    ASSERT_TRUE(f.backend().wait_for_page_event("show-overlay", 5s));
    EXPECT_EQ(f.backend().page_events().back().payload, desktop::Json(state));
    EXPECT_EQ(f.backend().window(kRecordingOverlayLabel)->position, (desktop::LogicalPosition{580, 849}));
  }
}

TEST(RecordingOverlay, TurnedOffOverlayIsNeverShownButStillHides) {
  Fixture f;
  set_position(settings::OverlayPosition::none);
  show_recording_overlay(f.a(), "recording");
  EXPECT_FALSE(f.overlay_visible());
  EXPECT_TRUE(f.main_visible());
  // An untouched counter shows that the call returned before replacing anything.
  EXPECT_EQ(f.state->generation, 0u);
  EXPECT_EQ(f.events("show-overlay"), 0u);

  // Shown by hand, since the call above refused to; the hide must work with the setting still at
  // none.
  ASSERT_TRUE(f.a().get_window(kRecordingOverlayLabel)->show());
  hide_recording_overlay(f.a());
  ASSERT_TRUE(f.backend().wait_for_page_event("hide-overlay", 5s));
  EXPECT_EQ(f.unregistered, 1);
  ASSERT_TRUE(f.backend().window(kRecordingOverlayLabel));
  for (int i = 0; i < 1000 && f.overlay_visible(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(f.overlay_visible());
}

TEST(RecordingOverlay, DelayedHideSparesAnOverlayShownAgainMeanwhile) {
  // The long hide delay leaves room for the second show. The generation goes 1, 2, 3; the delayed
  // hide holds 2 and must not act.
  Fixture f({200ms, 20ms});
  show_recording_overlay(f.a(), "recording");
  hide_recording_overlay(f.a());
  show_recording_overlay(f.a(), "recording");  // a new dictation within the delay
  ASSERT_TRUE(wait_for_log(f.capture, log::Level::debug, "delayed hide skipped"));
  EXPECT_TRUE(f.overlay_visible());
  EXPECT_EQ(f.requests("hide recording_overlay"), 0u);
}

TEST(RecordingOverlay, MissingPanelSkipsOnlyWhatNeedsIt) {
  Fixture f;
  // An application without the panel, sharing the fixture's state.
  HeadlessApp bare([&](desktop::AppBuilder& b) {
    b.manage(f.state);
    b.manage(f.delays);
  });
  ASSERT_TRUE(bare.app().create_window(desktop::WindowConfig{.label = "main"}));
  // show_copy_overlay leaves this flag alone, so the automatic hide finds it set and restores the
  // main window.
  f.state->restore_main_window = true;
  show_copy_overlay(bare.app(), "text");
  EXPECT_TRUE(f.state->visible);
  EXPECT_FALSE(bare.backend().window("main")->visible);
  EXPECT_EQ(bare.backend().page_events().size(), 0u);
  // The automatic hide still runs and brings the main window back.
  for (int i = 0; i < 1000 && !bare.backend().window("main")->visible; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(bare.backend().window("main")->visible);
  EXPECT_FALSE(f.state->visible);
  EXPECT_FALSE(f.state->restore_main_window);
}

// Texts and previews are UTF-8 bytes. The accented row has 12 characters in 14 bytes, so counting
// bytes would cut it too early. The two emoji rows differ by one trailing x, which alone brings
// the dots.
TEST(CopyOverlay, PreviewTable) {
  struct Row {
    const char* text;
    const char* preview;
  };
  std::vector<Row> rows = {
      {"", ""},
      {"short", "short"},
      {"0123456789", "0123456789"},
      {"0123456789A", "0123456789..."},
      {"h\xC3\xA9llo w\xC3\xB6rld!", "h\xC3\xA9llo w\xC3\xB6rl..."},
      // Ten emoji (outside the basic multilingual plane) are ten characters.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83\xF0\x9F\x98\x84"
       "\xF0\x9F\x98\x85\xF0\x9F\x98\x86\xF0\x9F\x98\x87\xF0\x9F\x98\x88\xF0\x9F\x98\x89",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83\xF0\x9F\x98\x84"
       "\xF0\x9F\x98\x85\xF0\x9F\x98\x86\xF0\x9F\x98\x87\xF0\x9F\x98\x88\xF0\x9F\x98\x89"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83\xF0\x9F\x98\x84"
       "\xF0\x9F\x98\x85\xF0\x9F\x98\x86\xF0\x9F\x98\x87\xF0\x9F\x98\x88\xF0\x9F\x98\x89x",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83\xF0\x9F\x98\x84"
       "\xF0\x9F\x98\x85\xF0\x9F\x98\x86\xF0\x9F\x98\x87\xF0\x9F\x98\x88\xF0\x9F\x98\x89..."},
  };
  for (const auto& row : rows) EXPECT_EQ(copy_overlay_preview(row.text), row.preview) << row.text;
}

TEST(CopyOverlay, ShowsTheTextThenHidesItselfAndRestoresTheMainWindowOnce) {
  Fixture f;
  set_position(settings::OverlayPosition::none);  // the copy overlay shows anyway, placed as for bottom
  f.state->restore_main_window = true;
  show_copy_overlay(f.a(), "0123456789ABC");
  EXPECT_TRUE(f.overlay_visible());
  EXPECT_FALSE(f.main_visible());
  EXPECT_EQ(f.registered, 1);
  EXPECT_EQ(f.backend().window(kRecordingOverlayLabel)->position, (desktop::LogicalPosition{580, 849}));
  ASSERT_TRUE(f.backend().wait_for_page_event("show-copy-overlay", 5s));
  EXPECT_EQ(f.backend().page_events().back().payload,
            (desktop::Json{{"state", "copy_ready"}, {"text", "0123456789ABC"}, {"preview", "0123456789..."}}));

  ASSERT_TRUE(f.backend().wait_for_page_event("hide-overlay", 5s));
  // The main window comes back after the hide event is sent, so seeing the event is not enough and
  // this needs a wait of its own.
  for (int i = 0; i < 1000 && !f.main_visible(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.main_visible());
  EXPECT_FALSE(f.state->visible);
  EXPECT_FALSE(f.state->restore_main_window);
  EXPECT_EQ(f.unregistered, 1);
  EXPECT_EQ(f.a().activation_policy(), desktop::ActivationPolicy::regular);
  EXPECT_FALSE(f.backend().window("main")->focused);
}

TEST(CopyOverlay, OnlyTheLatestCopyOverlaysTimerCanHideIt) {
  Fixture f({20ms, 20ms});
  show_copy_overlay(f.a(), "first");
  // The first timer already copied its 20 ms, so this changes the second one only. The first then
  // wakes with generation 1, finds 2 and skips.
  f.delays->copy_overlay_lifetime = 60s;  // the second one outlives the test
  show_copy_overlay(f.a(), "second");
  ASSERT_TRUE(wait_for_log(f.capture, log::Level::debug, "automatic hide skipped"));
  EXPECT_TRUE(f.overlay_visible());
  EXPECT_TRUE(f.state->visible);
  EXPECT_EQ(f.events("hide-overlay"), 0u);
}

TEST(CopyOverlay, FirstDismissalBringsTheMainWindowBackLaterOnesDoNot) {
  // The 100 ms lifetime leaves time to dismiss by hand first; the timer then finds the visible
  // flag off and skips.
  Fixture f({20ms, 100ms});
  f.state->restore_main_window = true;
  show_copy_overlay(f.a(), "text");
  dismiss_copy_overlay(f.a());
  EXPECT_FALSE(f.state->visible);
  EXPECT_TRUE(f.main_visible());
  // The first dismissal took the restore flag, so this one sends no hide event and does not show
  // the main window again.
  dismiss_copy_overlay(f.a());
  // The counts are read once the timer has given up; before that it could still add to them.
  ASSERT_TRUE(wait_for_log(f.capture, log::Level::debug, "automatic hide skipped"));
  EXPECT_EQ(f.requests("show_inactive main"), 1u);
  EXPECT_EQ(f.events("hide-overlay"), 1u);
}

// The notice waits for the dictation's own overlay to go, shows without
// touching the main window, and hides itself; a dictation that starts while
// it shows is left alone.
TEST(HistoryNotice, WaitsForTheOverlayToBeFreeThenShowsAndHidesItself) {
  Fixture f({20ms, 300ms});
  show_recording_overlay(f.a(), "transcribing");
  // The recording hid the main window; it is shown again here so that a notice hiding it would be
  // noticed.
  ASSERT_TRUE(f.a().get_window("main")->show());
  show_history_kept_notice(f.a());
  // Long enough for about three polls, which should all find the panel up.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(f.events("show-overlay"), 1u) << "the busy overlay was replaced";

  // The panel goes after 20 ms and a later poll finds it free. The notice is the second
  // show-overlay event, the recording's own being the first.
  hide_recording_overlay(f.a());
  ASSERT_TRUE(f.backend().wait_for_page_event("show-overlay", 5s, 2));
  EXPECT_EQ(f.backend().page_events().back().payload, desktop::Json("history_kept"));
  EXPECT_TRUE(f.overlay_visible());
  EXPECT_TRUE(f.main_visible());
  ASSERT_TRUE(f.backend().wait_for_page_event("hide-overlay", 5s, 2));
  for (int i = 0; i < 1000 && f.overlay_visible(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(f.overlay_visible());

  // The second notice gets 200 ms. The recording bumps the generation while it shows, and the 400
  // ms sleep outlasts the notice's timer, so hide-overlay stays at two: one for the first
  // recording, one for the first notice.
  f.delays->copy_overlay_lifetime = 200ms;
  show_history_kept_notice(f.a());
  ASSERT_TRUE(f.backend().wait_for_page_event("show-overlay", 5s, 3));
  show_recording_overlay(f.a(), "recording");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(f.overlay_visible()) << "the notice's timer hid a recording";
  EXPECT_EQ(f.events("hide-overlay"), 2u);
}

TEST(MainWindow, UnhideLogsEachFailureAndNeverFocuses) {
  Fixture f;
  ASSERT_TRUE(f.a().get_window("main")->hide());
  (void)f.a().set_activation_policy(desktop::ActivationPolicy::accessory);
  // Each failure is used up by one call. The first unhide meets and logs both, which shows that a
  // refused policy does not stop the attempt to show the window; the second succeeds.
  f.backend().fail_next("set_activation_policy", "policy refused");
  f.backend().fail_next("show_inactive main", "show refused");
  unhide_main_window(f.a());
  EXPECT_TRUE(f.capture.contains(log::Level::warn, "Failed to set activation policy to Regular: policy refused"));
  EXPECT_TRUE(f.capture.contains(log::Level::warn, "Failed to show main window: show refused"));
  unhide_main_window(f.a());
  EXPECT_TRUE(f.main_visible());
  EXPECT_FALSE(f.backend().window("main")->focused);
}

}  // namespace
}  // namespace vellacor::overlay
