/*
 * Forks a terminal emulator whose script switches the tty to raw, creates a ready file and then
 * copies its input into a second file, both in a temporary directory. The constructor returns
 * right after the fork, so a test first waits for the ready file and the active X window, then
 * pastes or types, then polls the second file for the bytes. The destructor ends and reaps the
 * child before it removes the directory.
 */
#include "clipboard/testing/terminal_window.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace vellacor::clipboard::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tests the predicate before the clock, so a zero timeout still gets one try, and the try after
// the last sleep counts even past the deadline.
template <typename Pred>
bool poll_until(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TerminalWindow::TerminalWindow(std::string program) : program_(std::move(program)) {
  std::string tmpl = (fs::temp_directory_path() / "vellacor-terminal-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  const auto script = dir_ / "catch.sh";
  // Raw and unechoed: the bytes arrive as the terminal sends them, and the
  // file holds nothing but what was pasted or typed.
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo -iexten\n: > '" << (dir_ / "ready").string() << "'\nexec cat > '"
                        << (dir_ / "received").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  pid_ = ::fork();
  // The child leaves through exec or _exit, so it does not run the parent's destructors, which
  // would delete the directory.
  if (pid_ == 0) {
    ::setsid();
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::execlp(program_.c_str(), program_.c_str(), "-e", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

TerminalWindow::~TerminalWindow() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // WNOHANG gives 0 while the terminal runs and its pid once reaped. A reaped pid may be reused,
    // so SIGKILL is sent only after a timeout.
    if (!poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool TerminalWindow::active() const {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool found = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* name = "_NET_ACTIVE_WINDOW";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr);
    auto* active = atom ? xcb_get_property_reply(
                              c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr)
                        : nullptr;
    if (active && active->format == 32 && xcb_get_property_value_length(active) >= 4) {
      xcb_window_t w = *static_cast<xcb_window_t*>(xcb_get_property_value(active));
      auto* cls = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                                         nullptr);
      if (cls && cls->format == 8) {
        std::string value(static_cast<const char*>(xcb_get_property_value(cls)),
                          static_cast<std::size_t>(xcb_get_property_value_length(cls)));
        // WM_CLASS holds instance and class, each ended by a zero byte, so "xterm", zero, "XTerm",
        // zero is cut to "xterm".
        found = value.substr(0, value.find('\0')) == program_;
      }
      std::free(cls);
    }
    std::free(active);
    std::free(atom);
  }
  xcb_disconnect(c);
  return found;
}

bool TerminalWindow::wait_ready(std::chrono::milliseconds timeout) const {
  return poll_until([&] { return fs::exists(dir_ / "ready") && active(); }, timeout);
}

std::string TerminalWindow::received() const {
  std::ifstream in(dir_ / "received", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TerminalWindow::wait_received(const std::string& text, std::chrono::milliseconds timeout) const {
  // Compares the whole file: a partial paste keeps polling, and one extra byte ends in a timeout.
  return poll_until([&] { return received() == text; }, timeout);
}

}  // namespace vellacor::clipboard::test_support
