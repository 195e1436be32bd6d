/*
 * Builds the tray icon and menu and turns menu clicks into actions. Creation writes the icon file,
 * creates the tray, registers the handle and then attaches a menu; later updates do nothing until
 * that handle is registered. Each rebuild reads settings, meeting state and update availability
 * afresh, so no menu state is kept here. Meeting clicks go to a worker, which runs the action and
 * rebuilds the menu, while a shared count lets a caller wait for the work to drain.
 */
#include "tray/tray.hpp"

#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "lib/main_window.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "settings/settings.hpp"
#include "tray/resources.hpp"
#include "updater/offered.hpp"

namespace vellacor::tray {

namespace fs = std::filesystem;
using desktop::MenuItem;

namespace {

// Log target for failed starts; the other records here use kLogTarget.
constexpr std::string_view kAppTarget = "vellacor_app_lib";

// Resolves, decodes and writes out the image for the current theme.
std::expected<fs::path, std::string> prepare_idle_icon(const desktop::App& app, const fs::path& dir) {
  auto name = idle_icon_resource(main_window_uses_light_theme(app));
  auto bytes = resolve_resource(name);
  if (!bytes) return std::unexpected(bytes.error());
  // The decoded pixels are dropped: decoding only proves the image readable before its original
  // PNG bytes are written out. The resource name is put in front because the decoder's message
  // does not carry it.
  if (auto image = decode_png(*bytes); !image)
    return std::unexpected(fmt::format("{}: {}", name, image.error()));
  // Only the last path part is used, so "resources/tray_idle.png" becomes "tray_idle.png" directly
  // inside `dir`.
  return write_resource_file(dir, fs::path(name).filename().string(), *bytes);
}

// The window is brought forward before the event goes out, so the user can see the page that
// receives the error text.
void report_start_failure(const desktop::App& app, std::string_view what, const std::string& error) {
  log::error(kAppTarget, "Failed to start {} via tray: {}", what, error);
  lib::show_main_window(app);
  app.emit("tray-action-error", desktop::Json(error));
}

// Meeting actions off the main thread, one at a time; the count lets tests
// wait for them.
struct MeetingActions {
  // Held for the whole length of an action, which can be long. The count has its own mutex so that
  // a new click can be counted without waiting for the action in progress.
  std::mutex order;  // one action at a time
  std::mutex count_mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
};

MeetingActions& meeting_actions() {
  static MeetingActions a;  // outlives the runtime's tasks
  return a;
}

// Runs on a worker with the order mutex held. The last branch takes any id not matched above it,
// so the caller must pass only the four meeting ids.
void run_meeting_action(const desktop::App& app, std::string id) {
  namespace meeting = managers::meeting;
  if (auto manager = meeting::lookup_meeting_manager_state(app)) {
    if (id == "start_mic") {
      if (auto r = manager->start_meeting_mic(app, std::nullopt); !r) report_start_failure(app, "mic", r.error());
    } else if (id == "stop_mic") {
      manager->stop_meeting_mic(app);
    } else if (id == "start_system_audio") {
      if (auto r = manager->start_meeting_system_audio(app); !r) report_start_failure(app, "system audio", r.error());
    } else {
      manager->stop_meeting_system_audio(app);
    }
  } else {
    log::debug(kLogTarget, "Meeting mode is not running yet; {} ignored", id);
  }
  // Runs after failures and ignored clicks as well, so the menu shows the state the manager really
  // reports.
  update_tray_menu(app);
}

}  // namespace

std::expected<fs::path, std::string> default_icon_dir() {
  auto data = settings::resolve_app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "tray";
}

std::shared_ptr<TrayIcon> lookup_tray_icon_state(const desktop::App& app) { return app.try_state<TrayIcon>(); }

bool main_window_uses_light_theme(const desktop::App& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  auto theme = window->theme();
  return theme && *theme == desktop::Theme::light;
}

std::string_view idle_icon_resource(bool light_theme) { return light_theme ? kIdleIconDark : kIdleIcon; }

std::vector<MenuItem> build_tray_menu(const tray_i18n::TrayStrings& labels, bool update_checks_enabled,
                                      bool system_audio_active, bool mic_active, bool updates_offered) {
  // The usual Linux accelerators stand where a Mac menu shows Cmd.
  std::vector<MenuItem> menu{
      MenuItem{.id = "version", .label = std::string(kVersionLabel), .enabled = false},
      MenuItem::separator(),
      MenuItem{.id = "open_app", .label = labels.open_app},
      MenuItem{.id = "settings", .label = labels.settings, .accelerator = "Ctrl+,"},
  };
  // This optional entry shifts those after it: the microphone item has index 7 with it and 6
  // without. When offered but switched off in the settings, it stays visible and disabled.
  if (updates_offered)
    menu.push_back(MenuItem{.id = "check_updates", .label = labels.check_updates, .enabled = update_checks_enabled});
  menu.insert(menu.end(), {
      MenuItem::separator(),
      system_audio_active ? MenuItem{.id = "stop_system_audio", .label = labels.stop_system_audio}
                          : MenuItem{.id = "start_system_audio", .label = labels.start_system_audio},
      mic_active ? MenuItem{.id = "stop_mic", .label = labels.stop_mic}
                 : MenuItem{.id = "start_mic", .label = labels.start_mic},
      MenuItem::separator(),
      MenuItem{.id = "quit", .label = labels.quit, .accelerator = "Ctrl+Q"},
  });
  return menu;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(const desktop::App& app,
                                                                       TrayOptions options) {
  auto icon = prepare_idle_icon(app, options.icon_dir);
  if (!icon) return std::unexpected(icon.error());
  // The icon file must already exist here, since the tray is given its path and not its pixels.
  auto created = app.create_tray(desktop::TrayConfig{std::string(kTrayId), *icon},
                                 [](const desktop::App& a, const std::string& id) { handle_tray_menu_event(a, id); });
  if (!created) return std::unexpected(created.error());
  // Registered only after the tray was created, so a failed creation leaves no handle behind. It
  // must come before update_tray_menu(), which returns early without one. The temporary App copy
  // gives a non-const object to call manage() on.
  desktop::App(app).manage(std::make_shared<TrayIcon>(std::move(options.icon_dir)));
  auto handle = lookup_tray_icon_state(app);
  update_tray_menu(app);
  return handle;
}

void update_tray_menu(const desktop::App& app, std::optional<std::string> locale) {
  if (!lookup_tray_icon_state(app)) return;
  auto settings = settings::get_settings();
  // A given locale wins over the stored language: "ja" with a stored "de" builds the Japanese
  // menu.
  auto labels = tray_i18n::tray_labels_for_language(locale ? *locale : settings.app_language);
  // Without a meeting manager both sources count as stopped, so the menu offers the two start
  // entries.
  bool system_audio = false, mic = false;
  if (auto meeting = managers::meeting::lookup_meeting_manager_state(app)) {
    system_audio = meeting->is_system_audio_active();
    mic = meeting->is_mic_active();
  }
  auto menu = build_tray_menu(labels, settings.update_checks_enabled, system_audio, mic,
                              updater::update_service_offered(app));
  // The previous menu stays when the desktop refuses this one.
  if (auto r = app.set_tray_menu(std::move(menu)); !r) log::debug(kLogTarget, "Tray menu not replaced: {}", r.error());
}

void reset_tray_icon_to_idle(const desktop::App& app) {
  auto handle = lookup_tray_icon_state(app);
  if (!handle) return;
  // A failure to prepare or set the image is only logged, and the menu is still rebuilt below.
  if (auto icon = prepare_idle_icon(app, handle->icon_dir()); !icon) {
    log::warn(kLogTarget, "Tray icon kept: {}", icon.error());
  } else if (auto r = app.set_tray_icon(*icon); !r) {
    log::debug(kLogTarget, "Tray icon not replaced: {}", r.error());
  }
  update_tray_menu(app);
}

void set_tray_visibility(const desktop::App& app, bool visible) {
  if (!lookup_tray_icon_state(app)) return;
  if (auto r = app.set_tray_visible(visible); r)
    log::info(kLogTarget, "Tray visibility set to: {}", visible);
  else
    log::error(kLogTarget, "Failed to set tray visibility: {}", r.error());
}

void handle_tray_menu_event(const desktop::App& app, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "open_app" || id == "settings") {
    lib::show_main_window(app);
  } else if (id == "check_updates") {
    // Checked again at click time, because the menu on screen may have been built before the
    // setting or the service changed.
    if (updater::update_service_offered(app) && settings::get_settings().update_checks_enabled) {
      lib::show_main_window(app);
      app.emit("check-for-updates");
    }
  } else if (id == "start_mic" || id == "stop_mic" || id == "start_system_audio" || id == "stop_system_audio") {
    auto& actions = meeting_actions();
    {
      std::lock_guard lock(actions.count_mutex);
      // Counted before the task is queued. Counting inside the task would let a waiter see zero
      // while a click is still on its way.
      ++actions.pending;
    }
    // The task outlives this call, so it owns copies of the app and of the id, which is only a
    // view here. The reference to the actions is fine because they are static.
    core::Runtime::global().spawn_blocking([app, id = std::string(id), &actions] {
      {
        std::lock_guard order(actions.order);
        run_meeting_action(app, id);
      }
      // The count drops only after the action and its menu rebuild are done, so a waiter that sees
      // zero also sees the resulting menu.
      std::lock_guard lock(actions.count_mutex);
      if (--actions.pending == 0) actions.idle.notify_all();
    });
  }
}

bool wait_for_tray_meeting_actions(std::chrono::milliseconds limit) {
  auto& actions = meeting_actions();
  std::unique_lock lock(actions.count_mutex);
  // Returns true at once when nothing is pending; the predicate also covers spurious wake-ups.
  return actions.idle.wait_for(lock, limit, [&] { return actions.pending == 0; });
}

void on_meeting_state_changed(const desktop::App& app) { update_tray_menu(app); }

std::uint64_t listen_meeting_state_changed(const desktop::App& app) {
  // A weak hold: the listener lives inside the application it refers to.
  std::weak_ptr<desktop::AppCore> core = app.core();
  return app.listen("meeting-state-changed", [core](const desktop::Json&) {
    if (auto c = core.lock()) on_meeting_state_changed(desktop::App(std::move(c)));
  });
}

}  // namespace vellacor::tray
