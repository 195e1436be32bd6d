#pragma once
// The file-transcription command: one audio or video file to timed text.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_file_transcription_commands(CommandTable& table);

}  // namespace vellacor::commands
