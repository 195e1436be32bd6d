// The meeting sources on the real sound server: speech made by espeak-ng is
// played into the test null sink, whose monitor is both the default input
// device and what the system-audio capture listens to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "managers/meeting/mic_capture.hpp"
#include "managers/meeting/system_audio_source.hpp"
#include "system_audio_capture/system_audio_capture.h"

namespace vellacor::managers::meeting {
namespace {

class RealSourcesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VELLACOR_TEST_SINK")) return;
    dir_ = std::filesystem::temp_directory_path() / ("vellacor-meeting-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    speech_ = dir_ / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -s 170 -w '" + speech_.string() + "' 'Action items for next week.'").c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!std::getenv("VELLACOR_TEST_SINK")) GTEST_SKIP() << "needs the test sound server (svc_run.sh)";
  }
  static void play() {
    ASSERT_EQ(std::system(("paplay -d " + std::string(std::getenv("VELLACOR_TEST_SINK")) + " '" + speech_.string() +
                           "'").c_str()),
              0);
  }
  // Drains the channel until it closes; the loudest sample and the count.
  static std::pair<float, std::size_t> drain(core::Receiver<SampleBuffer>& rx) {
    float peak = 0;
    std::size_t n = 0;
    while (auto b = rx.recv()) {
      n += b->size();
      for (float v : *b) peak = std::max(peak, std::fabs(v));
    }
    return {peak, n};
  }

  static inline std::filesystem::path dir_;
  static inline std::filesystem::path speech_;
};

TEST_F(RealSourcesTest, MicrophoneThreadCapturesTheDefaultInput) {
  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  auto [stop_tx, stop_rx] = core::channel<StopSignal>(1);
  auto [start_tx, start_rx] = core::reply_channel<StartResult>();
  std::thread io(meeting_mic_io_thread, std::move(sample_tx), std::move(stop_rx), std::move(start_tx), std::nullopt);
  auto started = start_rx.recv();
  ASSERT_TRUE(started && started->has_value()) << (started ? started->error() : "no handshake");
  EXPECT_EQ(**started, 16000u);

  std::pair<float, std::size_t> got;
  std::thread consumer([&] { got = drain(sample_rx); });
  play();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_tx = {};
  io.join();
  consumer.join();  // ends because the stream released the last sender
  EXPECT_GT(got.first, 0.1f) << "the speech did not come back";
  EXPECT_GT(got.second, 16000u) << "less than a second of audio";
}

// Points the sound-server client at nothing while it lives.
class UnreachableServer {
 public:
  UnreachableServer() {
    if (const char* s = std::getenv("PULSE_SERVER")) saved_ = s;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/vellacor/native", 1);
  }
  ~UnreachableServer() {
    if (saved_) ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(RealSourcesTest, SystemAudioSourceDeliversWhatIsPlayedUntilStopped) {
  log::Capture logs;
  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  auto started = start_system_audio_capture(std::move(sample_tx));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto [stop_tx, stop_rx] = core::channel<StopSignal>(1);
  std::thread io(meeting_system_audio_io_thread, std::move(stop_rx));

  std::pair<float, std::size_t> got;
  std::thread consumer([&] { got = drain(sample_rx); });
  play();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_tx = {};
  io.join();
  consumer.join();  // the emptied slot closed the channel
  EXPECT_GT(got.first, 0.1f) << "the speech did not come back";
  EXPECT_GT(got.second, kSystemAudioRate) << "less than a second of audio";
  EXPECT_TRUE(logs.contains(log::Level::debug, "System audio IO thread exiting"));
  EXPECT_EQ(system_audio_stop(), -1) << "the capture was left running";
}

TEST_F(RealSourcesTest, SystemAudioQueueIsBoundedAndTakesEmptyBlocks) {
  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  ASSERT_TRUE(start_system_audio_capture(std::move(sample_tx)).has_value());
  // The monitor delivers silence continuously; nobody reads for a while.
  play();
  play();
  std::size_t queued = 0;
  SampleBuffer b;
  while (sample_rx.try_recv(b) == core::RecvStatus::ok) ++queued;
  EXPECT_EQ(queued, kSampleChannelCapacity);
  // A block without samples still arrives, as an empty buffer.
  system_audio_sample_callback(&b.emplace_back(), 0);
  bool saw_empty = false;
  for (int i = 0; i < 40 && !saw_empty; ++i) {
    if (sample_rx.recv_for(b, std::chrono::milliseconds(200)) != core::RecvStatus::ok) break;
    saw_empty = b.empty();
  }
  EXPECT_TRUE(saw_empty);
  stop_system_audio_capture();
  EXPECT_FALSE(sample_rx.recv().has_value()) << "the channel stayed open";
}

TEST_F(RealSourcesTest, SystemAudioStopsPromptlyWhenNobodyReadsTheChannel) {
  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  ASSERT_TRUE(start_system_audio_capture(std::move(sample_tx)).has_value());
  // The monitor keeps delivering blocks; the channel fills and stays full.
  play();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto stopped = std::async(std::launch::async, [] { stop_system_audio_capture(); });
  const bool prompt = stopped.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // A capture stuck on the full channel waits for a reader: read so that
  // the test itself can end.
  SampleBuffer b;
  while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) (void)sample_rx.try_recv(b);
  EXPECT_TRUE(prompt) << "stopping the capture waited for the channel's reader";
  EXPECT_EQ(system_audio_stop(), -1) << "the capture was left running";
}

TEST_F(RealSourcesTest, SystemAudioFailedStartLeavesTheSlotEmpty) {
  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  std::expected<void, std::string> started;
  {
    UnreachableServer unreachable;
    started = start_system_audio_capture(std::move(sample_tx));
  }
  ASSERT_FALSE(started.has_value());
  const std::string prefix = "system_audio_start failed (code ";
  EXPECT_EQ(started.error().rfind(prefix, 0), 0u) << started.error();
  EXPECT_NE(started.error().find("): " + std::string(system_audio_last_error())), std::string::npos);
  const float block[] = {0.5f};
  system_audio_sample_callback(block, 1);
  SampleBuffer b;
  EXPECT_EQ(sample_rx.try_recv(b), core::RecvStatus::closed);
}

TEST_F(RealSourcesTest, SystemAudioSecondStartDropsTheEarlierSender) {
  auto [a_tx, a_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  auto [b_tx, b_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  ASSERT_TRUE(start_system_audio_capture(std::move(a_tx)).has_value());
  ASSERT_TRUE(start_system_audio_capture(std::move(b_tx)).has_value());
  while (a_rx.recv()) {
  }  // ends: A's channel has closed
  // An idle null sink hands its monitor silence in blocks of about two
  // seconds; something playing makes B's samples flow at once.
  play();
  SampleBuffer b;
  EXPECT_EQ(b_rx.recv_for(b, std::chrono::seconds(10)), core::RecvStatus::ok);
  stop_system_audio_capture();
  EXPECT_EQ(system_audio_stop(), -1);
}

}  // namespace
}  // namespace vellacor::managers::meeting
