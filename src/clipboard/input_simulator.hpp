#pragma once
// The keyboard and mouse input simulator that pasting and typing use: on X11
// a private connection to the display (its own source of synthetic events)
// on a server with XTEST and XInput 2.2, which is what "trusted for
// accessibility" means here. Created once the settings page reports the
// permission (`initialize_input_simulator`) and held as managed state.
//
// This file holds the creation and the state; keyboard.hpp sends keys and
// text on this connection.
#include <expected>
#include <memory>
#include <mutex>
#include <string>

struct xcb_connection_t;

namespace vellacor::clipboard {

class InputSimulator {
 public:
  // `display_name` null: $DISPLAY. Fails with the reason when the display
  // cannot be reached or lacks XTEST or XInput 2.2.
  static std::expected<std::unique_ptr<InputSimulator>, std::string> create(const char* display_name = nullptr);
  ~InputSimulator();
  InputSimulator(const InputSimulator&) = delete;
  InputSimulator& operator=(const InputSimulator&) = delete;

  xcb_connection_t* connection() const { return connection_; }

 private:
  explicit InputSimulator(xcb_connection_t* connection) : connection_(connection) {}
  xcb_connection_t* connection_;
};

// Managed state: absent until the simulator was created; users lock it.
struct InputSimulatorState {
  explicit InputSimulatorState(std::unique_ptr<InputSimulator> s) : simulator(std::move(s)) {}
  std::mutex mutex;
  std::unique_ptr<InputSimulator> simulator;
};

}  // namespace vellacor::clipboard
