/*
 * Starts from an empty table, lets the register function of each area add its commands in turn and
 * returns the result; an area whose call is left out here has no commands in the table.
 */
#include "commands/table.hpp"

#include "commands/account.hpp"
#include "commands/app.hpp"
#include "commands/audio.hpp"
#include "commands/bindings.hpp"
#include "commands/chat.hpp"
#include "commands/file_transcription.hpp"
#include "commands/history.hpp"
#include "commands/llm.hpp"
#include "commands/meeting.hpp"
#include "commands/model.hpp"
#include "commands/post_process.hpp"
#include "commands/setting_changes.hpp"

namespace vellacor::commands {

// One registration function per area, declared and defined beside its bodies.
// Add new areas here.

CommandTable build_command_table() {
  CommandTable table;
  register_app_commands(table);
  register_audio_commands(table);
  register_llm_commands(table);
  register_setting_commands(table);
  register_binding_commands(table);
  register_post_process_commands(table);
  register_model_commands(table);
  register_history_commands(table);
  register_file_transcription_commands(table);
  register_meeting_commands(table);
  register_chat_commands(table);
  register_account_commands(table);
  // Returned by value, so the caller owns the table and a second call would build a separate one.
  return table;
}

}  // namespace vellacor::commands
