/*
 * Tests the signal path with real signals sent to the test process, and the second-launch options
 * with plain calls. A RecordingCoordinator receives the inputs and keeps them as lines of text,
 * which the cases compare with the expected lines. Each signal case holds its own
 * SignalRegistration and lets it go at the end, because create() refuses a second one while the
 * first exists.
 */
#include "signal_handle/signal_handle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "transcription_coordinator/testing.hpp"

using namespace vellacor;
using desktop::test_support::HeadlessApp;
using signal_handle::SignalRegistration;
using transcription_coordinator::TranscriptionCoordinator;
using transcription_coordinator::testing::RecordingCoordinator;

namespace {

const std::string kPostProcessBySignal = "input transcribe_with_post_process SIGUSR1 pressed=true ptt=false";
const std::string kTranscribeBySignal = "input transcribe SIGUSR2 pressed=true ptt=false";
const std::string kTranscribeByCli = "input transcribe CLI pressed=true ptt=false";
const std::string kPostProcessByCli = "input transcribe_with_post_process CLI pressed=true ptt=false";

struct AppWithCoordinator {
  // Declared before the app, whose builder callback reads it: members are built in declaration
  // order.
  std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
  HeadlessApp app{[this](desktop::AppBuilder& b) {
    b.manage<TranscriptionCoordinator>(coordinator);
  }};
};

// Runs the listener on a thread of the test's own, so the test can close
// the registration and join it.
class Listener {
 public:
  // registration_ is declared before thread_, so it is set by the time the thread's arguments are
  // copied from it.
  Listener(std::shared_ptr<SignalRegistration> registration, desktop::App app)
      : registration_(std::move(registration)),
        thread_(signal_handle::signal_listener_thread, registration_, std::move(app)) {}
  // Signals still pending are handled before the listener ends.
  void stop() {
    // Lets the destructor call stop() again after a case has already done so.
    if (!thread_.joinable()) return;
    registration_->close();
    thread_.join();
  }
  ~Listener() { stop(); }

 private:
  std::shared_ptr<SignalRegistration> registration_;
  std::thread thread_;
};

std::shared_ptr<SignalRegistration> registered() {
  auto registration = SignalRegistration::create();
  // The streamed part runs only when the check fails, so error() is not called on a registration
  // that succeeded.
  EXPECT_TRUE(registration.has_value()) << registration.error();
  return registration ? *registration : nullptr;
}

TEST(SignalListener, SignalsBeforeAndAfterStartGiveOneInputEachInSignalOrder) {
  AppWithCoordinator fixture;
  log::Capture capture;
  auto registration = registered();
  ASSERT_TRUE(registration);

  // Before the listener runs: repeats coalesce, SIGUSR1 comes first.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  // raise() returns after the handler has run, so all five signals are recorded before the
  // listener starts: two flags, hence two inputs.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  Listener listener(registration, fixture.app.app());
  ASSERT_TRUE(fixture.coordinator->wait_for(2));

  // While it runs: delivered to the process, whichever thread takes it.
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  // Waits before sending the next signal; otherwise both could fall into one batch and come out
  // with SIGUSR1 first.
  ASSERT_TRUE(fixture.coordinator->wait_for(3));
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(fixture.coordinator->wait_for(4));
  listener.stop();

  // The first two lines are the batch from before the start, the last two the signals sent one by
  // one.
  EXPECT_EQ(fixture.coordinator->events(),
            (std::vector<std::string>{kPostProcessBySignal, kTranscribeBySignal, kTranscribeBySignal,
                                      kPostProcessBySignal}));
  // SIGUSR1 was sent three times, but the two early ones count as one: 1 + 1 = 2.
  EXPECT_EQ(capture.count(log::Level::debug, "Received SIGUSR1"), 2u);
  EXPECT_EQ(capture.count(log::Level::debug, "Received SIGUSR2"), 2u);
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("Received")) {
      EXPECT_EQ(r.target, "vellacor_app_lib::signal_handle");
    }
  }
}

TEST(SignalListener, WithoutCoordinatorTheInputIsDroppedWithAWarning) {
  HeadlessApp app;
  log::Capture capture;
  auto registration = registered();
  ASSERT_TRUE(registration);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  Listener listener(registration, app.app());
  // Joins the thread, so the signal has been dealt with before the log is checked.
  listener.stop();
  EXPECT_TRUE(capture.contains(log::Level::debug, "Received SIGUSR1"));
  ASSERT_EQ(capture.count(log::Level::warn, "TranscriptionCoordinator not initialized"), 1u);
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::warn) {
      EXPECT_EQ(r.target, "vellacor_app_lib::signal_handle");
    }
  }
}

