#pragma once
// The post-processing commands of the settings pages: provider base URL, API
// key and model, the chosen provider, the prompt list and the custom words.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_post_process_commands(CommandTable& table);

}  // namespace vellacor::commands
