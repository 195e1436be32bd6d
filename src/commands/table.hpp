#pragma once
// The table of every command the pages can call. Each area registers its
// commands from its own source file in this directory.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

// Built once at start-up.
CommandTable build_command_table();

}  // namespace vellacor::commands
