#include "transcription_coordinator/coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "transcription_coordinator/testing.hpp"

namespace vellacor::transcription_coordinator {
namespace {

using namespace std::chrono_literals;
using desktop::test_support::HeadlessApp;

// The two ids for which the fixture's find_action returns an action; any other id, such as "nope",
// gets null.
constexpr const char* kT = "transcribe";
constexpr const char* kTp = "transcribe_with_post_process";

// Shared by the fake actions and the fake audio manager: which calls came in,
// and whether a start "opens the microphone".
struct World {
  // Guards `calls` only: the coordinator thread appends while the test thread takes. The flags are
  // atomics because both threads use them without this lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> recording{false};
  std::atomic<bool> start_records{true};
  std::atomic<bool> throw_on_start{false};
  std::atomic<bool> throw_on_stop{false};

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the list as it returns it, so each check sees only the calls made since the previous
  // take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class FakeAction : public ShortcutAction {
 public:
  explicit FakeAction(World& world) : world_(world) {}
  void start(const desktop::App&, std::string_view id, std::string_view text) override {
    world_.add(fmt::format("start {} {}", id, text));
    // Thrown after the call is logged but before `recording` is set: a failed start shows up in
    // take() and leaves the microphone closed.
    if (world_.throw_on_start) throw std::runtime_error("start blew up");
    if (world_.start_records) world_.recording = true;
  }
  void stop(const desktop::App&, std::string_view id, std::string_view text) override {
    world_.add(fmt::format("stop {} {}", id, text));
    world_.recording = false;
    // An int instead of a std::exception, to reach the handler that has no message to report.
    if (world_.throw_on_stop) throw 42;
  }

 private:
  World& world_;
};

// A coordinator on a headless application with a hand-driven clock. Every
// send waits until the coordinator thread has handled the message.
class Fixture {
 public:
  Fixture() {
    // One instance serves both bindings; the id written into each call tells them apart.
    auto action = std::make_shared<FakeAction>(world);
    CoordinatorDeps deps;
    deps.find_action = [action](std::string_view id) -> std::shared_ptr<ShortcutAction> {
      return id == kT || id == kTp ? action : nullptr;
    };
    deps.is_recording = [this](const desktop::App&) { return world.recording.load(); };
    // May also go backwards, as one debounce row requires.
    deps.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); };
    // Runs on the coordinator thread, also after a message whose action threw; send() relies on
    // exactly one stage being added per message.
    deps.on_handled = [this](const CoordinatorStage& stage) {
      std::lock_guard lock(mutex_);
      stages_.push_back(stage);
      changed_.notify_all();
    };
    coordinator = Coordinator::start(app.app(), std::move(deps));
  }

  // The defaults differ on purpose: a plain press is a toggle press, while a plain release is
  // push-to-talk, since a toggle release changes nothing.
  void press(const char* id, bool ptt = false) { send([&] { coordinator->send_input(id, "Ctrl+Space", true, ptt); }); }
  void release(const char* id, bool ptt = true) {
    send([&] { coordinator->send_input(id, "Ctrl+Space", false, ptt); });
  }
  void cancel(bool recording_was_active) { send([&] { coordinator->notify_cancel(recording_was_active); }); }
  void finished() { send([&] { coordinator->notify_processing_finished(); }); }
  void advance(int ms) { clock_ms += ms; }

  CoordinatorStage stage() {
    std::lock_guard lock(mutex_);
    // No stage is reported before the first message; Idle is the stage from which that message
    // starts.
    return stages_.empty() ? CoordinatorStage{IdleStage{}} : stages_.back();
  }

  // Brings the coordinator into a stage through ordinary messages.
  void reach(const CoordinatorStage& target) {
    // A new coordinator is already idle. One press leads to Recording(transcribe), a second one
    // stops it and leads to Processing.
    if (std::holds_alternative<IdleStage>(target)) return;
    press(kT);
    // Steps past the 30 ms debounce; otherwise the next press, here or in the calling test, would
    // be dropped.
    advance(100);
    if (std::holds_alternative<ProcessingStage>(target)) {
      press(kT);
      advance(100);
    }
    // Recording is reachable for kT only, so a target with another id fails here. ASSERT leaves
    // just this helper; the calling test carries on.
    ASSERT_EQ(describe(stage()), describe(target));
    world.take();
  }

