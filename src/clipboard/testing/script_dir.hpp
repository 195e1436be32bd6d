#pragma once
// Test helpers for helper programs: a scratch directory for shell scripts and
// what they write, and whether a process has ended.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vellacor::clipboard::test_support {

struct ScriptDir {
  ScriptDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellacor-scripts-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  std::filesystem::path script(const std::string& name, const std::string& body,
                               std::filesystem::perms perms = std::filesystem::perms::owner_all) const {
    auto p = path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, perms);
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path path;
};

// Gone, or a zombie nobody reaps (no init in a container).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace vellacor::clipboard::test_support
