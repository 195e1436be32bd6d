#include "lib/setup.hpp"

#include <whisper.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "actions/actions.hpp"
#include "chat_overlay/selection_reader.hpp"
#include "chat_overlay/state.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "dictation/dictation.hpp"
#include "lib/logging_setup.hpp"
#include "lib/main_window.hpp"
#include "lib/overlay_panels.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/meeting/manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"
#include "remote_stt/config.hpp"
#include "remote_stt/offered.hpp"
#include "remote_stt/session.hpp"
#include "settings/app_dirs.hpp"
#include "settings/store.hpp"
#include "shortcut/shortcuts.hpp"
#include "signal_handle/signal_handle.hpp"
#include "single_instance/single_instance.hpp"
#include "tray/tray.hpp"
#include "utils/network/auth_token.hpp"
#include "commands/account.hpp"
#include "updater/module.hpp"

namespace vellacor::lib {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib";
constexpr std::chrono::milliseconds kPanelPagesLatest{4000};

// Whisper's own log output is discarded entirely.
void silence_whisper_log(enum wsp_ggml_log_level, const char*, void*) {}

history::RetentionSettings retention_from_settings() {
  auto s = settings::get_settings();
  return history::RetentionSettings{static_cast<history::RetentionPeriod>(s.recording_retention_period),
                                    s.history_limit};
}
}  // namespace

std::uint8_t file_level_for(bool debug, int stored_level_index) {
  if (debug) return 5;
  return static_cast<std::uint8_t>(5 - stored_level_index);
}

std::expected<void, std::string> initialize_app(desktop::App& app) {
  auto data_dir = settings::resolve_app_data_dir();

  // Kept frames of a dictation go to the remote session when one is open.
  auto frame_sink = [weak = std::weak_ptr<desktop::AppCore>(app.core())](std::vector<float> frame) {
    if (auto core = weak.lock()) {
      if (auto tm = desktop::App(core).try_state<transcription::TranscriptionManager>())
        tm->forward_frame_to_remote(std::move(frame));
    }
  };
  // A microphone that cannot be opened at start-up is logged by the manager
  // and opened again by the first recording.
  auto audio = audio::AudioRecordingManager::create(app, {.frame_sink = frame_sink});

  auto models = model::ModelManager::create({app, data_dir ? *data_dir : std::filesystem::path()});
  if (!models) return std::unexpected("Failed to initialize model manager: " + models.error());
  auto transcription = transcription::TranscriptionManager::create(app, *models);
  if (!transcription) return std::unexpected("Failed to initialize transcription manager: " + transcription.error());

  auto history = data_dir ? history::HistoryManager::create(
                                *data_dir, history::HistoryManagerOptions{app, retention_from_settings, {}})
                          : std::unexpected(history::HistoryError{history::ErrorSource::message, data_dir.error()});
  if (!history) return std::unexpected("Failed to initialize history manager: " + history.error().text);

  app.manage(audio);
  app.manage(*models);
  app.manage(*transcription);
  app.manage(std::make_shared<history::HistoryManager>(std::move(*history)));
  managers::meeting::register_meeting_manager(app, *transcription);
  {
    auto auth_token = std::make_shared<network::AuthTokenState>();
    app.manage(auth_token);
    commands::start_account(app, auth_token);
  }
  updater::register_updater_module(app, updater::updater_config_for_build(app.access().version));
  // The environment may point a deployment (or a test) at another host.
  const char* service_host = std::getenv("VELLACOR_REMOTE_SERVICE_HOST");
  app.manage(std::make_shared<remote_stt::RemoteServiceConfig>(remote_stt::remote_service_config_for_host(
      service_host && *service_host ? service_host : VELLACOR_REMOTE_SERVICE_HOST)));
  app.manage(std::make_shared<chat_overlay::ChatVoiceState>());
  app.manage(std::make_shared<chat_overlay::ChatSelectedTextState>());
  app.manage(std::make_shared<chat_overlay::ChatOverlayPositionState>());
  {
    auto reader = std::make_shared<chat_overlay::SelectionReader>();
    app.manage(std::make_shared<chat_overlay::SelectedTextSource>(
        chat_overlay::SelectedTextSource{[reader] { return reader->read(); }}));
  }

  dictation::register_dictation_steps(app);

  if (auto r = signal_handle::start_signal_listener(app); !r) return std::unexpected(r.error());

  auto s = settings::get_settings();
  if (s.start_hidden && s.show_tray_icon) (void)app.set_activation_policy(desktop::ActivationPolicy::accessory);

  auto icon_dir = tray::default_icon_dir();
  if (!icon_dir) return std::unexpected("Failed to create tray icon: " + icon_dir.error());
  {
    // A data directory that cannot be written (a read-only file system) keeps
    // no icon files: they go to the session's runtime directory instead.
    std::error_code ec;
    std::filesystem::create_directories(*icon_dir, ec);
    if (ec || ::access(icon_dir->c_str(), W_OK) != 0) {
      const std::string why = ec ? ec.message() : std::strerror(errno);
      const auto runtime_dir = single_instance::default_instance_dir() / "tray";
      log::warn(kTarget, "Tray icon files cannot be written to {} ({}), using {}", icon_dir->string(), why,
                runtime_dir.string());
      icon_dir = runtime_dir;
    }
  }
  if (auto icon = tray::create_tray_icon(app, {*icon_dir}); !icon)
    return std::unexpected("Failed to create tray icon: " + icon.error());
  if (!settings::get_settings().show_tray_icon) tray::set_tray_visibility(app, false);
  tray::listen_meeting_state_changed(app);

  // The login item follows the setting; its outcome is not checked.
  auto login_item = app.try_state<desktop::Autostart>();
  if (!login_item) return std::unexpected(std::string("The login item service is not registered"));
  if (settings::get_settings().autostart_enabled)
    (void)login_item->enable();
  else
    (void)login_item->disable();

  if (auto pos = overlay::recording_overlay_position(app))
    build_overlay_panel(app, recording_overlay_description(*pos));

  // The chat panel's questions and voice input both need the remote service.
  if (!remote_stt::remote_service_offered(app)) {
    log::info("vellacor_app_lib::chat_overlay", "No remote service configured, not creating chat window");
  } else if (auto bounds = chat_overlay::compute_chat_overlay_bounds(app)) {
    if (build_overlay_panel(app, chat_overlay_description(bounds->x, bounds->y, bounds->width, bounds->height))) {
      bool tracked = app.get_window("chat_overlay").has_value();
      log::info("vellacor_app_lib::chat_overlay", "[chat_overlay] created and hidden. tracked_in_manager={}",
                tracked ? "true" : "false");
    }
  } else {
    log::debug("vellacor_app_lib::chat_overlay", "Failed to determine chat overlay position, not creating chat window");
  }
  return {};
}

