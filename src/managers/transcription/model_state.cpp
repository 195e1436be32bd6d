/*
 * Builds the events that report a speech model's state and turns them into JSON. The factories
 * fill the struct by position, in the order type, id, name, error, so reordering its fields would
 * put values under the wrong keys.
 */
#include "managers/transcription/model_state.hpp"

namespace vellacor::transcription {

ModelStateEvent ModelStateEvent::loading_started(std::string id) {
  return {"loading_started", std::move(id), std::nullopt, std::nullopt};
}
ModelStateEvent ModelStateEvent::loading_completed(std::string id, std::string name) {
  return {"loading_completed", std::move(id), std::move(name), std::nullopt};
}
ModelStateEvent ModelStateEvent::loading_failed(std::string id, std::string name, std::string error) {
  return {"loading_failed", std::move(id), std::move(name), std::move(error)};
}
ModelStateEvent ModelStateEvent::unloaded(std::optional<std::string> error) {
  return {"unloaded", std::nullopt, std::nullopt, std::move(error)};
}
ModelStateEvent ModelStateEvent::selection_changed(std::string id, std::string name) {
  return {"selection_changed", std::move(id), std::move(name), std::nullopt};
}

nlohmann::ordered_json model_state_payload(const ModelStateEvent& e) {
  // Both branches name the JSON type because the conditional operator needs one common type for a
  // string and a null.
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these four assignments fix the order of the keys.
  o["event_type"] = e.event_type;
  o["model_id"] = text(e.model_id);
  o["model_name"] = text(e.model_name);
  o["error"] = text(e.error);
  return o;
}

}  // namespace vellacor::transcription
