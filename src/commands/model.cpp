/*
 * Puts the model commands into the command table and parses the unload choice that a page sends.
 * Handlers that need a manager fetch it from the application's managed state on each call, and a
 * bad argument or a failed lookup is returned before anything changes. The selected model lives in
 * the settings while the loaded one belongs to the transcription manager, so the two can differ.
 * Selecting takes the load guard, writes the selection, then loads and puts the old selection back
 * if that fails; deleting clears a matching selection before the files go.
 */
#include "commands/model.hpp"

#include "core/log.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"

namespace vellacor::commands {
namespace {

using model::ModelManager;
using transcription::TranscriptionManager;

constexpr std::string_view kLogTarget = "vellacor_app_lib::commands::models";

std::expected<std::shared_ptr<ModelManager>, std::string> models(const desktop::App& app, const Args& a) {
  return state<ModelManager>(app, a.command(), "model_manager");
}

std::expected<std::shared_ptr<TranscriptionManager>, std::string> transcriber(const desktop::App& app,
                                                                               const Args& a) {
  return state<TranscriptionManager>(app, a.command(), "transcription_manager");
}

// Looks at is_downloaded alone, so a download that is still running does not count.
bool any_downloaded(const ModelManager& m) {
  for (const auto& info : m.get_available_models())
    if (info.is_downloaded) return true;
  return false;
}

// Runs `body` with the model id argument and the catalogue.
template <typename F>
CommandResult with_model_id(const desktop::App& app, const Args& a, F&& body) {
  // Asked for as "model_id" here, but pages send the key as "modelId", and the error for a missing
  // key names that form.
  auto id = a.get<std::string>("model_id");
  if (!id) return std::unexpected(id.error());
  auto m = models(app, a);
  if (!m) return std::unexpected(m.error());
  return body(*id, **m);
}

// Selects and loads a model in one command. Everything that can refuse the request is checked
// before the settings are written, so a refusal leaves the old selection in place; the guard is
// dropped on every return path when it goes out of scope.
CommandResult set_active_model(const desktop::App& app, const Args& a) {
  auto id = a.get<std::string>("model_id");
  if (!id) return std::unexpected(id.error());
  auto m = models(app, a);
  if (!m) return std::unexpected(m.error());
  auto t = transcriber(app, a);
  if (!t) return std::unexpected(t.error());

  // Held until the reply: background loads stay away and transcription waits.
  auto guard = (*t)->try_start_loading();
  // An empty guard means that another load holds the flag; the command refuses at once instead of
  // waiting for it.
  if (!guard) return std::unexpected(std::string("Model load already in progress"));
  auto info = (*m)->get_model_info(*id);
  if (!info) return std::unexpected("Model not found: " + *id);
  if (!info->is_downloaded) return std::unexpected("Model not downloaded: " + *id);

  // Both are read inside the update that changes the selection, so they belong to the very
  // settings being replaced. Going from "tiny-a" to "tiny-b", previous becomes "tiny-a".
  std::string previous;
  settings::ModelUnloadTimeout policy{};
  auto report = settings::update_settings([&](settings::AppSettings& s) {
    previous = s.selected_model;
    policy = s.model_unload_timeout;
    s.selected_model = *id;
  });
  // A failed write ends the command before any event or load.
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  // With this policy only the selection is recorded. A model loaded earlier stays loaded, so the
  // status command can go on naming the old model while the selection names the new one.
  if (policy == settings::ModelUnloadTimeout::immediately) {
    (*t)->emit_model_state(transcription::ModelStateEvent::selection_changed(*id, info->name));
    log::info(kLogTarget, "Model selection changed to {} (not loading — unload set to Immediately).", *id);
    return Json(nullptr);
  }
  // The selection was already written, so a failed load has to undo it. The previous value may be
  // empty, and then the empty selection comes back.
  if (auto loaded = (*t)->load_model(*id); !loaded) {
    settings::update_settings([&](settings::AppSettings& s) { s.selected_model = previous; });
    return std::unexpected(loaded.error());
  }
  return Json(nullptr);
}

// Both managers are fetched first, so a failed lookup changes nothing. The id is compared with the
// stored selection, not with the loaded model: with "broken" selected and "tiny-b" loaded,
// deleting "tiny-b" leaves the engine alone.
CommandResult delete_model(const desktop::App& app, const Args& a) {
  auto id = a.get<std::string>("model_id");
  if (!id) return std::unexpected(id.error());
  auto m = models(app, a);
  if (!m) return std::unexpected(m.error());
  auto t = transcriber(app, a);
  if (!t) return std::unexpected(t.error());
  // The selection goes first, so that nothing loads the model while its
  // files disappear; it stays cleared even when the removal then fails.
  if (settings::get_settings().selected_model == *id) {
    (*t)->unload_model();
    settings::update_settings([](settings::AppSettings& s) { s.selected_model.clear(); });
  }
  if (auto deleted = (*m)->delete_model(*id); !deleted) return std::unexpected(deleted.error());
  return Json(nullptr);
}

}  // namespace

// Takes "min2" or {"sec5": null} and turns both into the enum through the same text lookup. The
// error has no argument name in it; the calling command adds that.
std::expected<settings::ModelUnloadTimeout, std::string> read_model_unload_timeout(const Json& v) {
  auto from_text = [](const std::string& text) -> std::expected<settings::ModelUnloadTimeout, std::string> {
    if (auto t = settings::enum_from_text<settings::ModelUnloadTimeout>(text)) return *t;
    std::string expected;
    // The first name opens with a bare backtick and later ones with a comma before it, which gives
    // `a`, `b`, `c`.
    for (auto name : settings::EnumTexts<settings::ModelUnloadTimeout>::texts)
      expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
    return std::unexpected("unknown variant `" + text + "`, expected one of " + expected);
  };
  if (v.is_string()) return from_text(v.get<std::string>());
  if (v.is_object()) {
    // Refuses the empty object as well as one with several keys, so begin() below has exactly one
    // entry to read.
    if (v.size() != 1) return std::unexpected(std::string("invalid type: map, expected a single-key map naming a variant"));
    const auto entry = v.begin();
    // The value is checked before the key, so {"sec5": 1} is refused for its number although the
    // key is a known name.
    if (!entry.value().is_null())
      return std::unexpected("invalid type: " + describe_json(entry.value()) + ", expected unit");
    return from_text(entry.key());
  }
  return std::unexpected("invalid type: " + describe_json(v) + ", expected enum ModelUnloadTimeout");
}

void register_model_commands(CommandTable& t) {
  t.add("get_available_models", Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto m = models(app, a);
    if (!m) return std::unexpected(m.error());
    Json list = Json::array();
    for (const auto& info : (*m)->get_available_models()) list.push_back(Json(model::model_info_to_json(info)));
    return list;
  });