  // Members are built in this order, so the capture exists before the application and the
  // coordinator can log.
  log::Capture capture;
  HeadlessApp app;
  World world;
  // Starts at 1000 so that the row stepping back 50 ms still has a positive time, 950.
  std::atomic<long> clock_ms{1000};
  std::shared_ptr<Coordinator> coordinator;

 private:
  template <typename F>
  void send(F&& f) {
    // The count is read before f() queues the message, so a stage reported before the wait begins
    // still counts as new. The lock is released during f() to let the coordinator thread report.
    // f() must send exactly one message, because the wait ends at the first new stage.
    std::unique_lock lock(mutex_);
    auto before = stages_.size();
    lock.unlock();
    f();
    lock.lock();
    // The ten seconds are only a ceiling: a message that is never handled fails the test instead
    // of hanging it.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return stages_.size() > before; }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CoordinatorStage> stages_;
};

// Info lines of the coordinator logged from record `from` on.
std::vector<std::string> coordinator_lines(const log::Capture& capture, std::size_t from) {
  std::vector<std::string> out;
  auto records = capture.records();
  // Debug records are left out, so debounce messages never appear here and are counted separately.
  for (std::size_t i = from; i < records.size(); ++i)
    if (records[i].target == kLogTarget && records[i].level <= log::Level::info) out.push_back(records[i].message);
  return out;
}

// One transition: a starting stage, a message, and everything it must leave behind. Empty `calls`
// or `lines` are assertions too: no action ran, or nothing was logged at info level or above.
struct StageRow {
  const char* name;
  CoordinatorStage from;
  std::function<void(Fixture&)> message;
  CoordinatorStage to;
  std::vector<std::string> calls;
  std::vector<std::string> lines;  // info and warning lines, in order
};

// An ignored toggle press logs that the pipeline is busy, while ignored push-to-talk presses and
// releases stay silent. Cancel leaves Recording at once but not Processing, which ends only with
// the processing-finished message.
TEST(Coordinator, StageTable) {
  std::vector<StageRow> rows = {
      {"idle, toggle press, records", IdleStage{}, [](Fixture& f) { f.press(kT); }, RecordingStage{kT},
       {"start transcribe Ctrl+Space"},
       {"Coordinator: starting recording for 'transcribe'", "Coordinator: 'transcribe' entered recording stage"}},
      {"idle, push-to-talk press, records", IdleStage{}, [](Fixture& f) { f.press(kT, true); }, RecordingStage{kT},
       {"start transcribe Ctrl+Space"},
       {"Coordinator: starting recording for 'transcribe' (push-to-talk)",
        "Coordinator: 'transcribe' entered recording stage"}},
      {"idle, press, microphone failed", IdleStage{},
       [](Fixture& f) {
         // Has to be set before the press, because the coordinator asks is_recording as part of
         // handling it.
         f.world.start_records = false;
         f.press(kT);
       },
       IdleStage{}, {"start transcribe Ctrl+Space"},
       {"Coordinator: starting recording for 'transcribe'",
        "Coordinator: start for 'transcribe' did not begin recording; staying idle"}},
      {"idle, press of a binding without action", IdleStage{}, [](Fixture& f) { f.press("nope"); }, IdleStage{}, {},
       {"Coordinator: starting recording for 'nope'", "No action in ACTION_MAP for 'nope'"}},
      {"recording, toggle press same id", RecordingStage{kT}, [](Fixture& f) { f.press(kT); }, ProcessingStage{},
       {"stop transcribe Ctrl+Space"},
       {"Coordinator: stopping recording for 'transcribe'", "Coordinator: 'transcribe' entered processing stage"}},
      {"recording, toggle press other id", RecordingStage{kT}, [](Fixture& f) { f.press(kTp); }, RecordingStage{kT},
       {}, {"Coordinator: ignoring press for 'transcribe_with_post_process' because pipeline is busy"}},
      {"recording, push-to-talk press", RecordingStage{kT}, [](Fixture& f) { f.press(kT, true); },
       RecordingStage{kT}, {}, {}},
      {"processing, toggle press", ProcessingStage{}, [](Fixture& f) { f.press(kT); }, ProcessingStage{}, {},
       {"Coordinator: ignoring press for 'transcribe' because pipeline is busy"}},
      {"processing, push-to-talk press", ProcessingStage{}, [](Fixture& f) { f.press(kT, true); }, ProcessingStage{},
       {}, {}},
      {"recording, push-to-talk release same id", RecordingStage{kT}, [](Fixture& f) { f.release(kT); },
       ProcessingStage{}, {"stop transcribe Ctrl+Space"},
       {"Coordinator: stopping recording for 'transcribe' (push-to-talk release)",
        "Coordinator: 'transcribe' entered processing stage"}},
      {"recording, push-to-talk release other id", RecordingStage{kT}, [](Fixture& f) { f.release(kTp); },
       RecordingStage{kT}, {}, {}},
      {"recording, toggle release", RecordingStage{kT}, [](Fixture& f) { f.release(kT, false); },
       RecordingStage{kT}, {}, {}},
      {"idle, push-to-talk release", IdleStage{}, [](Fixture& f) { f.release(kT); }, IdleStage{}, {}, {}},
      {"processing, cancel", ProcessingStage{}, [](Fixture& f) { f.cancel(true); }, ProcessingStage{}, {},
       {"Coordinator: cancellation requested during processing; staying busy until pipeline exits"}},
      {"recording, cancel", RecordingStage{kT}, [](Fixture& f) { f.cancel(false); }, IdleStage{}, {},
       {"Coordinator: cancellation returned pipeline to idle"}},
      {"idle, cancel with a recording", IdleStage{}, [](Fixture& f) { f.cancel(true); }, IdleStage{}, {},
       {"Coordinator: cancellation returned pipeline to idle"}},
      {"idle, cancel without a recording", IdleStage{}, [](Fixture& f) { f.cancel(false); }, IdleStage{}, {},
       {"Coordinator: cancellation received while already idle"}},
      {"recording, processing finished", RecordingStage{kT}, [](Fixture& f) { f.finished(); }, IdleStage{}, {},
       {"Coordinator: transcription pipeline returned to idle"}},
      {"processing, processing finished", ProcessingStage{}, [](Fixture& f) { f.finished(); }, IdleStage{}, {},
       {"Coordinator: transcription pipeline returned to idle"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fixture per row keeps stage, clock and debounce reference from leaking into the next
    // one.
    Fixture f;
    // For "recording, toggle press same id" this presses at 1000 and moves the clock to 1100; the
    // row's own press is then 100 ms later, clear of the debounce, and stops the recording.
    f.reach(row.from);
    // Taken after reach(), so the log lines of its setup presses are skipped.
    auto mark = f.capture.records().size();
    row.message(f);
    EXPECT_EQ(describe(f.stage()), describe(row.to));
    EXPECT_EQ(f.world.take(), row.calls);
    EXPECT_EQ(coordinator_lines(f.capture, mark), row.lines);
  }
}

TEST(Coordinator, CancelDuringProcessingKeepsPressesIgnoredUntilThePipelineFinishes) {
  Fixture f;
  f.reach(ProcessingStage{});
  f.cancel(false);
  // Comes 100 ms after the last press of reach(), so the stage rejects it and not the debounce.
  f.press(kT);
  // The ignored press became the debounce reference; without this step the press after finished()
  // would be dropped at 0 ms.
  f.advance(100);
  EXPECT_TRUE(f.world.take().empty());
  f.finished();
  f.press(kT);
  EXPECT_EQ(f.world.take(), std::vector<std::string>{"start transcribe Ctrl+Space"});
  EXPECT_EQ(describe(f.stage()), "Recording(transcribe)");
}

// Presses at the given times (ms after the first); which ones reached an
// action. Starts never record here, so every accepted press starts again.
struct DebounceRow {
  const char* name;
  std::vector<std::pair<int, const char*>> presses;
  std::vector<std::string> starts;
  // Together with `starts` this accounts for every press of the row.
  std::size_t debounced;
};

// In the third row the presses fall at 1000, 1020 and 1040. The second is dropped at 20 ms; the
// third is measured from 1000, giving 40 ms, and is handled. Had the dropped press moved the
// reference, the third would be only 20 ms old and lost too.
TEST(Coordinator, DebounceTable) {
  std::vector<DebounceRow> rows = {
      {"29 ms apart: second dropped", {{0, kT}, {29, kT}}, {"start transcribe Ctrl+Space"}, 1},
      {"30 ms apart: both handled", {{0, kT}, {30, kT}}, {"start transcribe Ctrl+Space", "start transcribe Ctrl+Space"}, 0},
      {"dropped presses do not move the reference",
       {{0, kT}, {20, kT}, {40, kT}},
       {"start transcribe Ctrl+Space", "start transcribe Ctrl+Space"},
       1},
      {"one reference for all bindings", {{0, kT}, {10, kTp}}, {"start transcribe Ctrl+Space"}, 1},
      {"a clock that went backwards counts as no time", {{0, kT}, {-50, kT}}, {"start transcribe Ctrl+Space"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.world.start_records = false;
    long base = f.clock_ms;
    for (auto [at, id] : row.presses) {
      // Set from `base` instead of added up, so offsets all count from the first press and may be
      // negative.
      f.clock_ms = base + at;
      f.press(id);
    }
    EXPECT_EQ(f.world.take(), row.starts);
    // The text stops before the id, so drops of either binding are counted.
    EXPECT_EQ(f.capture.count(log::Level::debug, "Debounced press for '"), row.debounced);
  }
}

// The first four presses fall at 1000, 1100, 1120 and 1130. Measured from the first, the one at
// 1120 would be 120 ms old and stop the recording; it is dropped because the busy press at 1100 is
// the reference.
TEST(Coordinator, BusyAndFailedPressesMoveTheReferenceTimeAndReleasesAreNeverDebounced) {
  Fixture f;
  f.press(kT);  // recording
  f.advance(100);
  f.press(kTp);  // busy, ignored, but accepted as the latest press
  f.advance(20);
  f.press(kT);  // 20 ms after the busy press: dropped
  EXPECT_EQ(describe(f.stage()), "Recording(transcribe)");
  EXPECT_EQ(f.capture.count(log::Level::debug, "Debounced press for 'transcribe'"), 1u);
  f.advance(10);
  f.press(kT);  // 30 ms after it: stops
  EXPECT_EQ(describe(f.stage()), "Processing");

  // The release follows after 1 ms, well inside the debounce window. Dropping it would leave a
  // push-to-talk recording running with the key already up.
  Fixture ptt;
  ptt.press(kT, true);
  ptt.advance(1);
  ptt.release(kT);
  EXPECT_EQ(ptt.world.take(), (std::vector<std::string>{"start transcribe Ctrl+Space", "stop transcribe Ctrl+Space"}));
  EXPECT_EQ(describe(ptt.stage()), "Processing");
}

TEST(Coordinator, AFailingActionIsLoggedAndTheCoordinatorKeepsServingFromIdle) {
  Fixture f;
  f.world.throw_on_start = true;
  // Returns only once on_handled has run, so the thread has outlived the exception by the next
  // line.
  f.press(kT);
  EXPECT_TRUE(f.capture.contains(log::Level::error, "Transcription coordinator panicked: start blew up"));
  EXPECT_EQ(describe(f.stage()), "Idle");

  f.world.throw_on_start = false;
  f.advance(100);
  f.press(kT);
  EXPECT_EQ(describe(f.stage()), "Recording(transcribe)");

  f.world.throw_on_stop = true;  // not even an exception type of ours
  f.advance(100);
  f.press(kT);
  EXPECT_TRUE(f.capture.contains(log::Level::error, "Transcription coordinator panicked: unknown exception"));
  // Idle and not Processing: only a processing-finished message leads out of Processing, and a
  // stop that threw may have left no task to send one, so later presses would stay ignored.
  EXPECT_EQ(describe(f.stage()), "Idle");

  f.world.throw_on_stop = false;
  f.advance(100);
  f.world.take();
  f.press(kT);
  EXPECT_EQ(f.world.take(), std::vector<std::string>{"start transcribe Ctrl+Space"});
  // This warning would mean the thread had ended and taken its channel with it.
  EXPECT_FALSE(f.capture.contains(log::Level::warn, "Transcription coordinator channel closed"));
}

TEST(Coordinator, CancelEntryRunsTheInjectedCancelPath) {
  HeadlessApp app;
  std::atomic<int> cancels{0};
  auto coordinator = Coordinator::start(app.app(), CoordinatorDeps{.cancel_current_operation = [&](const desktop::App&) { ++cancels; }});
  coordinator->cancel_current_operation(app.app());
  // Read without any wait, so the cancel path must have run before the call returned.
  EXPECT_EQ(cancels.load(), 1);
}

// The guard of a processing task: the cancel shortcut goes, the coordinator
// hears of the end, and the main window comes back unless the copy overlay
// will bring it back on dismissal.
struct GuardRow {
  const char* name;
  // Only what the guard is told; the window itself starts hidden and minimized in each row.
  bool was_visible;
  std::optional<bool> restore_flag;  // nothing: no copy overlay state registered
  bool with_coordinator;
  // Also stands for "not minimized" and "regular activation policy"; the three must change
  // together.
  bool main_shown;
};

// The window returns when it was visible and restore_flag is not true; a missing copy overlay
// state counts like false.
TEST(ProcessingFinishedGuard, Table) {
  std::vector<GuardRow> rows = {
      {"was visible, no copy overlay state", true, std::nullopt, true, true},
      {"was visible, copy overlay will not restore", true, false, true, true},
      {"was visible, copy overlay restores later", true, true, true, false},
      {"was hidden", false, false, true, false},
      {"no coordinator: nothing sent", true, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created even when it is not registered, so the last row can check that it received nothing.
    auto coordinator = std::make_shared<testing::RecordingCoordinator>();
    std::atomic<int> unregistered{0};
    HeadlessApp h([&](desktop::AppBuilder& b) {
      // Registered under the interface type because managed state is looked up by type; under the
      // deduced type the guard would not find it.
      if (row.with_coordinator) b.manage<TranscriptionCoordinator>(coordinator);
      b.manage(std::make_shared<overlay::CancelShortcutHooks>(
          overlay::CancelShortcutHooks{{}, [&](const desktop::App&) { ++unregistered; }}));
      if (row.restore_flag) {
        auto state = std::make_shared<overlay::CopyOverlayState>();
        state->restore_main_window = *row.restore_flag;
        b.manage(state);
      }
    });
    // Hidden, minimized and accessory are the opposite of what a restored window must show, so a
    // guard that did nothing would fail the main_shown rows.
    ASSERT_TRUE(h.app().create_window(desktop::WindowConfig{.label = "main", .visible = false}));
    h.backend().minimize("main");
    (void)h.app().set_activation_policy(desktop::ActivationPolicy::accessory);
    { ProcessingFinishedGuard guard(h.app(), row.was_visible); }
    // Once in every row, whether or not a coordinator exists or the window comes back.
    EXPECT_EQ(unregistered.load(), 1);
    EXPECT_EQ(coordinator->events(),
              row.with_coordinator ? std::vector<std::string>{"processing_finished"} : std::vector<std::string>{});
    auto main = h.backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->visible, row.main_shown);
    EXPECT_EQ(main->minimized, !row.main_shown);
    EXPECT_EQ(h.app().activation_policy() == desktop::ActivationPolicy::regular, row.main_shown);
    // Bringing the window back must not take the keyboard focus.
    EXPECT_FALSE(main->focused);
  }
}

}  // namespace
}  // namespace vellacor::transcription_coordinator