std::expected<void, std::string> setup_app(desktop::App& app, SetupFlags flags) {
  auto window = app.create_window(main_window_config(settings::portable_data_dir()));
  if (!window) return std::unexpected(window.error());

  auto s = settings::get_settings();
  file_log_level.store(file_level_for(flags.debug, static_cast<int>(s.log_level)));
  whisper_log_set(silence_whisper_log, nullptr);

  app.manage<transcription_coordinator::TranscriptionCoordinator>(actions::start_transcription_coordinator(app));
  app.manage(std::make_shared<overlay::CopyOverlayState>());
  // The shell's shortcut start-up and the dictation's cancel shortcut reach
  // the shortcut layer through managed state.
  shortcut::install(app);

  if (auto r = initialize_app(app); !r) return r;
  if (flags.no_tray) tray::set_tray_visibility(app, false);

  bool hidden = (s.start_hidden || flags.start_hidden) && s.show_tray_icon && !flags.no_tray;
  if (!hidden) show_main_window(app);
  // With no main window to draw, nothing waits: the panels' pages load right
  // after the set-up. Otherwise the main page's first screen starts them, and
  // this only covers a main page that never tells.
  auto load_panels = [weak = std::weak_ptr<desktop::AppCore>(app.core())] {
    if (auto core = weak.lock()) load_overlay_panel_pages(desktop::App(std::move(core)));
  };
  if (hidden)
    app.post_to_main(load_panels);
  else
    app.post_to_main_after(kPanelPagesLatest, load_panels);
  log::info(kTarget, "Setup finished");
  return {};
}

}  // namespace vellacor::lib