  // An unknown id is answered with null as a success, unlike in set_active_model, where it is an
  // error.
  t.add("get_model_info", Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
    return with_model_id(app, a, [](const std::string& id, ModelManager& m) -> CommandResult {
      auto info = m.get_model_info(id);
      if (!info) return Json(nullptr);
      return Json(model::model_info_to_json(*info));
    });
  });

  // The answer comes only when the download stops. One that was cancelled also answers null, so a
  // page learns of the cancel from the event and not from this reply.
  t.add("download_model", Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
    return with_model_id(app, a, [](const std::string& id, ModelManager& m) -> CommandResult {
      if (auto r = m.download_model(id); !r) return std::unexpected(r.error());
      return Json(nullptr);
    });
  });

  t.add("delete_model", Mode::async, &delete_model);

  // The prompt lane keeps the cancel from queuing behind the shared workers. Downloads occupy
  // those until they stop, so a cancel waiting for a free worker could come too late to be of use.
  t.add(
      "cancel_download", Mode::async,
      [](const desktop::App& app, const Args& a) -> CommandResult {
        return with_model_id(app, a, [](const std::string& id, ModelManager& m) -> CommandResult {
          // Reports nothing back, so the command succeeds even when no download is running.
          m.cancel_download(id);
          return Json(nullptr);
        });
      },
      Lane::prompt);

  t.add("set_active_model", Mode::async, &set_active_model);

  // Gives the stored selection, which may not be loaded; get_transcription_model_status gives the
  // loaded model.
  t.add("get_current_model", Mode::async, [](const desktop::App&, const Args&) -> CommandResult {
    return Json(settings::get_settings().selected_model);
  });

  t.add("get_transcription_model_status", Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto tm = transcriber(app, a);
    if (!tm) return std::unexpected(tm.error());
    auto current = (*tm)->current_model();
    return current ? Json(*current) : Json(nullptr);
  });

  // True while no model is loaded, whether or not a load is running.
  t.add("is_model_loading", Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto tm = transcriber(app, a);
    if (!tm) return std::unexpected(tm.error());
    return Json(!(*tm)->current_model().has_value());
  });

  // Both names share one handler, so the second too answers true only for a finished download.
  for (const char* name : {"has_any_models_available", "has_any_models_or_downloads"}) {
    t.add(name, Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
      auto m = models(app, a);
      if (!m) return std::unexpected(m.error());
      return Json(any_downloaded(**m));
    });
  }

  t.add("set_model_unload_timeout", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    // Read as raw JSON because the choice may be a string or an object.
    auto raw = a.get<Json>("timeout");
    if (!raw) return std::unexpected(raw.error());
    auto timeout = read_model_unload_timeout(*raw);
    // Wrapped so that the message names the argument; the settings have not been touched yet.
    if (!timeout) return std::unexpected(a.invalid("timeout", timeout.error()));
    auto report = settings::update_settings([&](settings::AppSettings& s) { s.model_unload_timeout = *timeout; });
    if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
    return Json(nullptr);
  });

  t.add("get_model_load_status", Mode::sync, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto tm = transcriber(app, a);
    if (!tm) return std::unexpected(tm.error());
    const bool loaded = (*tm)->is_model_loaded();
    const auto current = (*tm)->current_model();
    nlohmann::ordered_json status;
    status["is_loaded"] = loaded;
    status["current_model"] = current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json(nullptr);
    return Json(status);
  });

  // Does not ask whether a model is loaded, and leaves the stored selection as it is.
  t.add("unload_model_manually", Mode::sync, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto tm = transcriber(app, a);
    if (!tm) return std::unexpected(tm.error());
    (*tm)->unload_model();
    return Json(nullptr);
  });
}

}  // namespace vellacor::commands
