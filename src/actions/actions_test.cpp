/*
 * Checks the path from a shortcut event to its effect, at two depths. Most tests use Fixture,
 * where a recording coordinator and logging steps stand at the far ends, so one call to
 * handle_shortcut_event can be compared with what arrived at each. The last test runs the real
 * coordinator instead and has to wait, since the start step is called on another thread. StepLog
 * is the shared record: the step functions append to it under its mutex, and the tests wait on it
 * or empty it.
 */
#include "actions/actions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"
#include "settings/testing.hpp"
#include "transcription_coordinator/testing.hpp"

namespace vellacor::actions {
namespace {

using namespace std::chrono_literals;
using desktop::test_support::HeadlessApp;
using transcription_coordinator::TranscriptionCoordinator;
using transcription_coordinator::testing::RecordingCoordinator;

// What the registered dictation steps saw, in order.
struct StepLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  // Locked because steps may be called from the coordinator's thread while the test thread waits
  // or reads.
  void add(std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
    changed.notify_all();
  }
  // Empties the log as it reads, so a second take() shows only the calls made since the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Counts the entries now in the log, not all those ever added, so a take() in between starts the
  // count again. Gives false after ten seconds, which turns a lost call into a failed assertion
  // instead of a hang.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }
};

// The functions hold the log by reference, so it must outlive the app they are registered with.
// is_recording is left unset; a test that needs an answer fills it in.
std::shared_ptr<DictationSteps> recording_steps(StepLog& log) {
  auto steps = std::make_shared<DictationSteps>();
  steps->start_dictation = [&log](const desktop::App&, TranscribeAction& a, std::string_view id, std::string_view t) {
    log.add(fmt::format("start {} {} post_process={}", id, t, a.post_process));
  };
  steps->stop_dictation = [&log](const desktop::App&, TranscribeAction& a, std::string_view id, std::string_view t) {
    log.add(fmt::format("stop {} {} post_process={}", id, t, a.post_process));
  };
  steps->cancel_current_operation = [&log](const desktop::App&) { log.add("cancel"); };
  steps->toggle_chat_overlay_window = [&log](desktop::App) { log.add("toggle_chat"); };
  return steps;
}

// The app is built in the constructor body, once the members it registers exist. It is declared
// last and so destroyed first, while the log its steps refer to is still there.
struct Fixture {
  explicit Fixture(bool with_coordinator = true) {
    app = std::make_unique<HeadlessApp>([&](desktop::AppBuilder& b) {
      // Without this registration try_state finds no coordinator, which is the case the warning
      // test needs.
      if (with_coordinator) b.manage<TranscriptionCoordinator>(coordinator);
      b.manage(recording_steps(steps));
      b.manage(copy);
      b.manage(std::make_shared<overlay::OverlayDelays>(overlay::OverlayDelays{10ms, 60s}));
    });
  }
  desktop::App a() const { return app->app(); }

  settings::test_support::ScopedSettingsStore settings;
  log::Capture capture;
  std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
  std::shared_ptr<overlay::CopyOverlayState> copy = std::make_shared<overlay::CopyOverlayState>();
  StepLog steps;
  std::unique_ptr<HeadlessApp> app;
};

TEST(ActionMap, EntriesInOrderEachTranscribeBindingWithItsOwnAction) {
  std::vector<std::string> ids;
  for (auto& [id, action] : action_map()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"transcribe", "transcribe_with_post_process", "cancel", "test",
                                           "toggle_chat"}));
  auto plain = std::dynamic_pointer_cast<TranscribeAction>(find_action("transcribe"));
  auto post = std::dynamic_pointer_cast<TranscribeAction>(find_action("transcribe_with_post_process"));
  ASSERT_TRUE(plain && post);
  EXPECT_FALSE(plain->post_process);
  EXPECT_TRUE(post->post_process);
  // Separate objects matter beyond the flag: a shared one would let one binding's start overwrite
  // the window state of the other.
  EXPECT_NE(plain.get(), post.get());
  EXPECT_EQ(find_action("transcribe"), plain);  // built once
  EXPECT_EQ(find_action("nope"), nullptr);
}

// One event and all its expected effects. An empty list is a claim too: nothing may have reached
// that side.
struct EventRow {
  const char* name;
  const char* id;
  bool pressed;
  bool push_to_talk;
  std::vector<std::string> coordinator;  // what reached the coordinator
  std::vector<std::string> steps;        // what reached the dictation steps
  const char* log_line;                  // an info or warning line expected, or null
};

