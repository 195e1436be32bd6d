#pragma once
// The recording and copy overlays as the shell's commands reach them.
//
// `CopyOverlayState` is complete: the start-up step registers it with
// generation 0 and both flags off. `OverlayControl` is an interface only: the
// dictation flow implements it (hiding the recording overlay panel, bringing
// the main window back without focusing it) and registers it at start-up.
#include <atomic>
#include <cstdint>
#include <memory>

#include "desktop/app.hpp"

namespace vellacor::overlay {

struct CopyOverlayState {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> visible{false};              // the copy overlay shows
  std::atomic<bool> restore_main_window{false};  // the main window was visible before it appeared
};

inline std::shared_ptr<CopyOverlayState> lookup_copy_overlay_state(const desktop::App& app) {
  return app.try_state<CopyOverlayState>();
}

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
