#pragma once
// The setup step: runs once on the main thread when the loop is ready. It
// builds the main window, creates and registers every manager and shared
// state in a fixed order, starts the background threads, builds the panels
// and shows the main window unless the start is hidden.
#include <expected>
#include <string>

#include "desktop/app.hpp"

namespace vellacor::lib {

struct SetupFlags {
  bool start_hidden = false;
  bool no_tray = false;
  bool debug = false;
};

// A fatal start-up failure comes back as its message.
std::expected<void, std::string> setup_app(desktop::App& app, SetupFlags flags);
std::expected<void, std::string> initialize_app(desktop::App& app);

// Level number of the log file for a stored level: trace 5 ... error 1.
std::uint8_t file_level_for(bool debug, int stored_level_index);

}  // namespace vellacor::lib
