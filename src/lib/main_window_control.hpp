#pragma once
// How modules below the shell bring the main window forward
// (`show_main_window`: activation policy Regular, unminimize, show, focus).
//
// Interface only. The shell's main-window code implements it with the setup
// step and registers it as managed state before anything can call it; until
// then a call finds nothing to do.
#include <memory>

#include "core/log.hpp"
#include "desktop/app.hpp"

namespace vellacor::lib {

class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  // Never fails towards the caller; callable from any thread.
  virtual void show_main_window(const desktop::App& app) = 0;
};

inline void show_main_window(const desktop::App& app) {
  if (auto control = app.try_state<MainWindowControl>()) {
    control->show_main_window(app);
  } else {
    log::debug("vellacor_app_lib", "show_main_window before start-up registered the main window");
  }
}

}  // namespace vellacor::lib
