/*
 * Implements small page commands as free functions with one signature, which register_app_commands
 * enters in the command table. A command reads its arguments, finds shared services as app state
 * by type, and returns JSON or an error text for the page; commands without a result return null.
 * Where a service is missing, some commands log it and still succeed, while others answer with an
 * error. The two late initialisations register app state when they finish, and a later call that
 * finds this state returns at once.
 */
#include "commands/app.hpp"

#include "clipboard/input_simulator.hpp"
#include "core/log.hpp"
#include "lib/logging_setup.hpp"
#include "lib/main_window.hpp"
#include "llm_client/apple_llm.hpp"
#include "llm_client/text.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/overlay_control.hpp"
#include "remote_stt/offered.hpp"
#include "settings/settings.hpp"
#include "shortcut/shortcut_layer.hpp"
#include "shortcut/shortcuts.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "updater/offered.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::commands {

namespace {

constexpr std::string_view kTarget = "vellacor_app_lib::commands";

using desktop::App;
namespace fs = std::filesystem;

// JSON null is the success value of a command that has no result, so a page can tell it from an
// error text.
CommandResult nothing() { return Json(nullptr); }

// A path as the pages get it: bytes that are not UTF-8 become U+FFFD.
Json path_text(const fs::path& p) { return Json(llm_client::to_valid_utf8(p.native())); }

// Takes the resolver's result unopened, so a failed lookup and a failed open each get their own
// prefix in front of the reason. With sub "recordings", a directory /data/app is opened as
// /data/app/recordings; an empty sub opens the directory itself.
CommandResult open_directory(const App& app, std::expected<fs::path, std::string> dir, std::string_view resolve_error,
                             std::string_view open_error, std::string_view sub = {}) {
  if (!dir) return std::unexpected(fmt::format("{}{}", resolve_error, dir.error()));
  auto path = sub.empty() ? *dir : *dir / std::string(sub);
  if (auto r = app.open_path(path); !r) return std::unexpected(fmt::format("{}{}", open_error, r.error()));
  return nothing();
}

CommandResult show_main_window_command(const App& app, const Args&) {
  lib::show_main_window(app);
  return nothing();
}

CommandResult cancel_operation(const App& app, const Args&) {
  // A missing coordinator means there is nothing to cancel, so the page still gets success and the
  // log gets a warning.
  if (auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>())
    coordinator->cancel_current_operation(app);
  else
    log::warn(kTarget, "TranscriptionCoordinator not initialized");
  return nothing();
}

CommandResult dismiss_copy_overlay_command(const App& app, const Args&) {
  auto state = overlay::lookup_copy_overlay_state(app);
  // An overlay that is not showing ends the call before the restore flag is read, so a pending
  // restore keeps its value.
  if (!state || !state->visible.load()) return nothing();
  auto control = app.try_state<overlay::OverlayControl>();
  if (!control) {
    log::debug(kTarget, "Copy overlay shown before the overlays were set up; nothing to hide");
    return nothing();
  }
  // The overlay is hidden before the main window comes back.
  control->hide_recording_overlay(app);
  // Read and cleared in one step, so a second dismiss cannot restore again.
  if (state->restore_main_window.exchange(false)) control->bring_back_main_window(app);
  return nothing();
}

CommandResult copy_text_to_clipboard(const App& app, const Args& a) {
  auto text = a.get<std::string>("text");
  if (!text) return std::unexpected(text.error());
  // The reason from the desktop follows a fixed prefix, which lets a page show the text as it is.
  if (auto r = app.write_clipboard_text(*text); !r)
    return std::unexpected("Failed to write to clipboard: " + r.error());
  return nothing();
}

CommandResult get_app_dir_path(const App&, const Args&) {
  auto dir = settings::resolve_app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  return path_text(*dir);
}

CommandResult get_log_dir_path(const App&, const Args&) {
  auto dir = settings::resolve_app_log_dir();
  if (!dir) return std::unexpected("Failed to get log directory: " + dir.error());
  return path_text(*dir);
}

CommandResult get_app_settings(const App&, const Args&) {
  // The IPC form: API keys are masked before anything leaves the process.
  return Json::parse(settings::serialize_app_settings(settings::get_settings()));
}

CommandResult get_default_settings(const App&, const Args&) {
  // Built from the defaults alone, so the stored settings are neither read nor changed.
  return Json::parse(settings::serialize_app_settings(settings::default_app_settings()));
}

CommandResult set_log_level(const App&, const Args& a) {
  // Fetched as raw JSON because a level may be a number or a name; the conversion below decides
  // which values are accepted.
  auto raw = a.get<Json>("level");
  if (!raw) return std::unexpected(raw.error());
  // A refused level returns before the file sink or the settings are touched. An accepted one is
  // turned round for the sink: warn has enum value 3, so 5 - 3 stores 2.
  auto level = settings::log_level_from_value(*raw);
  if (!level) return std::unexpected(a.invalid("level", level.error()));
  // trace 5 ... error 1; the file sink applies it from the next record on.
  lib::file_log_level.store(static_cast<std::uint8_t>(5 - static_cast<int>(*level)));
  // The sink already uses the new level when the settings are written, so a write failure is
  // reported to the page while this process logs at the new level.
  auto report = settings::update_settings([&](settings::AppSettings& s) { s.log_level = *level; });
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

CommandResult open_recordings_folder(const App& app, const Args&) {
  // The folder is not created here; if it does not exist, the answer depends on the opener, whose
  // reason is passed on.
  return open_directory(app, settings::resolve_app_data_dir(), "Failed to get app data directory: ",
                        "Failed to open recordings folder: ", "recordings");
}

CommandResult open_log_dir(const App& app, const Args&) {
  return open_directory(app, settings::resolve_app_log_dir(), "Failed to get log directory: ",
                        "Failed to open log directory: ");
}

CommandResult open_app_data_dir(const App& app, const Args&) {
  return open_directory(app, settings::resolve_app_data_dir(), "Failed to get app data directory: ",
                        "Failed to open app data directory: ");
}

CommandResult check_apple_intelligence_available(const App&, const Args&) {
  return Json(llm_client::apple_intelligence_available());
}

// Whether the build names a remote speech service: without one the pages
// offer neither the server backend nor the chat panel.
CommandResult is_remote_service_configured(const App& app, const Args&) {
  return Json(remote_stt::remote_service_offered(app));
}

// Whether the build names an update host: without one the pages show no
// update checker and no setting for it.
CommandResult is_update_service_configured(const App& app, const Args&) {
  return Json(updater::update_service_offered(app));
}

CommandResult initialize_input_simulator(const App& app, const Args&) {
  using clipboard::InputSimulatorState;
  // The registered state doubles as the "already done" mark, so repeated calls do not create a
  // second simulator.
  if (app.try_state<InputSimulatorState>()) {
    log::debug(kTarget, "Input simulator already initialized");
    return nothing();
  }
  auto simulator = clipboard::InputSimulator::create();
  // Nothing is registered on failure, so the page can call again once the permission has been
  // granted.
  if (!simulator) {
    log::warn(kTarget, "Failed to create input simulator: {} (accessibility permissions may not be granted)",
              simulator.error());
    return std::unexpected("Failed to initialize input system: " + simulator.error());
  }
  // When another call registered one meanwhile, that one stays.
  App(app).manage(std::make_shared<InputSimulatorState>(std::move(*simulator)));
  log::info(kTarget, "Input simulator initialized successfully after permission grant");
  return nothing();
}

CommandResult initialize_shortcuts(const App& app, const Args&) {
  // Checked first, because a second run would register the same key combinations again.
  if (app.try_state<ShortcutsInitializedMarker>()) {
    log::debug(kTarget, "Shortcuts already initialized");
    return nothing();
  }
  auto layer = app.try_state<shortcut::ShortcutLayer>();
  if (!layer) {
    // Start-up registers the layer before any page runs; without it there is
    // nothing to register with, and no marker, so a later call can still work.
    log::error(shortcut::kLogTarget, "Shortcut layer not available; shortcuts not initialized");
    return nothing();
  }
  // One snapshot serves the whole run: it picks the implementation, and in the framework branch it
  // also supplies the bindings and the post-processing switch.
  auto stored = settings::load_or_create_app_settings();
  if (stored.keyboard_implementation == settings::KeyboardImplementation::kestu_keys) {
    // The native implementation sets itself up in one call. If that fails, the choice is changed
    // in the settings, so the next start goes straight to the framework branch, and the
    // framework's shortcuts are set up now.
    if (auto r = layer->init_kestu_keys_shortcuts(app); !r) {
      log::error(shortcut::kLogTarget, "Failed to initialize kestu-keys shortcuts: {}", r.error());
      log::warn(shortcut::kLogTarget,
                "Falling back to the framework's global shortcut service and saving that choice in the settings");
      settings::update_settings(
          [](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::framework; });
      layer->init_framework_shortcuts(app);
    }
  } else {
    // Walks the default ids, not the stored ones: a stored id without a default is skipped, and a
    // default id missing from the store still gets its default binding.
    for (const auto& [id, default_binding] : settings::default_app_settings().bindings) {
      // The cancel binding is registered only while a recording runs.
      if (id == "cancel") continue;
      // While post-processing is off, its shortcut stays free for other programs.
      if (id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
      if (!shortcut::binding_registrable(app, id)) continue;
      auto it = stored.bindings.find(id);
      const auto& binding = it != stored.bindings.end() ? it->second : default_binding;
      // A refused combination is logged and the loop goes on, so one taken key does not cost the
      // user the other shortcuts.
      if (auto r = layer->register_shortcut(app, binding); !r)
        log::error(shortcut::kLogTarget, "Failed to register shortcut {} during init: {}", id, r.error());
    }
  }
  // Set after either branch, even when single registrations failed, so those are not tried again
  // by a later call.
  App(app).manage(std::make_shared<ShortcutsInitializedMarker>());
  log::info(kTarget, "Shortcuts initialized successfully");
  return nothing();
}

CommandResult set_auth_token(const App& app, const Args& a) {
  // The token is neither logged nor checked.
  auto token = a.get_optional<std::string>("token");
  // An absent token and a null one both arrive as an empty optional, which clears the stored
  // token; a value of another type is an error.
  if (!token) return std::unexpected(token.error());
  // Unlike the cancel command, this one fails when its state is missing, so the page learns that
  // the token was not kept.
  auto state = commands::state<network::AuthTokenState>(app, a.command(), "auth_token_state");
  if (!state) return std::unexpected(state.error());
  (*state)->set_token(std::move(*token));
  return nothing();
}

}  // namespace

void register_app_commands(CommandTable& table) {
  // Plain function pointers are enough here because the commands capture nothing and take what
  // they need from the app and the arguments.
  const std::pair<const char*, CommandResult (*)(const App&, const Args&)> commands[] = {
      {"show_main_window_command", show_main_window_command},
      {"dismiss_copy_overlay_command", dismiss_copy_overlay_command},
      {"copy_text_to_clipboard", copy_text_to_clipboard},
      {"get_app_dir_path", get_app_dir_path},
      {"get_app_settings", get_app_settings},
      {"get_default_settings", get_default_settings},
      {"get_log_dir_path", get_log_dir_path},
      {"set_log_level", set_log_level},
      {"open_recordings_folder", open_recordings_folder},
      {"open_log_dir", open_log_dir},
      {"open_app_data_dir", open_app_data_dir},
      {"check_apple_intelligence_available", check_apple_intelligence_available},
      {"is_remote_service_configured", is_remote_service_configured},
      {"is_update_service_configured", is_update_service_configured},
      {"initialize_input_simulator", initialize_input_simulator},
      {"initialize_shortcuts", initialize_shortcuts},
      {"set_auth_token", set_auth_token},
  };
  // These all run in sync mode on the table's default lane; a new command that needs another mode
  // or lane has to be added outside this list.
  for (auto [name, body] : commands) table.add(name, Mode::sync, body);
  // The recording overlay's cancel must not wait behind the window's other calls.
  table.add("cancel_operation", Mode::sync, cancel_operation, Lane::prompt);
}

}  // namespace vellacor::commands
