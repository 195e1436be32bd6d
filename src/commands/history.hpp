#pragma once
// The history commands of the pages: listing, saved flags, renaming,
// deletion with recordings, retention settings, and the recordings' paths.
#include "commands/dispatcher.hpp"
#include "managers/history/retention.hpp"

namespace vellacor::commands {

void register_history_commands(CommandTable& table);

// The retention reader the history manager is created with: the two settings
// as the store holds them at the moment of the call.
history::RetentionSettings retention_settings_from_store();

}  // namespace vellacor::commands
