#pragma once
// The model commands: the catalogue, downloads, deletion, the selection and
// the load state of the transcription engine.
#include "commands/dispatcher.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::commands {

void register_model_commands(CommandTable& table);

// The page's form of an unload choice: its stored text, or an object whose
// only key is that text with a null value. The error is the reader's text.
std::expected<settings::ModelUnloadTimeout, std::string> read_model_unload_timeout(const Json& value);

}  // namespace vellacor::commands
