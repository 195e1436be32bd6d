#include "commands/file_transcription.hpp"

#include "file_transcription/command.hpp"
#include "managers/history/history_manager.hpp"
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

// One FileTranscriptionSegment: "index" (u32) and "text" required, the two
// times optional (absent or null).
std::expected<history::FileTranscriptionSegment, std::string> read_segment(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + describe_json(v) + ", expected struct FileTranscriptionSegment");
  history::FileTranscriptionSegment out;
  auto index = v.find("index");
  if (index == v.end()) return std::unexpected(std::string("missing field `index`"));
  auto u = read_u64(*index);
  if (!u) return std::unexpected(u.error());
  if (*u > 0xffffffffu) return std::unexpected("invalid value: integer `" + std::to_string(*u) + "`, expected u32");
  out.index = static_cast<std::uint32_t>(*u);
  auto text = v.find("text");
  if (text == v.end()) return std::unexpected(std::string("missing field `text`"));
  auto t = read_string(*text);
  if (!t) return std::unexpected(t.error());
  out.text = std::move(*t);
  for (auto [name, slot] : {std::pair{"start_time_sec", &out.start_time_sec}, std::pair{"end_time_sec", &out.end_time_sec}}) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    auto f = read_f64(*it);
    if (!f) return std::unexpected(f.error());
    *slot = *f;
  }
  return out;
}

CommandResult save_file_transcription_to_history(const desktop::App& app, const Args& args) {
  auto file_path = args.get<std::string>("file_path");
  if (!file_path) return std::unexpected(file_path.error());
  auto file_name = args.get<std::string>("file_name");
  if (!file_name) return std::unexpected(file_name.error());
  auto text = args.get<std::string>("transcription_text");
  if (!text) return std::unexpected(text.error());
  auto raw = args.get_optional<Json>("file_transcription_segments");
  if (!raw) return std::unexpected(raw.error());
  std::optional<std::vector<history::FileTranscriptionSegment>> segments;
  if (*raw) {
    const std::string key = camel_case_key("file_transcription_segments");
    if (!(*raw)->is_array())
      return std::unexpected(args.invalid(key, "invalid type: " + describe_json(**raw) + ", expected a sequence"));
    segments.emplace();
    for (const auto& item : **raw) {
      auto seg = read_segment(item);
      if (!seg) return std::unexpected(args.invalid(key, seg.error()));
      segments->push_back(std::move(*seg));
    }
  }
  auto manager = state<history::HistoryManager>(app, args.command(), "history_manager");
  if (!manager) return std::unexpected(manager.error());

  auto saved = (*manager)->save_file_transcription(*file_path, *file_name, std::move(*text), std::move(segments));
  if (!saved) return std::unexpected(saved.error().message());
  return Json(nullptr);
}

}  // namespace

void register_file_transcription_commands(CommandTable& table) {
  table.add("transcribe_audio_file", Mode::async, transcribe_audio_file);
  table.add("save_file_transcription_to_history", Mode::async, save_file_transcription_to_history);
}

}  // namespace vellacor::commands
