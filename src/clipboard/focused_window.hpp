#pragma once
// Which application has the keyboard, by the class its window gives itself
// (WM_CLASS): terminal emulators take the paste on other keys than other
// applications do.
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/input_simulator.hpp"

namespace vellacor::clipboard {

struct WindowClass {
  std::string instance;  // "xterm"
  std::string name;      // "XTerm"
};

// The class of the window manager's active window, else of the window with
// the input focus (or the nearest of its ancestors that has one).
std::optional<WindowClass> focused_window_class(InputSimulator& simulator);

// Terminal emulators send Ctrl+V to the program inside as ^V; they paste on
// Shift+Insert, from the PRIMARY selection.
bool is_terminal(const WindowClass& window);

}  // namespace vellacor::clipboard
