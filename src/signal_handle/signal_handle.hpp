#pragma once
// Dictation from outside the application: SIGUSR1 / SIGUSR2 and second
// launches feed the transcription coordinator like a shortcut press.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"

namespace vellacor::signal_handle {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::signal_handle";

// Sends the coordinator one toggle press (is_pressed true, push_to_talk
// false); without a registered coordinator the input is dropped with a warning.
void coordinator_input_step(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text);

// Handlers for SIGUSR1 and SIGUSR2 that only record the signal and wake the
// waiter through a pipe. One registration per process at a time.
class SignalRegistration {
 public:
  static std::expected<std::shared_ptr<SignalRegistration>, std::string> create();
  ~SignalRegistration();  // restores the handlers it replaced
  SignalRegistration(const SignalRegistration&) = delete;
  SignalRegistration& operator=(const SignalRegistration&) = delete;

  // Blocks until signals are pending and returns them in increasing number
  // order, each once however often it arrived. Nothing once the registration
  // is closed (after any signal still pending) or the wait failed.
  std::optional<std::vector<int>> wait();
  // Wakes the waiter for good.
  void close();

 private:
  SignalRegistration(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_;
  int write_fd_;
  std::atomic<bool> closed_{false};
  bool restored_ = false;
};

// The listener: hands each pending SIGUSR1 / SIGUSR2 to the coordinator
// until the registration is closed.
void signal_listener_thread(std::shared_ptr<SignalRegistration> registration, desktop::App app);

// The signal the web view's JavaScript engine uses to suspend threads for
// its collector, chosen so that it never meets SIGUSR1 or SIGUSR2.
int engine_gc_signal();

// Points the JavaScript engine at `engine_gc_signal()` (through its own
// switch, or its environment variable where the library lacks the switch),
// unless the variable already names another signal that the program does
// not use; a variable naming one of ours is removed. By default the engine
// takes SIGUSR1: with our handler in place its collector waits for ever and
// the whole process locks up. Must run before any web view or JavaScript
// context exists and before other threads start (it changes the environment).
void reserve_dictation_signals();

// Installs the SIGUSR1 / SIGUSR2 handlers as early as possible: a signal
// that arrives before the listener runs is held and handed to the
// coordinator once `start_signal_listener` is called. Then unblocks both in
// the calling thread: the executable blocks them before it loads the
// application, and signals pending since are handed over like later ones.
// Idempotent.
std::expected<void, std::string> install_signal_handlers();

// Starts the listener on a detached thread of its own (installing the
// handlers first if that has not happened); it lives as long as the process.
std::expected<void, std::string> start_signal_listener(desktop::App app);

using ShowMainWindow = std::function<void(const desktop::App&)>;

// What a second launch asks of the running instance. `args` starts with the
// executable path; the working directory is not used.
void handle_second_instance(const desktop::App& app, const std::vector<std::string>& args,
                            const std::string& cwd, const ShowMainWindow& show_main_window);

}  // namespace vellacor::signal_handle
