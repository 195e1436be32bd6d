#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellacor::file_transcription {

// One timed piece of a file's transcript.
struct TranscriptionSegment {
  std::uint32_t index = 0;
  std::string text;
  std::optional<double> start_time_sec;
  std::optional<double> end_time_sec;
  bool operator==(const TranscriptionSegment&) const = default;
};

// The page's form: members in this order, an absent time as null.
nlohmann::ordered_json to_json(const TranscriptionSegment& segment);
nlohmann::ordered_json to_json(const std::vector<TranscriptionSegment>& segments);

// The text after the last dot of the path's last component; nothing for a
// name without a dot, a dot-file's only leading dot, or "..". A name ending
// in a dot has the empty extension.
std::optional<std::string> file_extension(const std::string& path);

}  // namespace vellacor::file_transcription
