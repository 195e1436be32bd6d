/*
 * Turns the command line of a second launch into one action on the running instance: a toggle
 * press, a cancel, or showing the main window. The else-if chain picks a single branch, so one
 * launch never triggers two actions.
 */
#include <algorithm>

#include "core/log.hpp"
#include "signal_handle/signal_handle.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace vellacor::signal_handle {

void handle_second_instance(const desktop::App& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/, const ShowMainWindow& show_main_window) {
  // Compares whole arguments, so "--cancel=1" does not match "--cancel".
  auto has = [&](std::string_view option) { return std::ranges::find(args, option) != args.end(); };
  // The first present option of this list wins, wherever it stands.
  if (args.empty()) {
    show_main_window(app);
  } else if (has("--toggle-transcription")) {
    coordinator_input_step(app, "transcribe", "CLI");
  } else if (has("--toggle-post-process")) {
    coordinator_input_step(app, "transcribe_with_post_process", "CLI");
  } else if (has("--cancel")) {
    if (auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>())
      coordinator->cancel_current_operation(app);
    else
      log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
  } else {
    show_main_window(app);
  }
}

}  // namespace vellacor::signal_handle
