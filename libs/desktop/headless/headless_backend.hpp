#pragma once
// The headless backend: the whole desktop API without a display. It keeps
// window state in memory, records every request as a line of text, and lets
// tests inject run and window events, monitor layouts, page calls and
// failures of chosen requests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/backend.hpp"

namespace vellacor::desktop {

class HeadlessBackend final : public Backend {
 public:
  struct WindowState {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool ignore_cursor = false;
    LogicalPosition position;
    LogicalSize size;
    std::optional<LogicalSize> min_size;
    Theme theme = Theme::light;
    bool page_loading = false;  // its page was asked for (at once unless load_deferred)
    bool realized = false;      // prepared for the screen (realize, or shown once)
  };
  struct TrayState {
    TrayConfig config;  // the icon as it is now
    std::vector<MenuItem> menu;
    bool visible = true;
  };
  struct PageEvent {
    std::string label;  // "" = every page
    std::string event;
    Json payload;
  };

  HeadlessBackend();

  // --- Backend ---
  std::string name() const override { return "headless"; }
  void attach(BackendHost* host) override { host_ = host; }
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
  Result write_clipboard_text(const std::string& text) override;
  Expected<std::string> read_primary_text() override;
  Result write_primary_text(const std::string& text) override;
  Result open_url(const std::string& url) override;
  Result open_path(const std::string& path) override;
  Result reveal_path(const std::string& path) override;
  Expected<std::vector<std::string>> open_dialog(const std::string& label, const OpenDialogOptions& options) override;
  Expected<bool> ask_dialog(const std::string& label, const MessageDialogOptions& options) override;
  Result create_tray(const TrayConfig& config) override;
  Result set_tray_menu(const std::vector<MenuItem>& items) override;
  Result set_tray_icon(const std::filesystem::path& icon) override;
  Result set_tray_visible(bool visible) override;
  bool tray_host_present() override;

  // --- test controls (any thread) ---
  std::vector<std::string> requests() const;
  void clear_requests();
  // The next request whose recorded line starts with `prefix` fails with `error`.
  void fail_next(std::string prefix, std::string error);
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
  void set_cursor(PhysicalPosition pos);
  void minimize(const std::string& label);
  // Whether a tray host runs on this pretend desktop (yes unless told).
  void set_tray_host_present(bool present);
  void inject_run_event(RunEvent event);
  void inject_window_event(const std::string& label, WindowEvent event);
  // A page call as a page would make it; the future holds (ok, value).
  std::future<std::pair<bool, Json>> call(const std::string& label, std::string name, Json payload);
  std::vector<PageEvent> page_events() const;
  // Waits until a page event with this name has been delivered `count` times.
  bool wait_for_page_event(const std::string& event, std::chrono::milliseconds timeout, std::size_t count = 1) const;
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<std::string> opened() const;  // URLs and paths handed to the opener
  std::optional<TrayState> tray() const;    // nothing until the tray is created
  // What the next dialogs answer, as the user would: the chosen paths (none:
  // cancelled) and the answer to a question.
  void set_dialog_choice(std::vector<std::string> paths);
  void set_ask_answer(bool answer);
  std::optional<OpenDialogOptions> last_open_dialog() const;
  std::optional<MessageDialogOptions> last_ask_dialog() const;
  // Files dragged onto window `label`, as the desktop would deliver them.
  void inject_file_drop(const std::string& label, FileDropEvent event);
  // Whether the page of `label` may load `path` through the asset scheme.
  bool asset_allowed(const std::string& label, const std::filesystem::path& path) const;
  // A click on the tray menu item `id` as the desktop would deliver it (the
  // id need not be in the menu); ready once the handler has returned.
  std::future<void> click_menu(std::string id);

 private:
  Result record(std::string line);
  Result window_op(const std::string& label, const std::string& op, const std::function<void(WindowState&)>& fn);

  BackendHost* host_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  // Delayed tasks by due time; equal times keep their posting order.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
  std::map<std::string, WindowState> windows_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<Monitor> monitors_;
  std::size_t primary_ = 0;
  PhysicalPosition cursor_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::string clipboard_;
  std::string primary_selection_;
  std::vector<PageEvent> page_events_;
  std::vector<std::string> opened_;
  std::optional<TrayState> tray_;
  std::vector<std::string> dialog_choice_;
  bool ask_answer_ = false;
  bool tray_host_ = true;
  std::optional<OpenDialogOptions> last_open_;
  std::optional<MessageDialogOptions> last_ask_;
};

}  // namespace vellacor::desktop
