// Long sessions of the real executable: a dictation that records for
// minutes, and an application that keeps the microphone open for minutes,
// must each still finish a dictation afterwards and quit on SIGTERM. The web
// view's JavaScript engine collects garbage in our process during such runs;
// it once stopped the whole application for good after about two minutes.
#include <gtest/gtest.h>

#include <cstdio>

#include "clipboard/testing/key_recorder.hpp"
#include "dictation_session.hpp"

namespace vellacor::e2e {
namespace {

using namespace std::chrono_literals;
using clipboard::test_support::KeyRecorder;

constexpr std::string_view kModelText = "The tiny model wrote this.";

// Five minutes unless the environment asks for another length.
std::chrono::seconds long_run() {
  if (const char* s = std::getenv("VELLACOR_LONG_RUN_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return std::chrono::minutes(5);
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void play(const fs::path& speech) {
  const char* sink = std::getenv("VELLACOR_TEST_SINK");
  const auto command = fmt::format("paplay --device='{}' '{}'", sink ? sink : "", speech.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(LongRunE2E, LongRecordingAndLongAlwaysOnSessionStillDictate) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the X display of the test services";
  ASSERT_NE(std::getenv("VELLACOR_TEST_SINK"), nullptr) << "needs the sound server of the test services";
  TempDir speech_dir;
  const auto speech = make_padded_speech(speech_dir.path());
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  KeyRecorder target;
  ASSERT_EQ(target.error(), "");

  const fs::path model = fs::path(VELLACOR_FIXTURES_DIR) / "e2e_tiny.bin";
  DictationSession recording(model, speech);  // records the whole time
  DictationSession always_on(model, speech);  // microphone open the whole time
  recording.write_settings();
  always_on.write_settings([](settings::AppSettings& s) { s.always_on_microphone = true; });
  ASSERT_TRUE(recording.start()) << read_file(recording.box().stderr_path());
  ASSERT_TRUE(always_on.start()) << read_file(always_on.box().stderr_path());

  ::kill(recording.pid(), SIGUSR2);
  ASSERT_TRUE(recording.wait_count("Recording started in ", 1)) << recording.log();

  const auto until = std::chrono::steady_clock::now() + long_run();
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(alive(recording.pid())) << recording.log();
    ASSERT_TRUE(alive(always_on.pid())) << always_on.log();
    std::this_thread::sleep_for(1s);
  }

  // The long recording ends with speech and is transcribed and pasted.
  play(speech);
  recording.stop_dictation();
  EXPECT_TRUE(target.wait_until([&] { return target.pastes().size() == 1; }, 90s)) << recording.log();
  EXPECT_TRUE(recording.wait_count("Text pasted successfully", 1, 30s)) << recording.log();

  // The always-on application takes a dictation as on its first minute (its
  // microphone is open already: no "Recording started" line), by the other
  // signal, the one the engine would otherwise have taken.
  ::kill(always_on.pid(), SIGUSR1);
  ASSERT_TRUE(always_on.wait_count("TranscribeAction::start completed in ", 1)) << always_on.log();
  play(speech);
  always_on.stop_dictation(SIGUSR1);
  EXPECT_TRUE(target.wait_until([&] { return target.pastes().size() == 2; }, 90s)) << always_on.log();
  EXPECT_TRUE(always_on.wait_count("Text pasted successfully", 1, 30s)) << always_on.log();

  const auto pastes = target.pastes();
  ASSERT_EQ(pastes.size(), 2u);
  for (const auto& p : pastes) EXPECT_EQ(p.text, kModelText);
  for (const auto* session : {&recording, &always_on}) {
    auto rows = session->history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, kModelText);
  }

  // A locked-up application ignores SIGTERM and is killed after a while.
  for (auto* session : {&recording, &always_on}) {
    const auto run = session->stop();
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

}  // namespace
}  // namespace vellacor::e2e
