#include "commands/segments_arg.hpp"

namespace vellacor::commands {
namespace {

std::expected<history::FileTranscriptionSegment, std::string> read_segment(const Json& v) {
  if (!v.is_object())
    return std::unexpected("invalid type: " + describe_json(v) + ", expected struct FileTranscriptionSegment");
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
  for (auto [name, slot] :
       {std::pair{"start_time_sec", &out.start_time_sec}, std::pair{"end_time_sec", &out.end_time_sec}}) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    auto f = read_f64(*it);
    if (!f) return std::unexpected(f.error());
    *slot = *f;
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<history::FileTranscriptionSegment>>, std::string>
read_file_transcription_segments(const Args& args) {
  auto raw = args.get_optional<Json>("file_transcription_segments");
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<std::vector<history::FileTranscriptionSegment>>();
  const std::string key = camel_case_key("file_transcription_segments");
  if (!(*raw)->is_array())
    return std::unexpected(args.invalid(key, "invalid type: " + describe_json(**raw) + ", expected a sequence"));
  std::vector<history::FileTranscriptionSegment> out;
  for (const auto& item : **raw) {
    auto seg = read_segment(item);
    if (!seg) return std::unexpected(args.invalid(key, seg.error()));
    out.push_back(std::move(*seg));
  }
  return std::optional(std::move(out));
}

}  // namespace vellacor::commands
