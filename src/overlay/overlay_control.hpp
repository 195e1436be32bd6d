#pragma once
// The overlay operations the shell's commands call (dismissing the copy
// overlay).
//
// Interface only. The dictation flow implements it (hiding the recording
// overlay panel, bringing the main window back without focusing it) and
// registers it as managed state at start-up.
#include "desktop/app.hpp"

namespace vellacor::overlay {

class OverlayControl {
 public:
  virtual ~OverlayControl() = default;
  // Clears the copy overlay's visible flag and bumps its generation,
  // unregisters the cancel shortcut, tells the overlay page and hides the
  // panel.
  virtual void hide_recording_overlay(const desktop::App& app) = 0;
  // The dictation flow's own way back to the main window: shown, never
  // focused; silent when there is no main window.
  virtual void bring_back_main_window(const desktop::App& app) = 0;
};

}  // namespace vellacor::overlay
