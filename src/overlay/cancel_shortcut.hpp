#pragma once
// The temporary cancel shortcut as the dictation flow reaches it. The
// shortcut subsystem registers its implementation as managed state; until it
// has, both calls do nothing.
#include <functional>

#include "desktop/app.hpp"

namespace vellacor::overlay {

struct CancelShortcutHooks {
  // Each starts a background registration change and returns at once.
  std::function<void(const desktop::App&)> register_cancel_shortcut;
  std::function<void(const desktop::App&)> unregister_cancel_shortcut;
};

inline void register_cancel_shortcut(const desktop::App& app) {
  if (auto hooks = app.try_state<CancelShortcutHooks>(); hooks && hooks->register_cancel_shortcut)
    hooks->register_cancel_shortcut(app);
}

inline void unregister_cancel_shortcut(const desktop::App& app) {
  if (auto hooks = app.try_state<CancelShortcutHooks>(); hooks && hooks->unregister_cancel_shortcut)
    hooks->unregister_cancel_shortcut(app);
}

}  // namespace vellacor::overlay
