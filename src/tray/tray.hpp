#pragma once
#include <chrono>
// The tray icon and its menu: the icon image follows the main window's theme,
// the menu is rebuilt whole (in the interface language) whenever what it shows
// may have changed, and a click runs the item's action.
//
// Every operation may be called from any thread; the desktop layer carries
// the tray requests out on the main thread and the caller waits. Before the
// icon exists (start-up still running) the operations do nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "tray_i18n/tray_i18n.hpp"

namespace vellacor::tray {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::tray";
inline constexpr std::string_view kVersionLabel = "Vellacor v0.1.1";
inline constexpr std::string_view kIdleIcon = "resources/tray_idle.png";
inline constexpr std::string_view kIdleIconDark = "resources/tray_idle_dark.png";
inline constexpr std::string_view kTrayId = "vellacor";

// The tray icon handle, registered as managed state once the icon exists.
class TrayIcon {
 public:
  explicit TrayIcon(std::filesystem::path icon_dir) : icon_dir_(std::move(icon_dir)) {}
  // Where the icon files are written for the desktop's tray host.
  const std::filesystem::path& icon_dir() const { return icon_dir_; }

 private:
  std::filesystem::path icon_dir_;
};

struct TrayOptions {
  std::filesystem::path icon_dir;  // see default_icon_dir()
};

// "tray" inside the application data directory.
std::expected<std::filesystem::path, std::string> default_icon_dir();

// The registered handle; null before start-up built the icon.
std::shared_ptr<TrayIcon> lookup_tray_icon_state(const desktop::App& app);

// True only when a window labelled "main" exists and its theme reads light.
bool main_window_uses_light_theme(const desktop::App& app);
// The dark glyph on a light theme, the light glyph otherwise.
std::string_view idle_icon_resource(bool light_theme);

// The ten entries of the menu for this state, in menu order; nine without
// an update service (no "Check for Updates...").
std::vector<desktop::MenuItem> build_tray_menu(const tray_i18n::TrayStrings& labels, bool update_checks_enabled,
                                               bool system_audio_active, bool mic_active, bool updates_offered = true);

// Builds the icon (image by the theme rule, the menu handler installed),
// registers the handle and attaches the first menu. An error here is fatal
// for start-up: the image cannot be resolved, decoded or written, or the icon
// cannot be created.
std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(const desktop::App& app,
                                                                       TrayOptions options);

// Builds a new menu from the current settings and meeting state and attaches
// it; `locale` overrides the interface-language setting for this build.
void update_tray_menu(const desktop::App& app, std::optional<std::string> locale = std::nullopt);
// Applies the icon rule again, then rebuilds the menu.
void reset_tray_icon_to_idle(const desktop::App& app);
void set_tray_visibility(const desktop::App& app, bool visible);
// The menu handler: runs the action of the clicked item. Meeting starts and
// stops can block for seconds (device start, last segments transcribed), so
// they run one after another on a worker, never on the calling main thread.
void handle_tray_menu_event(const desktop::App& app, std::string_view id);
// Waits until every meeting action clicked so far has finished; false when
// the limit passed first.
bool wait_for_tray_meeting_actions(std::chrono::milliseconds limit);
// The "meeting-state-changed" listener: rebuilds the menu.
void on_meeting_state_changed(const desktop::App& app);
// Registers that listener application-wide; returns its id.
std::uint64_t listen_meeting_state_changed(const desktop::App& app);

}  // namespace vellacor::tray
