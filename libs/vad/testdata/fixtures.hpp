#pragma once
// Test fixtures made at test time: a private temporary directory and the
// output of external tools (python3-onnx, espeak-ng, sox) written into it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"

namespace vellacor::vad::test {

using TempDir = vellacor::core::TempDir;

// Runs a shell command; false (with the command in the test log) on failure.
inline bool run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return rc == 0;
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  return out;
}

}  // namespace vellacor::vad::test
