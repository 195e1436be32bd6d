#pragma once
// Test helper: a real terminal emulator (xterm, or a VTE terminal such as
// sakura) on the display, running a shell that writes every byte it is given,
// unechoed, into a file. Started in a session of its own and ended by its
// process id.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vellacor::clipboard::test_support {

class TerminalWindow {
 public:
  // `program` takes "-e <command>" (xterm and the VTE terminals do).
  explicit TerminalWindow(std::string program);
  ~TerminalWindow();
  TerminalWindow(const TerminalWindow&) = delete;
  TerminalWindow& operator=(const TerminalWindow&) = delete;

  const std::string& program() const { return program_; }
  pid_t pid() const { return pid_; }
  // The shell inside reads its input, and the window manager's active window
  // is this terminal (its WM_CLASS instance is the program's name).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Whether the window manager's active window is this terminal now.
  bool active() const;
  // Everything the program inside has received.
  std::string received() const;
  bool wait_received(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string program_;
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

}  // namespace vellacor::clipboard::test_support
