#pragma once
// State of the copy overlay shared by the dictation flow and the overlay
// commands; registered at start-up with everything at zero.
#include <atomic>
#include <cstdint>
#include <memory>

#include "desktop/app.hpp"

namespace vellacor::overlay {

struct CopyOverlayState {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> visible{false};
  std::atomic<bool> restore_main_window{false};
};

inline std::shared_ptr<CopyOverlayState> lookup_copy_overlay_state(const desktop::App& app) {
  return app.try_state<CopyOverlayState>();
}

}  // namespace vellacor::overlay
