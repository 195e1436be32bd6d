#pragma once
// The language-model commands: which models a post-processing provider serves.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_llm_commands(CommandTable& table);

}  // namespace vellacor::commands
