#pragma once
// What a binding does when its key combination is pressed and released. The
// action map (actions module) holds one shared action per binding id; the
// coordinator calls the transcribe bindings' actions on its own thread.
#include <string_view>

#include "desktop/app.hpp"

namespace vellacor::transcription_coordinator {

class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) = 0;
  virtual void stop(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) = 0;
};

}  // namespace vellacor::transcription_coordinator
