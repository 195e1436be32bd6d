#pragma once
// Running a helper program (the user's paste script, a typing tool) directly,
// without a shell: the arguments reach it exactly as given. It runs in a
// process group of its own, so that a time-out ends it together with
// whatever it started.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::clipboard {

struct ChildOutcome {
  enum class End { exited, signalled, timed_out };
  End end = End::exited;
  int exit_code = 0;  // End::exited
  int signal = 0;     // End::signalled
  std::string out, err;

  bool success() const { return end == End::exited && exit_code == 0; }
};

// Runs the program at argv[0] (a path, not looked up on PATH) with the other
// items as its arguments. Standard input is `input` when given, else empty.
// Blocks the calling thread until the program exits; past `timeout` its
// process group is killed. Fails only when the program cannot be started.
std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds timeout);

// An executable file of this name in a directory of $PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Without leading and trailing Unicode white space.
std::string trim_white_space(std::string_view text);

}  // namespace vellacor::clipboard
