#pragma once
// What a platform backend implements. Every window/app method is called on
// the main thread; post() and deliver_to_page() may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop/tray.hpp"
#include "desktop/types.hpp"

namespace vellacor::desktop {

// The backend reports to the core through this interface.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_ready() = 0;  // the loop runs: the setup hook goes now
  virtual void on_run_event(const RunEvent& event) = 0;
  virtual void on_window_event(const std::string& label, const WindowEvent& event) = 0;
  // A page called a command; `reply` may be called from any thread.
  virtual void on_page_call(const std::string& label, std::string name, Json payload,
                            std::function<void(bool ok, Json value)> reply) = 0;
  // A tray menu item was clicked (main thread).
  virtual void on_tray_menu_event(const std::string& id) { (void)id; }
  // Files were dragged over or dropped on a window (main thread).
  virtual void on_file_drop(const std::string& label, const FileDropEvent& event) {
    (void)label;
    (void)event;
  }
  // Whether window `label` may load this file through the asset scheme.
  virtual bool asset_allowed(const std::string& label, const std::filesystem::path& path) {
    (void)label;
    (void)path;
    return false;
  }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;

  virtual void attach(BackendHost* host) = 0;
  // Runs the loop on the calling thread until quit(); returns the exit code.
  virtual int run_loop() = 0;
  virtual void quit(int code) = 0;
  virtual void post(std::function<void()> fn) = 0;
  // Like post(), once `delay` has passed; a pending call is dropped when the
  // loop ends.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  virtual Result create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result show(const std::string& label) = 0;
  virtual Result hide(const std::string& label) = 0;
  // Starts loading the page of a window made with load_deferred; nothing
  // when it already loads.
  virtual Result load_page(const std::string& label) = 0;
  // Makes what the window needs on the screen while it stays hidden, so its
  // first showing does not wait for that; nothing where there is nothing to
  // make.
  virtual Result realize(const std::string& label) {
    (void)label;
    return {};
  }
  virtual Result focus(const std::string& label) = 0;
  virtual Result unminimize(const std::string& label) = 0;
  // Puts the window on the screen, a minimised one included, without giving
  // it the keyboard focus.
  virtual Result show_inactive(const std::string& label) = 0;
  virtual Result iconify(const std::string& label) {
    (void)label;
    return std::unexpected(std::string("minimising is not supported by this backend"));
  }
  virtual Result set_position(const std::string& label, LogicalPosition pos) = 0;
  virtual Result set_size(const std::string& label, LogicalSize size) = 0;
  virtual Result set_min_size(const std::string& label, std::optional<LogicalSize> size) = 0;
  virtual Result set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual Expected<bool> is_visible(const std::string& label) = 0;
  virtual Expected<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Expected<PhysicalSize> inner_size(const std::string& label) = 0;
  // The client area's top-left corner; the frame's where the two coincide.
  virtual Expected<PhysicalPosition> inner_position(const std::string& label) { return outer_position(label); }
  virtual Expected<double> scale_factor(const std::string& label) = 0;
  virtual Expected<Theme> theme(const std::string& label) = 0;
  virtual Expected<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  // Lets the user move the window with the pointer while its primary button
  // stays down (a drag that starts on the page).
  virtual Result start_drag(const std::string& label) {
    (void)label;
    return std::unexpected(std::string("window dragging is not supported by this backend"));
  }

  // Hands an event to one page ("" = every page). Must not block.
  virtual void deliver_to_page(const std::string& label, const std::string& event, const Json& payload) = 0;

  virtual ActivationPolicy activation_policy() const = 0;
  virtual Result set_activation_policy(ActivationPolicy policy) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Expected<PhysicalPosition> cursor_position() = 0;

  virtual Expected<std::string> read_clipboard_text() = 0;
  virtual Result write_clipboard_text(const std::string& text) = 0;
  // The PRIMARY selection (what a middle click or Shift+Insert pastes on X11).
  virtual Expected<std::string> read_primary_text() = 0;
  virtual Result write_primary_text(const std::string& text) = 0;
  virtual Result open_url(const std::string& url) = 0;
  virtual Result open_path(const std::string& path) = 0;
  virtual Result reveal_path(const std::string& path) = 0;

  // Modal dialogs over window `label` (main thread; they wait for the user).
  // A cancelled chooser answers no paths.
  virtual Expected<std::vector<std::string>> open_dialog(const std::string& label, const OpenDialogOptions& options) {
    (void)label;
    (void)options;
    return std::unexpected(std::string("dialogs are not supported by this backend"));
  }
  virtual Expected<bool> ask_dialog(const std::string& label, const MessageDialogOptions& options) {
    (void)label;
    (void)options;
    return std::unexpected(std::string("dialogs are not supported by this backend"));
  }

  // The tray: one icon per application, created once, then changed, shown
  // and hidden. A backend without a tray answers every request with an error.
  virtual Result create_tray(const TrayConfig& config) {
    (void)config;
    return std::unexpected(std::string("the tray is not supported by this backend"));
  }
  virtual Result set_tray_menu(const std::vector<MenuItem>& items) {
    (void)items;
    return std::unexpected(std::string("the tray is not supported by this backend"));
  }
  virtual Result set_tray_icon(const std::filesystem::path& icon) {
    (void)icon;
    return std::unexpected(std::string("the tray is not supported by this backend"));
  }
  virtual Result set_tray_visible(bool visible) {
    (void)visible;
    return std::unexpected(std::string("the tray is not supported by this backend"));
  }
  // Whether something on the desktop shows tray icons (a status-notifier
  // host): without one, a hidden window has no way back.
  virtual bool tray_host_present() { return false; }
};

class PageServer;

std::unique_ptr<Backend> make_headless_backend();
// Null when the display cannot be opened (error in `error`). Windows load
// their pages from `pages`; without it every page request is not found.
std::unique_ptr<Backend> make_gtk_backend(std::string* error, std::shared_ptr<const PageServer> pages = nullptr);

}  // namespace vellacor::desktop
