#pragma once
// Meeting mode as the shell reaches it (the tray menu, the meeting and
// history commands, the exit path): managed state of the application,
// fetched by type. The manager itself is MeetingManagerImpl (manager.hpp),
// registered under this type at start-up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace vellacor::managers::meeting {

class MeetingManager {
 public:
  virtual ~MeetingManager() = default;

  virtual bool is_mic_active() const = 0;
  virtual bool is_system_audio_active() const = 0;

  // Start a source and emit "meeting-state-changed"; the error text is for
  // the user ("Model is not loaded. Please download and load a model in
  // Settings first.", ...). The language is accepted and not used.
  virtual std::expected<void, std::string> start_meeting_mic(const desktop::App& app,
                                                             std::optional<std::string> language) = 0;
  virtual std::expected<void, std::string> start_meeting_system_audio(const desktop::App& app) = 0;
  // Stop a source when it runs, end the session when none is left, and emit
  // "meeting-state-changed". They do not fail.
  virtual void stop_meeting_mic(const desktop::App& app) = 0;
  virtual void stop_meeting_system_audio(const desktop::App& app) = 0;

  // The meeting_sessions row segments are being stored under, if any.
  virtual std::optional<std::int64_t> current_session_id() const = 0;
  // The orderly exit: stops both sources, waiting at most `limit` for their
  // queued segments, then ends the session.
  virtual void shutdown(std::chrono::milliseconds limit) = 0;
};

// The registered manager; null only while start-up is still running.
inline std::shared_ptr<MeetingManager> lookup_meeting_manager_state(const desktop::App& app) {
  return app.try_state<MeetingManager>();
}

}  // namespace vellacor::managers::meeting
