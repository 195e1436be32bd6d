// The meeting sources on the real sound server: speech made by espeak-ng is
// played into the test null sink, whose monitor is both the default input
// device and what the system-audio capture listens to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "managers/meeting/mic_capture.hpp"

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

}  // namespace
}  // namespace vellacor::managers::meeting
