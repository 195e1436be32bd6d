/*
 * Gives each test its own directory under the system's temporary path, into which it can write
 * single files or copy a whole model directory.
 */
#pragma once
// Fixtures of the Moonshine tests: the generated model directories and a
// scratch directory that removes itself.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vellacor::speech_engines::moonshine_testing {

inline const std::filesystem::path kModels = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "moonshine_engine";

class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    // The process id separates test processes running side by side and the counter separates
    // instances within one process. A directory left behind under the same name is cleared first.
    path_ = std::filesystem::temp_directory_path() /
            ("vellacor-moonshine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // A copy of one generated model directory.
  std::filesystem::path copy_model(std::string_view name) const {
    const auto dir = path_ / name;
    std::filesystem::copy(kModels / name, dir, std::filesystem::copy_options::recursive);
    return dir;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vellacor::speech_engines::moonshine_testing
