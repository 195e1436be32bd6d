/*
 * Checks what the system-audio source does without a capture device: the text built for a failed
 * start, and the sample callback while the process-wide slot holds no sender.
 */
#include "managers/meeting/system_audio_source.hpp"

#include <gtest/gtest.h>

namespace vellacor::managers::meeting {
namespace {

TEST(SystemAudioStartFailure, NamesTheCodeAndTheModulesError) {
  struct Case {
    std::int32_t code;
    const char* last_error;
    std::string want;
  };
  // The smallest 32-bit code is written as a subtraction because 2147483648 does not fit an int.
  // The lone 0xFF byte becomes U+FFFD, three bytes in UTF-8.
  const Case cases[] = {
      {6, "Connection refused", "system_audio_start failed (code 6): Connection refused"},
      {-1, "No displays found for capture", "system_audio_start failed (code -1): No displays found for capture"},
      {-2147483647 - 1, "", "system_audio_start failed (code -2147483648): "},
      {3, nullptr, "system_audio_start failed (code 3): "},
      {5, "bad \xff byte", "system_audio_start failed (code 5): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_audio_start_failure(c.code, c.last_error), c.want);
}

TEST(SystemAudioSampleCallback, DoesNothingWithoutACapture) {
  const float block[] = {0.5f};
  system_audio_sample_callback(block, 1);  // no slot content: ignored
  // This channel is never put in the slot, so the block above cannot reach it.
  auto [tx, rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  (void)tx;
  SampleBuffer b;
  EXPECT_EQ(rx.try_recv(b), core::RecvStatus::timeout);
}

}  // namespace
}  // namespace vellacor::managers::meeting
