#pragma once
// The tray icon on X11 desktops: a status-notifier item with a menu, built on
// libayatana-appindicator3. Kept apart from the GTK window backend, which
// creates one in Backend::create_tray through make_tray_indicator (handing
// clicks on to BackendHost::on_tray_menu_event) and forwards set_tray_menu,
// set_tray_icon and set_tray_visible to it.
//
// Main thread only (the thread that runs the GTK main loop), after gtk_init.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/tray.hpp"
#include "desktop/types.hpp"

namespace vellacor::desktop::gtk {

class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
  virtual Result set_menu(const std::vector<MenuItem>& items) = 0;
  virtual Result set_icon(const std::filesystem::path& icon) = 0;
  virtual Result set_visible(bool visible) = 0;
  // The menu as the desktop would show it: one line per item
  // ("label|enabled|checked|accel", "---" for a separator), for tests.
  virtual std::vector<std::string> describe_menu() const = 0;
  // Activates the item with this id as a click would; false when the menu
  // holds no such item.
  virtual bool activate(const std::string& id) = 0;
};

// The indicator starts active. When no status-notifier host runs, it waits
// for one (and the library's XEmbed fallback stands in); that is not a
// failure. Fails only without a display or with an unusable icon path.
// `on_menu` receives the id of every activated item on the main thread.
Expected<std::unique_ptr<TrayIndicator>> make_tray_indicator(const TrayConfig& config,
                                                             std::function<void(const std::string&)> on_menu);

}  // namespace vellacor::desktop::gtk
