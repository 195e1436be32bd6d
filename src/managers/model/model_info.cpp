/*
 * Turns a model's catalogue entry into JSON for the pages, text for logs, and the paths of its
 * files on disk. The three path helpers derive the finished, downloading and unpacking names from
 * the same filename, so they always sit side by side. Both text forms take the engine's name from
 * one table indexed by the enum.
 */
#include "managers/model/model_info.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace vellacor::model {
namespace {

// The 64-bit float whose shortest text is the shortest text of `f`, so that
// 0.72f is written as 0.72 and not as 0.7200000286102295.
nlohmann::ordered_json score_json(float f) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same float;
  // reading those digits as a double gives the value to store.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Must stay in the declaration order of EngineType, whose values are used as indexes.
constexpr std::array<std::string_view, 6> kEngineTexts{"Whisper",    "Parakeet", "Moonshine", "MoonshineStreaming",
                                                       "SenseVoice", "GigaAM"};

}  // namespace

// There is no range check, so the value has to be one of the declared engines.
std::string_view engine_type_text(EngineType type) { return kEngineTexts[static_cast<std::size_t>(type)]; }

nlohmann::ordered_json model_info_to_json(const ModelInfo& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["description"] = m.description;
  o["filename"] = m.filename;
  // A model without a download address keeps the key with null, so the pages see the same keys for
  // every entry.
  o["url"] = m.url ? nlohmann::ordered_json(*m.url) : nlohmann::ordered_json(nullptr);
  o["size_mb"] = m.size_mb;
  o["is_downloaded"] = m.is_downloaded;
  o["is_downloading"] = m.is_downloading;
  o["partial_size"] = m.partial_size;
  o["is_directory"] = m.is_directory;
  o["engine_type"] = engine_type_text(m.engine_type);
  o["accuracy_score"] = score_json(m.accuracy_score);
  o["speed_score"] = score_json(m.speed_score);
  o["supports_translation"] = m.supports_translation;
  o["is_recommended"] = m.is_recommended;
  o["supported_languages"] = m.supported_languages;
  o["is_custom"] = m.is_custom;
  return o;
}

std::filesystem::path model_path(const std::filesystem::path& models_dir, const ModelInfo& info) {
  return models_dir / info.filename;
}

std::filesystem::path partial_path(const std::filesystem::path& models_dir, const ModelInfo& info) {
  return models_dir / (info.filename + ".partial");
}

std::filesystem::path extracting_path(const std::filesystem::path& models_dir, const ModelInfo& info) {
  return models_dir / (info.filename + ".extracting");
}

std::string model_info_debug_text(const ModelInfo& m) {
  // Quotes and escapes as JSON does; dump throws on text that is not valid UTF-8.
  auto q = [](std::string_view s) { return nlohmann::json(s).dump(); };
  std::string langs;
  // The separator goes before each item but the first, so an empty list prints as "[]".
  for (const auto& l : m.supported_languages) langs += (langs.empty() ? "" : ", ") + q(l);
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(
      "ModelInfo {{ id: {}, name: {}, description: {}, filename: {}, url: {}, size_mb: {}, is_downloaded: {}, "
      "is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {}, accuracy_score: {}, speed_score: {}, "
      "supports_translation: {}, is_recommended: {}, supported_languages: [{}], is_custom: {} }}",
      q(m.id), q(m.name), q(m.description), q(m.filename), m.url ? "Some(" + q(*m.url) + ")" : std::string("None"),
      m.size_mb, b(m.is_downloaded), b(m.is_downloading), m.partial_size, b(m.is_directory),
      engine_type_text(m.engine_type), m.accuracy_score, m.speed_score, b(m.supports_translation),
      b(m.is_recommended), langs, b(m.is_custom));
}

}  // namespace vellacor::model
