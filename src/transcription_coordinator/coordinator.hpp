#pragma once
// The transcription coordinator as the shell reaches it: managed state of the
// application, fetched by type, absent until start-up creates it.
//
// Interface only. The implementation (the coordinator thread fed by a channel
// of coordinator commands, its stages, and the cancel path that stops the
// recording, resets the overlay and tray and then tells the coordinator)
// comes with the dictation flow.
#include <string>

#include "desktop/app.hpp"

namespace vellacor::transcription_coordinator {

class TranscriptionCoordinator {
 public:
  virtual ~TranscriptionCoordinator() = default;

  // Queues one input for the coordinator thread; callable from any thread,
  // never blocks. A closed channel drops the input with a warning.
  virtual void send_input(std::string binding_id, std::string shortcut_text, bool is_pressed,
                          bool push_to_talk) = 0;

  // Entry of the cancel path: discards the recording in flight, marks its
  // transcription stale and tells the coordinator. Callable from any thread,
  // never fails.
  virtual void cancel_current_operation(const desktop::App& app) = 0;
};

}  // namespace vellacor::transcription_coordinator
