#pragma once
// One entry of the model catalogue and the speech engine it runs on.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::model {

// Declaration order is the order the pages know; texts below.
enum class EngineType { Whisper, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM };

// "Whisper", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice", "GigaAM".
std::string_view engine_type_text(EngineType type);

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;  // file, or directory for is_directory, inside the models directory
  std::optional<std::string> url;
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::Whisper;
  float accuracy_score = 0.0f;
  float speed_score = 0.0f;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool is_custom = false;

  bool operator==(const ModelInfo&) const = default;
};

// The entry as the pages receive it: keys in field order, the two scores in
// the shortest text of their 32-bit value (null when not finite).
nlohmann::ordered_json model_info_to_json(const ModelInfo& info);

// "ModelInfo { id: \"x\", ..., is_custom: false }", every field in order, for
// debug logs.
std::string model_info_debug_text(const ModelInfo& info);

// Where a model's files live inside the models directory.
std::filesystem::path model_path(const std::filesystem::path& models_dir, const ModelInfo& info);
std::filesystem::path partial_path(const std::filesystem::path& models_dir, const ModelInfo& info);
std::filesystem::path extracting_path(const std::filesystem::path& models_dir, const ModelInfo& info);

}  // namespace vellacor::model
