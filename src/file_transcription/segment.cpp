/*
 * Converts transcript segments to ordered JSON and extracts a path's extension.
 */
#include "file_transcription/segment.hpp"

#include <filesystem>

namespace vellacor::file_transcription {

nlohmann::ordered_json to_json(const TranscriptionSegment& s) {
  nlohmann::ordered_json j;
  j["index"] = s.index;
  j["text"] = s.text;
  // Wrapping the number gives both branches one JSON type, so zero stays 0.0 and only an absent
  // time becomes null.
  j["start_time_sec"] = s.start_time_sec ? nlohmann::ordered_json(*s.start_time_sec) : nullptr;
  j["end_time_sec"] = s.end_time_sec ? nlohmann::ordered_json(*s.end_time_sec) : nullptr;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<TranscriptionSegment>& segments) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : segments) out.push_back(to_json(s));
  return out;
}

std::optional<std::string> file_extension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", ".bashrc" nothing and "a." an empty string.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace vellacor::file_transcription
