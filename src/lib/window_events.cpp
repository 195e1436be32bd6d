/*
 * Turns window events into changes of the app around the window. A close request never closes: the
 * window is hidden or minimised, and the app may become an accessory. The main window's ready page
 * starts the overlay pages, and a theme change resets the tray icon to idle.
 */
#include "cli/cli.hpp"
#include "core/log.hpp"
#include "lib/main_window.hpp"
#include "lib/overlay_panels.hpp"
#include "settings/store.hpp"
#include "tray/tray.hpp"

namespace vellacor::lib {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib";
}

void handle_window_event(desktop::Window& window, const desktop::WindowEvent& event) {
  switch (event.kind) {
    case desktop::WindowEventKind::close_requested: {
      event.prevent_close();
      // Minimised instead where no tray host could bring it back.
      auto hidden = window.hide_or_minimize();
      // A failed call or a false result, the minimised case, keeps the activation policy as it is.
      // Missing CliArgs count as no flag given.
      if (hidden && *hidden && settings::get_settings().show_tray_icon) {
        auto app = window.app();
        auto args = app.try_state<cli::CliArgs>();
        if (!args || !args->no_tray) {
          if (auto r = app.set_activation_policy(desktop::ActivationPolicy::accessory); !r)
            log::error(kTarget, "Failed to set activation policy: {}", r.error());
        }
      }
      break;
    }
    case desktop::WindowEventKind::page_ready:
      if (window.label() == kMainWindowLabel) load_overlay_panel_pages(window.app());
      break;
    case desktop::WindowEventKind::theme_changed:
      log::info(kTarget, "Theme changed to: {}", event.theme == desktop::Theme::light ? "Light" : "Dark");
      tray::reset_tray_icon_to_idle(window.app());
      break;
    default:
      break;
  }
}

}  // namespace vellacor::lib
