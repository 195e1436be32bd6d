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
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/access.hpp"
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
// A module command ("plugin:<module>|<command>"): runs only once the access
// check admitted the call, and answers through the request's responder.
using ModuleCommandHandler = std::function<void(CommandRequest&)>;

// What the access layer needs besides the module commands themselves.
struct AccessSetup {
  std::shared_ptr<const AccessTable> table;  // none: every module command is refused
  // Directories that scope patterns start with ("APPDATA" for "$APPDATA").
  std::map<std::string, std::filesystem::path> scope_variables;
  // What pages may load through the asset scheme (besides the files the user
  // handed to a window).
  PathScope asset_scope;
  std::string version;  // the application's, for "plugin:app|version"
};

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
  // Starts the page of a window made with load_deferred (see WindowConfig).
  Result load_page();
  // Prepares a hidden window for the screen (its system resources), so that
  // its first showing is as quick as any later one. It stays hidden.
  Result realize();
  Result set_focus();
  Result unminimize();
  Result minimize();
  // Shows the window (restoring it when minimised) and leaves the keyboard
  // focus where it is.
  Result show_inactive();
  // Takes the window off the screen: hidden where a tray icon can bring it
  // back, minimised (still in the task bar) where no tray host runs; a window
  // not on the screen then stays as it is. True when it was hidden.
  Expected<bool> hide_or_minimize();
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
  // The table entries that admitted a module command.
  std::vector<GrantedCommand> admitted;

  App app() const;
  Window window() const;
  // The scope the module receives: the command scopes of the admitting
  // entries and its module's global scope.
  ScopeSet scope() const;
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
  // To the back-end listeners only; never blocks.
  void emit_to_listeners(std::string_view event, Json payload = nullptr) const;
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
  Expected<std::string> read_primary_text() const;
  Result write_primary_text(const std::string& text) const;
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
  bool tray_host_present() const;

  // --- module commands and their access check -----------------------------
  // Registers (or replaces) the handler of a module command key such as
  // "plugin:updater|check"; the access table still decides who may call it.
  void register_module_command(std::string key, ModuleCommandHandler fn) const;
  bool has_module_command(std::string_view key) const;
  const AccessSetup& access() const;
  // A file the user chose in a dialog or dropped on window `label`: that
  // window's pages may read it (file access, asset scheme), that path only.
  void grant_file(std::string_view label, const std::filesystem::path& path) const;
  // Whether the window's file-access scope (the table's, the variables
  // expanded, plus the files granted to it) holds the path.
  bool file_in_scope(std::string_view label, const std::filesystem::path& path, const ScopeSet& scope) const;
  bool asset_in_scope(std::string_view label, const std::filesystem::path& path) const;

  // --- deep links -----------------------------------------------------------
  // The URLs of the latest opening; a later opening replaces them and reaches
  // the pages as "deep-link://new-url".
  void deep_links_opened(std::vector<std::string> urls) const;
  std::optional<std::vector<std::string>> current_deep_links() const;

  // Ends the loop; the process starts itself again once run() has returned.
  void restart() const;
  bool restart_requested() const;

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
  // Calls of the commands `is_prompt` names skip their window's queue: they
  // run at once on a second worker of that window (in arrival order among
  // themselves), so that a cancel never waits behind the slow command it
  // would cancel. Every other call keeps its window's arrival order.
  AppBuilder& prompt_commands(std::function<bool(std::string_view name)> is_prompt);
  AppBuilder& access(AccessSetup setup);
  App app() const { return App(core_); }
  // Runs the loop on the calling thread, which becomes the main thread. The
  // setup hook runs once the loop is ready; a failing setup ends the loop with
  // its error. Returns the exit code, or the setup error.
  Expected<int> run(RunEventFn on_run_event = {});

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace vellacor::desktop
