#pragma once
// "model-state-changed": every load, failed load, unload and recorded
// selection of a speech model, sent to every window.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellacor::transcription {

inline constexpr std::string_view kModelStateChangedEvent = "model-state-changed";

struct ModelStateEvent {
  std::string event_type;  // loading_started, loading_completed, loading_failed, unloaded, selection_changed
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;

  static ModelStateEvent loading_started(std::string id);
  static ModelStateEvent loading_completed(std::string id, std::string name);
  static ModelStateEvent loading_failed(std::string id, std::string name, std::string error);
  static ModelStateEvent unloaded(std::optional<std::string> error = std::nullopt);
  static ModelStateEvent selection_changed(std::string id, std::string name);

  bool operator==(const ModelStateEvent&) const = default;
};

// {"event_type":..,"model_id":..,"model_name":..,"error":..} in this order,
// absent values as null.
nlohmann::ordered_json model_state_payload(const ModelStateEvent& event);

}  // namespace vellacor::transcription
