/*
 * Checks the mono mixdown by building sample blocks as raw bytes and comparing the result frame by
 * frame. A table covers the formats and the degenerate sizes, and a separate test covers a block
 * that starts at an odd offset.
 */
#include "system_audio_capture/mix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vellacor::system_audio {
namespace {

template <typename T>
std::vector<unsigned char> bytes_of(std::vector<T> values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

struct Case {
  std::string name;
  std::vector<unsigned char> data;
  int channels;
  int bytes_per_sample;
  std::vector<float> expected;
};

TEST(MixToMono, MixesInterleavedBlocks) {
  // In the first case the frames are (1 - 1) / 2 = 0 and (16384 / 32767 + 0) / 2, about 0.25. The
  // 24-bit case has 18 bytes at 2 * 3 per frame, hence 3 zeros.
  const std::vector<Case> cases = {
      {"stereo 16-bit averages the channels", bytes_of<std::int16_t>({32767, -32767, 16384, 0}), 2, 2,
       {0.0f, 16384.0f / 32767.0f / 2.0f}},
      {"mono float is copied", bytes_of<float>({0.5f, -0.25f, 1.0f}), 1, 4, {0.5f, -0.25f, 1.0f}},
      {"stereo float averages", bytes_of<float>({1.0f, 0.0f, -0.5f, -0.5f}), 2, 4, {0.5f, -0.5f}},
      {"trailing partial frame is ignored", {0, 0, 0x80, 0x3f, 7, 7}, 1, 4, {1.0f}},
      {"24-bit samples give silence of the right length", std::vector<unsigned char>(9 * 2, 0x55), 2, 3,
       {0.0f, 0.0f, 0.0f}},
      {"less than one frame gives nothing", {1, 2, 3}, 1, 4, {}},
      {"no channels gives nothing", {1, 2, 3, 4}, 0, 4, {}},
      {"no bytes per sample gives nothing", {1, 2, 3, 4}, 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = mix_to_mono(c.data.data(), c.data.size(), c.channels, c.bytes_per_sample);
    // Fatal on a mismatch, because the loop below indexes both vectors by the size of one.
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << "sample " << i;
  }
}

TEST(MixToMono, ReadsUnalignedBlocks) {
  auto data = bytes_of<std::int16_t>({-32767, 32767});
  data.insert(data.begin(), 0);  // shift by one byte
  auto out = mix_to_mono(data.data() + 1, data.size() - 1, 1, 2);
  // Exact comparison works here since 32767 / 32767 is exactly 1.
  EXPECT_THAT(out, testing::ElementsAre(-1.0f, 1.0f));
}

}  // namespace
}  // namespace vellacor::system_audio
