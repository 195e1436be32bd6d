// The capture on the real sound server: speech made by espeak-ng is played
// into the default sink (the test null sink) and must come back through the
// callback from the sink's monitor.
#include "system_audio_capture/system_audio_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Tallies what one callback receives. The capture's delivery thread writes through add while the
// test thread reads through count and loudest, so these methods share the mutex.
struct Received {
  std::mutex mutex;
  std::int64_t samples = 0;
  double peak = 0;
  bool zero_count_pointer_null = false;
  std::thread::id thread;

  void add(const float* data, std::int64_t count) {
    std::lock_guard lock(mutex);
    if (count == 0 && data == nullptr) zero_count_pointer_null = true;
    // The peak is the largest absolute value, so a negative swing counts too, and it only grows
    // until reset.
    for (std::int64_t i = 0; i < count; ++i) peak = std::max(peak, static_cast<double>(std::fabs(data[i])));
    samples += count;
    thread = std::this_thread::get_id();
  }
  // Clears the tallies only; the thread id and the null-pointer flag carry over from one test to
  // the next.
  void reset() {
    std::lock_guard lock(mutex);
    samples = 0;
    peak = 0;
  }
  std::int64_t count() {
    std::lock_guard lock(mutex);
    return samples;
  }
  double loudest() {
    std::lock_guard lock(mutex);
    return peak;
  }
};

// The C callback has no user argument, so the receivers are globals with one plain function each.
// Passing a different function to each start shows which capture delivered.
Received first;
Received second;
void to_first(const float* data, std::int64_t count) { first.add(data, count); }
void to_second(const float* data, std::int64_t count) { second.add(data, count); }

class SystemAudioCaptureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the variable dir_ stays empty, SetUp skips each test and TearDownTestSuite has
    // nothing to remove. Otherwise the speech is synthesised once and shared by the tests.
    if (!std::getenv("VELLACOR_TEST_SINK")) return;
    dir_ = std::filesystem::temp_directory_path() / ("vellacor-sysaudio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    speech_ = dir_ / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -s 170 -w '" + speech_.string() + "' 'Meeting notes, second item.'").c_str()),
              0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!std::getenv("VELLACOR_TEST_SINK")) GTEST_SKIP() << "needs the test sound server (svc_run.sh)";
    first.reset();
    second.reset();
  }
  // Also runs after a failed ASSERT has cut a test short, so no capture leaks into the next one;
  // when nothing runs, the -1 is simply ignored.
  void TearDown() override { system_audio_stop(); }

  // Plays into the default sink, which is what the capture listens to.
  static void play() { ASSERT_EQ(std::system(("paplay '" + speech_.string() + "'").c_str()), 0); }
  // Gives blocks still on their way time to arrive once paplay has exited. The capture asks for
  // blocks of about 100 ms, so 400 ms spans roughly four.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

  static inline std::filesystem::path dir_;
  static inline std::filesystem::path speech_;
};

// One test walks the module from its very first call, since last-error is
// null only until a start has ended.
TEST_F(SystemAudioCaptureTest, StartStopAndLastErrorThroughALifetime) {
  EXPECT_EQ(system_audio_last_error(), nullptr);
  EXPECT_EQ(system_audio_stop(), -1);
  EXPECT_EQ(system_audio_last_error(), nullptr);

  // A server that cannot be reached fails the start with its error.
  const std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/vellacor/native", 1);
  const auto code = system_audio_start(&to_first);
  // Restored before anything else needs the server: later starts read this variable in the
  // process, and paplay inherits it. An empty value is put back as unset.
  if (server.empty()) ::unsetenv("PULSE_SERVER"); else ::setenv("PULSE_SERVER", server.c_str(), 1);
  // A positive code is the sound server's own error; -1 would mean that no output device was
  // found.
  EXPECT_GT(code, 0);
  ASSERT_NE(system_audio_last_error(), nullptr);
  EXPECT_STRNE(system_audio_last_error(), "");
  // A failed start is never stored as the active capture, so there is nothing to stop.
  EXPECT_EQ(system_audio_stop(), -1);

  ASSERT_EQ(system_audio_start(&to_first), 0) << system_audio_last_error();
  ASSERT_NE(system_audio_last_error(), nullptr);
  EXPECT_STREQ(system_audio_last_error(), "");
  play();
  settle();
  // At 16000 samples a second, 8000 make half a second. Silence would count as well, so the peak
  // check below is what shows that sound was captured.
  EXPECT_GT(first.count(), 16000 / 2) << "less than half a second came back";
  EXPECT_GT(first.loudest(), 0.1) << "the speech did not come back";
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_FALSE(first.zero_count_pointer_null);

  EXPECT_EQ(system_audio_stop(), 0);
  EXPECT_STREQ(system_audio_last_error(), "");  // a stop leaves it alone
  // Stop clears the callback under the loop's lock, so this count is already final when it is
  // read.
  const auto after_stop = first.count();
  play();
  settle();
  EXPECT_EQ(first.count(), after_stop) << "the callback ran after stop returned";
  EXPECT_EQ(system_audio_stop(), -1);
}

