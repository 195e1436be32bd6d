#pragma once
// The desktop framework layer: one API over two backends, "gtk" (real windows
// on X11) and "headless" (no display; records requests for tests).
//
// Threads: the thread that calls App::run is the main thread. Backend window
// requests are carried out there; App methods may be called from any thread
// and hop to the main thread themselves. Events never block the emitter.
#include <any>
#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/tray.hpp"
#include "desktop/types.hpp"

namespace vellacor::desktop {

class App;
class Backend;
class Window;
struct AppCore;

// What a page sends with a command: a JSON value (normally an object) or bytes.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// Answers one page call exactly once; later calls are ignored.
class Responder {
 public:
  using Fn = std::function<void(bool ok, Json value)>;
  Responder() = default;
  explicit Responder(Fn fn);
  void resolve(Json value) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandRequest;
using CommandHandler = std::function<bool(CommandRequest&)>;

using SetupFn = std::function<Result(App&)>;
using WindowEventFn = std::function<void(Window&, const WindowEvent&)>;
using RunEventFn = std::function<void(App&, const RunEvent&)>;
using EventListener = std::function<void(const Json& payload)>;
using TrayMenuHandler = std::function<void(const App& app, const std::string& item_id)>;

class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const { return label_; }
  App app() const;

  Result show();
  Result hide();
  Result set_focus();
  Result unminimize();
  Result set_position(LogicalPosition pos);
  Result set_size(LogicalSize size);
  Result set_min_size(std::optional<LogicalSize> size);
  Result set_ignore_cursor_events(bool ignore);
  // Moves the window with the pointer while the primary button stays down.
  Result start_dragging();
  Expected<bool> is_visible();
  Expected<PhysicalPosition> outer_position();
  Expected<PhysicalSize> inner_size();
  Expected<double> scale_factor();
  Expected<Theme> theme();
  Expected<std::optional<Monitor>> current_monitor();
  // Sends an event to this window's page only.
  void emit(std::string_view event, Json payload = nullptr);

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// One call from a page.
struct CommandRequest {
  std::string name;
  Payload payload;
  std::string window_label;
  Responder reply;
  std::shared_ptr<AppCore> core;

  App app() const;
  Window window() const;
};

// A cheap, copyable handle to the running application.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // --- managed state: first registration of a type wins -------------------
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // --- main thread ----------------------------------------------------------
  bool is_main_thread() const;
  void post_to_main(std::function<void()> fn) const;
  // Runs fn on the main thread once `delay` has passed, without holding the
  // loop meanwhile (waits that must let the loop serve, e.g. the clipboard).
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) const;
  // Runs fn on the main thread and waits; inline when already there.
  void run_on_main_sync(const std::function<void()>& fn) const;
  template <typename F>
  auto on_main(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      run_on_main_sync(std::forward<F>(f));
    } else {
      std::optional<R> out;
      run_on_main_sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

  // --- windows --------------------------------------------------------------
  Expected<Window> create_window(const WindowConfig& config);
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // --- events ---------------------------------------------------------------
  // To every page and every back-end listener; never blocks.
  void emit(std::string_view event, Json payload = nullptr) const;
  // To one window's page only.
  void emit_to(std::string_view label, std::string_view event, Json payload = nullptr) const;
  // Back-end listeners run one at a time, in emission order, on the event thread.
  std::uint64_t listen(std::string event, EventListener fn) const;
  void unlisten(std::uint64_t id) const;

  // --- application ----------------------------------------------------------
  ActivationPolicy activation_policy() const;
  Result set_activation_policy(ActivationPolicy policy) const;
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  Expected<PhysicalPosition> cursor_position() const;
  Expected<std::string> read_clipboard_text() const;
  Result write_clipboard_text(const std::string& text) const;
  Result open_url(const std::string& url) const;
  Result open_path(const std::filesystem::path& path) const;
  Result reveal_path(const std::filesystem::path& path) const;
  void exit(int code) const;

  // --- tray: one icon per application -------------------------------------
  // Builds the icon; `on_menu` receives the id of every clicked item, on the
  // main thread.
  Result create_tray(const TrayConfig& config, TrayMenuHandler on_menu) const;
  // Replaces the whole menu.
  Result set_tray_menu(std::vector<MenuItem> items) const;
  Result set_tray_icon(const std::filesystem::path& icon) const;
  Result set_tray_visible(bool visible) const;

  Backend& backend() const;
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

enum class BackendKind { gtk, headless };

class AppBuilder {
 public:
  explicit AppBuilder(std::unique_ptr<Backend> backend);
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    App(core_).manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupFn fn);
  AppBuilder& on_window_event(WindowEventFn fn);
  AppBuilder& invoke_handler(CommandHandler fn);
  App app() const { return App(core_); }
  // Runs the loop on the calling thread, which becomes the main thread. The
  // setup hook runs once the loop is ready; a failing setup ends the loop with
  // its error. Returns the exit code, or the setup error.
  Expected<int> run(RunEventFn on_run_event = {});

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace vellacor::desktop
