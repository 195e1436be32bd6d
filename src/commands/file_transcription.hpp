#pragma once
// The file-transcription commands: one audio or video file to timed text,
// stopping the ones under way, and keeping a result in the history.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_file_transcription_commands(CommandTable& table);

}  // namespace vellacor::commands
