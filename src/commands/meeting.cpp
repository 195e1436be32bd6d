#include "commands/meeting.hpp"

#include "managers/meeting/meeting_manager.hpp"

namespace vellacor::commands {

namespace {

using managers::meeting::MeetingManager;

// Synchronous: they run on the calling window's command thread (never the
// main thread), so a stop that waits for its last segments holds up only the
// later calls of that window.
template <typename F>
Body with_meeting(F body) {
  return [body](const desktop::App& app, const Args& a) -> CommandResult {
    auto manager = state<MeetingManager>(app, a.command(), "meeting_manager");
    if (!manager) return std::unexpected(manager.error());
    return body(app, **manager, a);
  };
}

CommandResult started(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

}  // namespace

void register_meeting_commands(CommandTable& t) {
  t.add("start_mic", Mode::sync, with_meeting([](const desktop::App& app, MeetingManager& m, const Args& a) {
          // Accepted and not used: the meeting follows the language setting.
          auto language = a.get_optional<std::string>("language");
          if (!language) return CommandResult(std::unexpected(language.error()));
          return started(m.start_meeting_mic(app, std::move(*language)));
        }));
  t.add("stop_mic", Mode::sync, with_meeting([](const desktop::App& app, MeetingManager& m, const Args&) {
          m.stop_meeting_mic(app);
          return CommandResult(Json(nullptr));
        }));
  t.add("start_system_audio", Mode::sync, with_meeting([](const desktop::App& app, MeetingManager& m, const Args&) {
          return started(m.start_meeting_system_audio(app));
        }));
  t.add("stop_system_audio", Mode::sync, with_meeting([](const desktop::App& app, MeetingManager& m, const Args&) {
          m.stop_meeting_system_audio(app);
          return CommandResult(Json(nullptr));
        }));
}

}  // namespace vellacor::commands
