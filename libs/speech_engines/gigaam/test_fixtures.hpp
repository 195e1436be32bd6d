#pragma once
// Fixtures of the GigaAM tests: the generated models and reference tensors.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vellacor::speech_engines::gigaam_testing {

inline const std::filesystem::path kDir = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "gigaam_engine";

// Raw little-endian float32 file written by the model generator.
inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace vellacor::speech_engines::gigaam_testing
