#pragma once
// Fixtures for the microphone tests: a private temporary directory and speech
// made with espeak-ng at test time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"
#include "audio_toolkit/audio/host/test_host.hpp"

namespace vellacor::audio::test_support {

using TempDir = vellacor::core::TempDir;

inline bool run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return rc == 0;
}

inline constexpr const char* kSentence = "Please write this down. The quick brown fox jumps over the lazy dog.";

// espeak-ng speech (22050 Hz, 16-bit mono) in `dir`.
inline std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& name = "speech.wav",
                                         const char* sentence = kSentence) {
  auto path = dir / name;
  run("espeak-ng -s 150 -w '" + path.string() + "' '" + sentence + "'");
  return path;
}

// The source with `silence` seconds of silence before and after it.
inline audio_toolkit::host::testing::Source with_silence(audio_toolkit::host::testing::Source s, double silence) {
  const auto pad = static_cast<std::size_t>(silence * s.rate) * s.channels;
  std::vector<double> out(pad, 0.0);
  out.insert(out.end(), s.samples.begin(), s.samples.end());
  out.insert(out.end(), pad, 0.0);
  s.samples = std::move(out);
  return s;
}

}  // namespace vellacor::audio::test_support
