#pragma once
// The GTK 3 + WebKitGTK 4.1 backend: real windows on X11 (XWayland included).
// Each window is a GtkWindow holding one WebKitWebView that loads its page
// from the page scheme; pages reach the back end through a script message
// handler and get replies and events through script evaluation.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend.hpp"
#include "desktop/gtk/tray_indicator.hpp"
#include "desktop/page_server.hpp"

namespace vellacor::desktop {

class GtkBackend final : public Backend {
 public:
  // Opens the display; null with `error` set when it cannot.
  static std::unique_ptr<GtkBackend> create(std::string* error, std::shared_ptr<const PageServer> pages);
  ~GtkBackend() override;

  // --- Backend ---
  std::string name() const override { return "gtk"; }
  void attach(BackendHost* host) override;
  int run_loop() override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool is_main_thread() const override;
  Result create_window(const WindowConfig& config) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Result show(const std::string& label) override;
  Result show_inactive(const std::string& label) override;
  Result hide(const std::string& label) override;
  Result load_page(const std::string& label) override;
  Result realize(const std::string& label) override;
  Result focus(const std::string& label) override;
  Result unminimize(const std::string& label) override;
  Result iconify(const std::string& label) override;
  Result set_position(const std::string& label, LogicalPosition pos) override;
  Result set_size(const std::string& label, LogicalSize size) override;
  Result set_min_size(const std::string& label, std::optional<LogicalSize> size) override;
  Result set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Expected<bool> is_visible(const std::string& label) override;
  Expected<PhysicalPosition> outer_position(const std::string& label) override;
  Expected<PhysicalSize> inner_size(const std::string& label) override;
  Expected<double> scale_factor(const std::string& label) override;
  Expected<Theme> theme(const std::string& label) override;
  Expected<std::optional<Monitor>> current_monitor(const std::string& label) override;
  Result start_drag(const std::string& label) override;
  void deliver_to_page(const std::string& label, const std::string& event, const Json& payload) override;
  ActivationPolicy activation_policy() const override;
  Result set_activation_policy(ActivationPolicy policy) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  Expected<PhysicalPosition> cursor_position() override;
  Expected<std::string> read_clipboard_text() override;
  Expected<std::string> read_primary_text() override;
  Result write_primary_text(const std::string& text) override;
  Result write_clipboard_text(const std::string& text) override;
  Result create_tray(const TrayConfig& config) override;
  Result set_tray_menu(const std::vector<MenuItem>& items) override;
  Result set_tray_icon(const std::filesystem::path& icon) override;
  Result set_tray_visible(bool visible) override;
  bool tray_host_present() override;
  Result open_url(const std::string& url) override;
  Result open_path(const std::string& path) override;
  Result reveal_path(const std::string& path) override;
  Expected<std::vector<std::string>> open_dialog(const std::string& label, const OpenDialogOptions& options) override;
  Expected<bool> ask_dialog(const std::string& label, const MessageDialogOptions& options) override;
  Expected<PhysicalPosition> inner_position(const std::string& label) override;

  // --- for tests (main thread) ---
  // The X window of a label's toplevel once it is realized.
  std::optional<unsigned long> x11_window(const std::string& label) const;
  // The URI the label's web view shows.
  std::string page_uri(const std::string& label) const;
  // Runs `body` as an async function in the label's page and hands its
  // awaited result (as JSON) or its error to `done`, on the main thread.
  void call_page_function(const std::string& label, const std::string& body, std::function<void(Expected<Json>)> done);
  // Writes what the label's web view shows as a PNG file; `done` gets the
  // outcome on the main thread.
  void save_snapshot(const std::string& label, const std::string& png_path, std::function<void(Result)> done);

  // Implementation details, named here for the signal handlers.
  struct State;
  struct Win;

 private:
  explicit GtkBackend(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  std::unique_ptr<gtk::TrayIndicator> tray_;
};

}  // namespace vellacor::desktop
