#pragma once
// Fixtures of the SenseVoice tests: the generated models, copied into model
// directories of the layout the engine expects.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speech_engines/common/test_data.hpp"

namespace vellacor::speech_engines::sense_voice_testing {

inline const std::filesystem::path kDir = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "sensevoice_engine";

using test_data::read_f32;

// A fresh, empty directory that is removed with the value.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vellacor-sensevoice-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Copies a generated fixture into the directory under `as`.
  void add(const std::string& fixture, const std::string& as) const {
    std::filesystem::copy_file(kDir / fixture, path_ / as, std::filesystem::copy_options::overwrite_existing);
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vellacor::speech_engines::sense_voice_testing
