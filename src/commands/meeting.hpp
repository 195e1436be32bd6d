#pragma once
// The meeting commands of the pages: start and stop of the microphone and
// the system-audio sources.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_meeting_commands(CommandTable& table);

}  // namespace vellacor::commands