// Does nothing: only its address matters, to tell which handler is installed.
void count_signal(int) {}

TEST(SignalRegistration, OneAtATimeAndHandlersRestoredAfterwards) {
  struct sigaction custom {};
  custom.sa_handler = count_signal;
  sigemptyset(&custom.sa_mask);
  struct sigaction saved {};
  // What was installed before the test is kept in `saved` and put back at the end.
  ASSERT_EQ(::sigaction(SIGUSR1, &custom, &saved), 0);
  {
    auto first = registered();
    ASSERT_TRUE(first);
    auto second = SignalRegistration::create();
    // The first registration still holds the wake-up slot, so create() gives up before it touches
    // a handler.
    EXPECT_FALSE(second.has_value());
    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    // The real handler is local to its own source file, so the test can only see that this one has
    // been replaced.
    EXPECT_NE(now.sa_handler, count_signal);
  }
  struct sigaction after {};
  ::sigaction(SIGUSR1, nullptr, &after);
  // Leaving the block destroyed the first registration, which put the handler back.
  EXPECT_EQ(after.sa_handler, count_signal);
  ::sigaction(SIGUSR1, &saved, nullptr);
  // Free again once the first is gone.
  EXPECT_TRUE(registered());
}

TEST(SignalRegistration, PendingSignalsAreHandedOutBeforeTheClose) {
  auto registration = registered();
  ASSERT_TRUE(registration);
  // Closed first, raised second: wait() looks at the flags before the closed state, so the signal
  // still comes out.
  registration->close();
  ASSERT_EQ(::raise(SIGUSR2), 0);
  auto batch = registration->wait();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch, std::vector<int>{SIGUSR2});
  // The first wait() cleared the flag, so only the close is left to report.
  EXPECT_FALSE(registration->wait().has_value());
}

// --- second launch -----------------------------------------------------------

struct LaunchCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> expected;  // coordinator events
  int shows;
};

TEST(SecondInstance, PrecedenceTable) {
  AppWithCoordinator fixture;
  const std::vector<LaunchCase> cases = {
      {"empty list", {}, {}, 1},
      {"executable only", {"/usr/bin/vellacor"}, {}, 1},
      {"toggle", {"/usr/bin/vellacor", "--toggle-transcription"}, {kTranscribeByCli}, 0},
      {"post-process", {"/usr/bin/vellacor", "--toggle-post-process"}, {kPostProcessByCli}, 0},
      {"cancel", {"/usr/bin/vellacor", "--cancel"}, {"cancel"}, 0},
      {"cancel before toggle: toggle wins", {"vellacor", "--cancel", "--toggle-transcription"}, {kTranscribeByCli}, 0},
      {"post-process before toggle: toggle wins",
       {"vellacor", "--toggle-post-process", "--toggle-transcription"}, {kTranscribeByCli}, 0},
      {"cancel and post-process: post-process wins", {"vellacor", "--cancel", "--toggle-post-process"},
       {kPostProcessByCli}, 0},
      {"start flags only", {"vellacor", "--start-hidden", "--no-tray", "--debug"}, {}, 1},
      {"deep link only", {"vellacor", "vellacor://open"}, {}, 1},
      {"case matters", {"vellacor", "--Toggle-Transcription"}, {}, 1},
      {"whole text only", {"vellacor", "--toggle-transcription=1", "x--cancel"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one coordinator and its events pile up, so a row is compared only from where
    // the previous one ended.
    auto before = fixture.coordinator->events().size();
    int shows = 0;
    signal_handle::handle_second_instance(fixture.app.app(), c.args, "/home/someone",
                                          [&](const desktop::App&) { ++shows; });
    auto events = fixture.coordinator->events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              c.expected);
    EXPECT_EQ(shows, c.shows);
  }
}

TEST(SecondInstance, BeforeTheCoordinatorExistsTogglesAreDroppedWithAWarning) {
  HeadlessApp app;
  log::Capture capture;
  int shows = 0;
  auto show = [&](const desktop::App&) { ++shows; };
  // None of the three falls back to showing the window; each logs one warning, which makes 3.
  for (const char* option : {"--toggle-transcription", "--toggle-post-process", "--cancel"}) {
    signal_handle::handle_second_instance(app.app(), {"vellacor", option}, "/", show);
  }
  EXPECT_EQ(shows, 0);
  EXPECT_EQ(capture.count(log::Level::warn, "TranscriptionCoordinator not initialized"), 3u);
  // Showing the window needs no coordinator, so this launch works even now.
  signal_handle::handle_second_instance(app.app(), {"vellacor", "--debug"}, "/", show);
  EXPECT_EQ(shows, 1);
}

}  // namespace
