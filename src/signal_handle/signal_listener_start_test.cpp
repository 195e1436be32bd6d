// The process-wide path of start-up: handlers installed first thing, the
// listener started once the application exists. A process has one listener,
// so these cases run in an executable of their own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "desktop/testing.hpp"
#include "signal_handle/signal_handle.hpp"
#include "transcription_coordinator/testing.hpp"

using namespace vellacor;
using desktop::test_support::HeadlessApp;
using transcription_coordinator::TranscriptionCoordinator;
using transcription_coordinator::testing::RecordingCoordinator;

namespace {

const std::string kPostProcess = "input transcribe_with_post_process SIGUSR1 pressed=true ptt=false";
const std::string kTranscribe = "input transcribe SIGUSR2 pressed=true ptt=false";

struct AppWithCoordinator {
  std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
  HeadlessApp app{[this](desktop::AppBuilder& b) { b.manage<TranscriptionCoordinator>(coordinator); }};
};

TEST(SignalStartUp, SignalsDuringSetUpReachTheListenerWhenItStarts) {
  // The executable holds both signals before it loads the application: one
  // arrives then and waits in the mask.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, nullptr), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);

  ASSERT_TRUE(signal_handle::install_signal_handlers());
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  EXPECT_FALSE(sigismember(&now, SIGUSR1) || sigismember(&now, SIGUSR2)) << "the handlers let them through";
  // A second call (as a later start-up step makes) must keep what is held.
  ASSERT_TRUE(signal_handle::install_signal_handlers());
  // Set-up is still running: a signal neither ends the process nor waits for
  // a listener to exist.
  ASSERT_EQ(::raise(SIGUSR1), 0);

  AppWithCoordinator first;
  ASSERT_TRUE(signal_handle::start_signal_listener(first.app.app()));
  ASSERT_TRUE(first.coordinator->wait_for(2));
  // Held signals come in signal order, each once.
  EXPECT_EQ(first.coordinator->events(), (std::vector<std::string>{kPostProcess, kTranscribe}));

  // Once it runs, a signal goes straight through.
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_TRUE(first.coordinator->wait_for(3));
  EXPECT_EQ(first.coordinator->events().back(), kTranscribe);

  // A later application in the same process takes over the one listener.
  AppWithCoordinator second;
  ASSERT_TRUE(signal_handle::start_signal_listener(second.app.app()));
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(second.coordinator->wait_for(1));
  EXPECT_EQ(second.coordinator->events(), std::vector<std::string>{kPostProcess});
  EXPECT_EQ(first.coordinator->events().size(), 3u);
}

}  // namespace