TEST_F(SystemAudioCaptureTest, AFailedStartLeavesTheRunningCaptureAlone) {
  ASSERT_EQ(system_audio_start(&to_first), 0) << system_audio_last_error();
  const std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/vellacor/native", 1);
  // The new capture is built apart from the running one and takes its place only on success, so
  // this failure discards just the new one.
  EXPECT_NE(system_audio_start(&to_second), 0);
  if (server.empty()) ::unsetenv("PULSE_SERVER"); else ::setenv("PULSE_SERVER", server.c_str(), 1);

  // Drops what arrived earlier, so the peak below can only come from sound received after the
  // failed start.
  first.reset();
  play();
  settle();
  EXPECT_GT(first.loudest(), 0.1);
  EXPECT_EQ(second.count(), 0);
  EXPECT_EQ(system_audio_stop(), 0);
}

TEST_F(SystemAudioCaptureTest, ASecondStartReplacesAndEndsTheFirst) {
  ASSERT_EQ(system_audio_start(&to_first), 0) << system_audio_last_error();
  ASSERT_EQ(system_audio_start(&to_second), 0) << system_audio_last_error();
  // Read only after the second start has returned: the old capture is stopped once the new stream
  // is ready, so until then the first callback may still be called.
  const auto first_before = first.count();
  play();
  settle();
  EXPECT_GT(second.loudest(), 0.1);
  EXPECT_EQ(first.count(), first_before) << "the replaced capture went on delivering";
  EXPECT_EQ(system_audio_stop(), 0);
  EXPECT_EQ(system_audio_stop(), -1);
}

// A chosen output device is captured by its description; one that no device
// has falls back to the default device.
TEST_F(SystemAudioCaptureTest, TheChosenOutputDeviceIsCapturedByItsDescription) {
  // The process id keeps the sink name apart from those of other runs. Playback addresses the sink
  // by this name, while the capture looks it up by description.
  const std::string sink = "vellacor_second_sink_" + std::to_string(::getpid());
  // One word: this sound server's module arguments take no quoted blanks.
  const std::string description = "Vellacor-Second-Output";
  // pactl prints the index of the loaded module, which is kept in a file so that the same module
  // can be unloaded later.
  const std::string module_file = (dir_ / "module").string();
  ASSERT_EQ(std::system(("pactl load-module module-null-sink sink_name=" + sink +
                         " sink_properties=device.description=" + description + " > '" + module_file + "'")
                            .c_str()),
            0);
  std::string module;
  std::ifstream(module_file) >> module;
  ASSERT_FALSE(module.empty());
  // Unloads from a destructor so that the extra sink also goes away when an ASSERT below returns
  // early.
  struct Unload {
    std::string module;
    ~Unload() { (void)std::system(("pactl unload-module " + module).c_str()); }
  } unload{module};
  // A failed ASSERT in here leaves only the lambda, not the test; the failure is still recorded.
  auto play_into = [&](const std::string& device) {
    ASSERT_EQ(std::system(("paplay --device=" + device + " '" + speech_.string() + "'").c_str()), 0);
  };

  ASSERT_EQ(system_audio_start_from(&to_first, description.c_str()), 0) << system_audio_last_error();
  play();  // the default sink: not what was chosen
  settle();
  // This quiet check must come before playing into the chosen sink, since the peak never falls by
  // itself. The limit of 0.01 lies well under the 0.1 expected of speech.
  EXPECT_LT(first.loudest(), 0.01) << "the default device was captured instead of the chosen one";
  play_into(sink);
  settle();
  EXPECT_GT(first.loudest(), 0.1) << "the chosen device's speech did not come back";
  EXPECT_EQ(system_audio_stop(), 0);

  // The lookup by description finds no sink and yields an empty text, which sends the start on to
  // the default sink's monitor instead of failing.
  ASSERT_EQ(system_audio_start_from(&to_second, "No Such Output"), 0) << system_audio_last_error();
  play();
  settle();
  EXPECT_GT(second.loudest(), 0.1) << "an unknown device did not fall back to the default one";
  EXPECT_EQ(system_audio_stop(), 0);
}

}  // namespace