// The rows pair press and release for each kind of binding, which pins down the side each acts on:
// cancel on the press, chat on the release, test on both. The transcribe rows expect no steps,
// because the recording coordinator notes its input and goes no further.
TEST(ShortcutEntry, EventTable) {
  std::vector<EventRow> rows = {
      {"transcribe press, toggle", "transcribe", true, false, {"input transcribe Ctrl+Space pressed=true ptt=false"}, {}, nullptr},
      {"transcribe release goes to the coordinator too", "transcribe", false, false,
       {"input transcribe Ctrl+Space pressed=false ptt=false"}, {}, nullptr},
      {"post-process press with push-to-talk", "transcribe_with_post_process", true, true,
       {"input transcribe_with_post_process Ctrl+Space pressed=true ptt=true"}, {}, nullptr},
      {"cancel press", "cancel", true, false, {}, {"cancel"}, nullptr},
      {"cancel release does nothing", "cancel", false, false, {}, {}, nullptr},
      {"chat press does nothing", "toggle_chat", true, false, {}, {}, nullptr},
      {"chat release toggles", "toggle_chat", false, false, {}, {"toggle_chat"}, nullptr},
      {"test press", "test", true, false, {}, {}, "Shortcut ID 'test': Started - Ctrl+Space (App: Vellacor)"},
      {"test release", "test", false, false, {}, {}, "Shortcut ID 'test': Stopped - Ctrl+Space (App: Vellacor)"},
      {"unknown press", "stale", true, false, {}, {},
       "No action defined in ACTION_MAP for shortcut ID 'stale'. Shortcut: 'Ctrl+Space', Pressed: true"},
      {"unknown release", "stale", false, false, {}, {},
       "No action defined in ACTION_MAP for shortcut ID 'stale'. Shortcut: 'Ctrl+Space', Pressed: false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so neither calls nor log lines carry over from the one before.
    Fixture f;
    // Must come before the event, since the setting is read while the event is handled.
    settings::update_settings([&](auto& s) { s.push_to_talk = row.push_to_talk; });
    handle_shortcut_event(f.a(), row.id, "Ctrl+Space", row.pressed);
    EXPECT_EQ(f.coordinator->events(), row.coordinator);
    // No wait is needed: these actions run inside handle_shortcut_event, so their calls are logged
    // by the time it returns.
    EXPECT_EQ(f.steps.take(), row.steps);
    if (row.log_line) {
      // The expected level follows from the text: the unknown-binding line is a warning, the test
      // action's lines are info.
      auto level = std::string_view(row.log_line).starts_with("No action") ? log::Level::warn : log::Level::info;
      EXPECT_EQ(f.capture.count(level, row.log_line), 1u);
    }
  }
}

TEST(ShortcutEntry, WithoutACoordinatorTranscribeOnlyWarns) {
  Fixture f(false);
  handle_shortcut_event(f.a(), "transcribe", "Ctrl+Space", true);
  EXPECT_EQ(f.capture.count(log::Level::warn, "TranscriptionCoordinator is not initialized"), 1u);
  // The steps are registered here, so an empty log shows that the event did not go round the
  // coordinator to the action.
  EXPECT_TRUE(f.steps.take().empty());
}

TEST(CancelAction, WhileTheCopyOverlayShowsItOnlyDismissesIt) {
  Fixture f;
  ASSERT_TRUE(f.a().create_window(desktop::WindowConfig{.label = "main"}));
  ASSERT_TRUE(f.a().create_window(desktop::WindowConfig{.label = overlay::kRecordingOverlayLabel, .visible = false}));
  f.copy->restore_main_window = true;
  overlay::show_copy_overlay(f.a(), "dictated");
  // The main window has to be hidden at this point, or finding it visible after the dismissal
  // would prove nothing.
  ASSERT_FALSE(f.app->backend().window("main")->visible);

  handle_shortcut_event(f.a(), "cancel", "Escape", true);
  EXPECT_TRUE(f.steps.take().empty());  // nothing cancelled
  EXPECT_FALSE(f.copy->visible);
  // Waits for the page event, up to five seconds, instead of expecting it at once.
  EXPECT_TRUE(f.app->backend().wait_for_page_event("hide-overlay", 5s));
  EXPECT_TRUE(f.app->backend().window("main")->visible);

  // The release between the two presses must do nothing: the single "cancel" expected below has to
  // come from the second press.
  handle_shortcut_event(f.a(), "cancel", "Escape", false);
  handle_shortcut_event(f.a(), "cancel", "Escape", true);  // overlay gone: a real cancel now
  EXPECT_EQ(f.steps.take(), std::vector<std::string>{"cancel"});
}

TEST(ShortcutEntry, TranscribeBindingsReachTheirActionsThroughTheRealCoordinator) {
  settings::test_support::ScopedSettingsStore settings;
  StepLog steps;
  // Atomic because the start step sets it on the coordinator's thread. Like the log, it is
  // declared before the app, so it outlives the functions that refer to it.
  std::atomic<bool> recording{false};
  auto registered = recording_steps(steps);
  registered->is_recording = [&](const desktop::App&) { return recording.load(); };
  // Copies the logging function before the member is replaced, and the new function captures that
  // copy by value. Calling through the member instead would make it call itself.
  auto start = registered->start_dictation;
  registered->start_dictation = [&, start](const desktop::App& a, TranscribeAction& t, std::string_view id,
                                           std::string_view s) {
    t.main_window_was_visible = true;
    // Set before the call is logged, so once wait_for(1) returns, is_recording already answers
    // true.
    recording = true;
    start(a, t, id, s);
  };
  HeadlessApp h([&](desktop::AppBuilder& b) { b.manage(registered); });
  auto coordinator = start_transcription_coordinator(h.app());
  // Registered only now because the coordinator needs a running app to start with.
  ASSERT_TRUE(h.app().manage<TranscriptionCoordinator>(coordinator));

  handle_shortcut_event(h.app(), "transcribe_with_post_process", "SIGUSR1", true);
  // The press returns before its action has necessarily run, so the test waits for the start to be
  // logged before it sends the release.
  ASSERT_TRUE(steps.wait_for(1));
  handle_shortcut_event(h.app(), "transcribe_with_post_process", "SIGUSR1", false);  // toggle: ignored
  coordinator->cancel_current_operation(h.app());
  // The second entry has to be the cancel. Had the release stopped the dictation, a "stop" line
  // would be in the list and the comparison below would fail.
  ASSERT_TRUE(steps.wait_for(2));
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start transcribe_with_post_process SIGUSR1 post_process=true",
                                                    "cancel"}));
  auto action = std::dynamic_pointer_cast<TranscribeAction>(find_action("transcribe_with_post_process"));
  // The lookup gives the very object the coordinator started, so the flag set in the start step
  // shows here.
  EXPECT_TRUE(action->main_window_was_visible);
}

}  // namespace
}  // namespace vellacor::actions
