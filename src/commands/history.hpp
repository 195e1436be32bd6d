#pragma once
// The history commands of the pages: listing, saved flags, renaming,
// deletion with recordings, retention settings, and the recordings' paths.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_history_commands(CommandTable& table);

}  // namespace vellacor::commands
