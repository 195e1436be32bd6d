#include "commands/file_transcription.hpp"

#include "file_transcription/command.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace vellacor::commands {

namespace {

using transcription::TranscriptionManager;

CommandResult transcribe_audio_file(const desktop::App& app, const Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto manager = state<TranscriptionManager>(app, args.command(), "transcription_manager");
  if (!manager) return std::unexpected(manager.error());

  file_transcription::LocalTranscriber local{
      [m = *manager] { m->initiate_model_load(); },
      [m = *manager](std::vector<float> samples, bool unload_after) {
        return m->transcribe(std::move(samples), unload_after);
      }};
  auto segments = file_transcription::transcribe_audio_file(app, *path, local);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return Json(file_transcription::to_json(*segments));
}

}  // namespace

void register_file_transcription_commands(CommandTable& table) {
  table.add("transcribe_audio_file", Mode::async, transcribe_audio_file);
}

}  // namespace vellacor::commands
