/*
 * Connects a window-system backend with the handlers an application registers. AppCore holds the
 * shared state and receives the backend's callbacks; App, Window and CommandRequest are handles on
 * it, and many of their methods run on the main thread while the caller waits. A page call goes
 * from on_page_call to a worker of its window, through the access check in handle_call, to a
 * module or application handler that answers through a Responder. Events go to pages through the
 * backend and to back-end listeners on one separate thread. The builder's settings have to be
 * complete before run(), because they are read without a lock.
 */
#include "desktop/app.hpp"

#include <algorithm>
#include <cctype>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "desktop/backend.hpp"
#include "desktop/modules.hpp"

namespace vellacor::desktop {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::desktop";

// A thread that runs jobs one at a time in arrival order. When its thread
// cannot be started (the per-user task limit) it is not running: the failure
// is logged and jobs pushed to it are dropped.
class SerialWorker {
 public:
  // The promise is fulfilled when the loop has ended. The destructor needs it because a thread can
  // be joined but not joined with a time limit.
  explicit SerialWorker(std::string_view purpose) {
    auto [tx, rx] = core::channel<std::function<void()>>();
    std::promise<void> done;
    done_ = done.get_future();
    // The loop ends when recv() yields nothing more. Nothing here catches what a job throws, so
    // jobs handle their own exceptions; both places that push jobs do so for std::exception.
    auto started = core::start_thread(purpose, [rx = std::move(rx), done = std::move(done)]() mutable {
      while (auto job = rx.recv()) (*job)();
      done.set_value();
    });
    // On this path thread_ stays without a thread, which is what running() tests, and tx_ stays
    // empty.
    if (!started) {
      error_ = started.error();
      return;
    }
    thread_ = std::move(*started);
    tx_ = std::move(tx);
  }
  bool running() const { return thread_.joinable(); }
  const std::string& error() const { return error_; }
  ~SerialWorker() {
    // Has to come before the wait: giving up the sender is what ends the loop of an idle worker.
    // Otherwise it would sit in recv() and the wait below would always run its full second.
    tx_ = {};
    if (!thread_.joinable()) return;
    // Queued page calls hold a reference to the core, so the last one may be released by a job and
    // this destructor then runs on the worker itself. A thread cannot join itself, so it is let
    // go.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    // An idle worker is joined, so that what its libraries keep per thread is
    // released before the process goes on; one still busy with a job is left
    // to die with the process rather than hold up the exit.
    if (done_.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  // A caller that owes someone an answer asks running() first, as on_page_call does, because a
  // dropped job leaves no trace here.
  void push(std::function<void()> job) {
    if (running()) tx_.send(std::move(job));
  }

 private:
  core::Sender<std::function<void()>> tx_;
  std::future<void> done_;
  std::thread thread_;
  std::string error_;
};
}  // namespace

// Held through a shared pointer, so that copies of a Responder share one flag and one callback,
// and an answer through one of them counts for all.
struct Responder::State {
  std::mutex mutex;
  Fn fn;
  bool answered = false;
};

Responder::Responder(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

// The first answer wins; later calls of resolve or reject return without effect. The callback is
// moved out under the lock and called after it is released, so it may use this responder again
// without a deadlock.
void Responder::resolve(Json value) const {
  if (!state_) return;
  Fn fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    fn = std::move(state_->fn);
  }
  if (fn) fn(true, std::move(value));
}

// Same once-only rule as resolve, with the error passed on as a JSON string and a false flag.
void Responder::reject(std::string error) const {
  if (!state_) return;
  Fn fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    fn = std::move(state_->fn);
  }
  if (fn) fn(false, Json(std::move(error)));
}

bool Responder::answered() const {
  // Without a state there is nobody left to answer, so it counts as done.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// Has to be owned by a shared pointer, since handles and queued jobs are made with
// shared_from_this(). Each mutex guards the containers or handler declared next to it. No code
// here holds two of them at once, so there is no lock order to keep as long as that stays true.
struct AppCore : BackendHost, std::enable_shared_from_this<AppCore> {
  std::unique_ptr<Backend> backend;

  std::mutex state_mutex;
  // One value per type. A shared_ptr<void> remembers how to destroy the object it was made from,
  // so unrelated types can share this map.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex listen_mutex;
  // A multimap because several listeners may wait for the same event; the number beside each is
  // what unlisten() looks for.
  std::multimap<std::string, std::pair<std::uint64_t, EventListener>> listeners;
  std::atomic<std::uint64_t> next_listener{1};
  // One thread serves all listeners, so they hear events in the order these were queued, and a
  // slow listener holds up the others.
  SerialWorker event_thread{"the back-end event listeners"};

  std::mutex queue_mutex;
  std::map<std::string, std::unique_ptr<SerialWorker>> page_queues;
  std::map<std::string, std::unique_ptr<SerialWorker>> prompt_queues;
  std::function<bool(std::string_view)> is_prompt;

  std::mutex tray_mutex;
  TrayMenuHandler tray_menu_handler;

  SetupFn setup;
  WindowEventFn window_event;
  CommandHandler command_handler;
  RunEventFn run_event;
  // Set by on_ready during the loop and read by AppBuilder::run after it, where it takes the place
  // of the exit code.
  std::optional<std::string> setup_error;

  App app() { return App(shared_from_this()); }

  void on_ready() override {
    App a = app();
    if (!setup) {
      on_run_event(RunEvent{RunEventKind::ready});
      return;
    }
    // The ready event follows only a successful setup. After a failure the loop is told to quit
    // and the run handler is not told that the application is ready.
    auto r = setup(a);
    if (!r) {
      setup_error = r.error();
      backend->quit(1);
      return;
    }
    on_run_event(RunEvent{RunEventKind::ready});
  }

  void on_run_event(const RunEvent& event) override {
    if (run_event) {
      App a = app();
      run_event(a, event);
    }
  }

  void on_window_event(const std::string& label, const WindowEvent& event) override {
    // The page hears its own window's moves and resizes (the chat panel
    // keeps its bounds from them).
    if (event.kind == WindowEventKind::moved) {
      // The position is asked of the backend at this moment. If that fails the page gets no
      // message, while the window handler below still hears of the event.
      if (auto p = backend->outer_position(label))
        backend->deliver_to_page(label, "vellacor://window-moved", Json{{"x", p->x}, {"y", p->y}});
    } else if (event.kind == WindowEventKind::resized) {
      if (auto sz = backend->inner_size(label))
        backend->deliver_to_page(label, "vellacor://window-resized", Json{{"width", sz->width}, {"height", sz->height}});
    }
    if (!window_event) return;
    Window w(shared_from_this(), label);
    window_event(w, event);
  }

  void on_page_call(const std::string& label, std::string name, Json payload,
                    std::function<void(bool, Json)> reply) override {
    // Calls from one page are handled in arrival order, off the main thread;
    // prompt ones (cancels) on a worker of their own beside that queue.
    const bool prompt = is_prompt && is_prompt(name);
    SerialWorker* queue = nullptr;
    std::string no_worker;
    {
      // Lookup and creation happen under one lock; otherwise two calls from a new window could
      // each start a worker and lose their order.
      std::lock_guard lock(queue_mutex);
      auto& queues = prompt ? prompt_queues : page_queues;
      auto& q = queues[label];
      if (!q) q = std::make_unique<SerialWorker>(fmt::format("the calls of window {}", label));
      if (q->running()) {
        queue = q.get();
      } else {
        // This call fails; the window's next call tries again.
        no_worker = q->error();
        // q refers to the element erased here, so the error text is copied out first.
        queues.erase(label);
      }
    }
    if (!queue) {
      reply(false, Json(fmt::format("command {} failed: {}", name, no_worker)));
      return;
    }
    // The pointer stays valid without the lock because a running worker is never erased; erase is
    // reached only for one that failed to start. The captured self keeps the core alive until the
    // job is done.
    queue->push([self = shared_from_this(), label, name = std::move(name), payload = std::move(payload),
                 reply = std::move(reply)]() mutable {
      // The name is copied, not moved, because the error messages below still need it.
      CommandRequest req{name, std::move(payload), label, Responder(std::move(reply)), self, {}};
      try {
        // The request lives only as long as this job. A handler that answers later has to keep its
        // own copy of the reply, not a reference to the request.
        self->handle_call(req);
      } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", name, e.what());
        // Without effect if the handler had already answered before it threw, as a responder takes
        // one answer.
        req.reply.reject(fmt::format("command {} failed: {}", name, e.what()));
      }
    });
  }

  // Every module command passes the access check before it runs; the
  // application's own commands only when the table asks for it.
  void handle_call(CommandRequest& req) {
    const bool module = req.name.starts_with(kModulePrefix);
    // With no table, module commands are refused and application commands pass. With a table,
    // module commands are looked up in it, and application commands only if its flag is set.
    if (module || (access.table && access.table->checks_app_commands)) {
      auto admitted = access.table
                          ? check_access(*access.table, req.name, Caller{req.window_label, req.window_label, {}})
                          : Expected<std::vector<GrantedCommand>>(std::unexpected(not_allowed_by_acl(req.name)));
      if (!admitted) {
        log::warn(kTarget, "Refused {} from window {}: not granted to it", req.name, req.window_label);
        req.reply.reject(admitted.error());
        return;
      }
      // Kept for CommandRequest::scope(), which follows the scope ids of these entries to the
      // paths and URLs the handler may serve.
      req.admitted = std::move(*admitted);
    }
    if (module) {
      ModuleCommandHandler handler;
      {
        // The handler is copied under the lock and run outside it, so a slow command does not hold
        // up other windows and a handler may itself register commands.
        std::lock_guard lock(module_mutex);
        if (auto it = module_commands.find(req.name); it != module_commands.end()) handler = it->second;
      }
      // Reached only after the access check, so a window learns that a command does not exist only
      // if the command was granted to it.
      if (!handler) {
        req.reply.reject(fmt::format("command {} not found", req.name));
        return;
      }
      handler(req);
      return;
    }
    // The application's handler returns false for a name it does not know. The rejection then
    // gives the page an answer instead of a call that stays open.
    if (!(command_handler && command_handler(req))) req.reply.reject(fmt::format("command {} not found", req.name));
  }

  void on_file_drop(const std::string& label, const FileDropEvent& event) override {
    // A drop is the user's own choice of files: the window may read them.
    if (event.kind == FileDropKind::drop)
      for (const auto& p : event.paths) App(shared_from_this()).grant_file(label, p);
    // Indexed by the numeric value of FileDropKind, so the order here must follow that enum.
    static constexpr const char* kNames[] = {"vellacor://drag-enter", "vellacor://drag-over", "vellacor://drag-drop",
                                             "vellacor://drag-leave"};
    Json payload = {{"paths", event.paths}, {"position", {{"x", event.position.x}, {"y", event.position.y}}}};
    // Sent after the grants above, so a page that reads a dropped file as soon as it hears of it
    // already has access.
    backend->deliver_to_page(label, kNames[static_cast<int>(event.kind)], payload);
  }

  bool asset_allowed(const std::string& label, const std::filesystem::path& path) override {
    return App(shared_from_this()).asset_in_scope(label, path);
  }

  // Access layer: set before the loop runs, read-only afterwards.
  AccessSetup access;
  std::mutex module_mutex;
  // std::less<> lets has_module_command() search with a string_view without building a string
  // first.
  std::map<std::string, ModuleCommandHandler, std::less<>> module_commands;
  std::mutex grants_mutex;
  // For each window label, the resolved text of the files handed to it. Writing and looking up
  // both go through canonical_text, or equal files would not compare equal.
  std::map<std::string, std::set<std::string>, std::less<>> granted_files;
  std::mutex links_mutex;
  // Empty until the first link arrives, which a page sees as null; afterwards it holds the latest
  // batch.
  std::optional<std::vector<std::string>> deep_links;
  std::atomic<bool> restart{false};

  void on_tray_menu_event(const std::string& id) override {
    TrayMenuHandler handler;
    {
      std::lock_guard lock(tray_mutex);
      // Copied so that the handler runs without the lock: it may call create_tray, which takes the
      // same mutex.
      handler = tray_menu_handler;
    }
    if (!handler) return;
    // An exception from the handler is logged here and does not travel on into the backend that
    // reported the click.
    try {
      handler(app(), id);
    } catch (const std::exception& e) {
      log::error(kTarget, "tray menu handler failed: {}", e.what());
    }
  }

  // The listeners are picked when the event is sent but called later on event_thread. One removed
  // in between may therefore still be called, and one added in between misses this event.
  void dispatch_to_listeners(const std::string& event, const Json& payload) {
    std::vector<EventListener> fns;
    {
      std::lock_guard lock(listen_mutex);
      auto [b, e] = listeners.equal_range(event);
      for (auto it = b; it != e; ++it) fns.push_back(it->second.second);
    }
    if (fns.empty()) return;
    event_thread.push([fns = std::move(fns), payload] {
      for (auto& fn : fns) {
        // Caught for each listener separately, so that one failing does not keep the rest from
        // hearing the event.
        try {
          fn(payload);
        } catch (const std::exception& e) {
          log::error(kTarget, "event listener failed: {}", e.what());
        }
      }
    });
  }
};

// ---------------------------------------------------------------- Window ----

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
App Window::app() const { return App(core_); }

// The lambda captures by reference, which works because on_main hands back its result and so
// cannot return before the lambda has run.
#define VELLACOR_WINDOW_OP(expr) \
  App(core_).on_main([&] { return core_->backend->expr; })

Result Window::show() { return VELLACOR_WINDOW_OP(show(label_)); }
Result Window::hide() { return VELLACOR_WINDOW_OP(hide(label_)); }
Result Window::load_page() { return VELLACOR_WINDOW_OP(load_page(label_)); }
Result Window::realize() { return VELLACOR_WINDOW_OP(realize(label_)); }
Result Window::set_focus() { return VELLACOR_WINDOW_OP(focus(label_)); }
Result Window::start_dragging() { return VELLACOR_WINDOW_OP(start_drag(label_)); }
Result Window::unminimize() { return VELLACOR_WINDOW_OP(unminimize(label_)); }
Result Window::show_inactive() { return VELLACOR_WINDOW_OP(show_inactive(label_)); }
Result Window::minimize() { return VELLACOR_WINDOW_OP(iconify(label_)); }
// True means the window was hidden; false means it was minimised or was already off the screen.
// False is thus a normal result, and failures come back as the error instead.
Expected<bool> Window::hide_or_minimize() {
  return App(core_).on_main([&]() -> Expected<bool> {
    if (core_->backend->tray_host_present()) {
      if (auto r = core_->backend->hide(label_); !r) return std::unexpected(r.error());
      return true;
    }
    // A window that is not on the screen (hidden, or minimised already) stays as it is.
    if (auto visible = core_->backend->is_visible(label_); visible && !*visible) return false;
    // Also reached when the visibility could not be found out; minimising then decides whether
    // there is an error to report.
    if (auto r = core_->backend->iconify(label_); !r) return std::unexpected(r.error());
    return false;
  });
}
Result Window::set_position(LogicalPosition pos) { return VELLACOR_WINDOW_OP(set_position(label_, pos)); }
Result Window::set_size(LogicalSize size) { return VELLACOR_WINDOW_OP(set_size(label_, size)); }
Result Window::set_min_size(std::optional<LogicalSize> s) { return VELLACOR_WINDOW_OP(set_min_size(label_, s)); }
Result Window::set_ignore_cursor_events(bool i) { return VELLACOR_WINDOW_OP(set_ignore_cursor_events(label_, i)); }
Expected<bool> Window::is_visible() { return VELLACOR_WINDOW_OP(is_visible(label_)); }
Expected<PhysicalPosition> Window::outer_position() { return VELLACOR_WINDOW_OP(outer_position(label_)); }
Expected<PhysicalSize> Window::inner_size() { return VELLACOR_WINDOW_OP(inner_size(label_)); }
Expected<double> Window::scale_factor() { return VELLACOR_WINDOW_OP(scale_factor(label_)); }
Expected<Theme> Window::theme() { return VELLACOR_WINDOW_OP(theme(label_)); }
Expected<std::optional<Monitor>> Window::current_monitor() { return VELLACOR_WINDOW_OP(current_monitor(label_)); }
#undef VELLACOR_WINDOW_OP

void Window::emit(std::string_view event, Json payload) { App(core_).emit_to(label_, event, std::move(payload)); }

App CommandRequest::app() const { return App(core); }
Window CommandRequest::window() const { return Window(core, window_label); }

// ------------------------------------------------------------------- App ----

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  // The first value of a type stays: a second one is not stored and the result is false, so what
  // others already fetched is not replaced under them.
  std::lock_guard lock(core_->state_mutex);
  return core_->states.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

bool App::is_main_thread() const { return core_->backend->is_main_thread(); }
void App::post_to_main(std::function<void()> fn) const { core_->backend->post(std::move(fn)); }
void App::post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) const {
  core_->backend->post_after(delay, std::move(fn));
}

void App::run_on_main_sync(const std::function<void()>& fn) const {
  // Posting and then waiting on the main thread would deadlock, since the loop that should run the
  // job would be the one waiting.
  if (is_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // The job refers to fn and done on this stack frame; that holds because the wait below does not
  // end before the job has set the promise.
  core_->backend->post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Rethrows in the caller what fn threw on the main thread. The caller must not hold a lock that
  // code on the main thread takes, or both wait for each other.
  fut.get();
}

Expected<Window> App::create_window(const WindowConfig& config) {
  auto r = on_main([&] { return core_->backend->create_window(config); });
  if (!r) return std::unexpected(r.error());
  return Window(core_, config.label);
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::string l(label);
  // True for this moment only: a Window holds a label, not the window itself, so the window may be
  // gone when the handle is used.
  bool has = on_main([&] { return core_->backend->has_window(l); });
  if (!has) return std::nullopt;
  return Window(core_, l);
}

std::vector<std::string> App::window_labels() const {
  return on_main([&] { return core_->backend->window_labels(); });
}

void App::emit(std::string_view event, Json payload) const {
  std::string e(event);
  // The empty label names no particular window, unlike in emit_to(), which addresses one window's
  // page and leaves the back-end listeners out.
  core_->backend->deliver_to_page("", e, payload);
  core_->dispatch_to_listeners(e, payload);
}

void App::emit_to(std::string_view label, std::string_view event, Json payload) const {
  core_->backend->deliver_to_page(std::string(label), std::string(event), payload);
}

void App::emit_to_listeners(std::string_view event, Json payload) const {
  core_->dispatch_to_listeners(std::string(event), payload);
}

std::uint64_t App::listen(std::string event, EventListener fn) const {
  auto id = core_->next_listener++;
  std::lock_guard lock(core_->listen_mutex);
  core_->listeners.emplace(std::move(event), std::make_pair(id, std::move(fn)));
  return id;
}

// Searches the whole map because it is ordered by event name, not by id. An unknown id is ignored.
void App::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->listen_mutex);
  for (auto it = core_->listeners.begin(); it != core_->listeners.end(); ++it)
    if (it->second.first == id) {
      core_->listeners.erase(it);
      return;
    }
}

ActivationPolicy App::activation_policy() const {
  return on_main([&] { return core_->backend->activation_policy(); });
}
Result App::set_activation_policy(ActivationPolicy p) const {
  return on_main([&] { return core_->backend->set_activation_policy(p); });
}
std::vector<Monitor> App::monitors() const { return on_main([&] { return core_->backend->monitors(); }); }
std::optional<Monitor> App::primary_monitor() const {
  return on_main([&] { return core_->backend->primary_monitor(); });
}
Expected<PhysicalPosition> App::cursor_position() const {
  return on_main([&] { return core_->backend->cursor_position(); });
}
Expected<std::string> App::read_clipboard_text() const {
  return on_main([&] { return core_->backend->read_clipboard_text(); });
}
Result App::write_clipboard_text(const std::string& text) const {
  return on_main([&] { return core_->backend->write_clipboard_text(text); });
}
Expected<std::string> App::read_primary_text() const {
  return on_main([&] { return core_->backend->read_primary_text(); });
}
Result App::write_primary_text(const std::string& text) const {
  return on_main([&] { return core_->backend->write_primary_text(text); });
}
Result App::open_url(const std::string& url) const { return on_main([&] { return core_->backend->open_url(url); }); }
Result App::open_path(const std::filesystem::path& p) const {
  return on_main([&] { return core_->backend->open_path(p.string()); });
}
Result App::reveal_path(const std::filesystem::path& p) const {
  return on_main([&] { return core_->backend->reveal_path(p.string()); });
}
void App::exit(int code) const { core_->backend->quit(code); }

Result App::create_tray(const TrayConfig& config, TrayMenuHandler on_menu) const {
  // Clicks arrive on the main thread, so installing the handler there right
  // before the icon exists leaves no gap; a refused icon keeps the old one.
  return on_main([&]() -> Result {
    TrayMenuHandler previous;
    {
      std::lock_guard lock(core_->tray_mutex);
      // The lock is given up again before the backend is called, because on_tray_menu_event takes
      // it too.
      previous = std::exchange(core_->tray_menu_handler, std::move(on_menu));
    }
    auto r = core_->backend->create_tray(config);
    if (!r) {
      std::lock_guard lock(core_->tray_mutex);
      core_->tray_menu_handler = std::move(previous);
    }
    return r;
  });
}
Result App::set_tray_menu(std::vector<MenuItem> items) const {
  return on_main([&] { return core_->backend->set_tray_menu(items); });
}
Result App::set_tray_icon(const std::filesystem::path& icon) const {
  return on_main([&] { return core_->backend->set_tray_icon(icon); });
}
Result App::set_tray_visible(bool visible) const {
  return on_main([&] { return core_->backend->set_tray_visible(visible); });
}
bool App::tray_host_present() const {
  return on_main([&] { return core_->backend->tray_host_present(); });
}
Backend& App::backend() const { return *core_->backend; }

void App::register_module_command(std::string key, ModuleCommandHandler fn) const {
  std::lock_guard lock(core_->module_mutex);
  // A second registration under the same key replaces the first. It may happen while the loop
  // runs, as handle_call looks handlers up under the same mutex.
  core_->module_commands[std::move(key)] = std::move(fn);
}

bool App::has_module_command(std::string_view key) const {
  std::lock_guard lock(core_->module_mutex);
  return core_->module_commands.find(key) != core_->module_commands.end();
}

const AccessSetup& App::access() const { return core_->access; }

namespace {
// Resolves links and ".." in the part of the path that exists and only tidies the rest, so
// "recordings/sub/../a.wav" and "recordings/a.wav" below the same root give one text. A relative
// path would depend on the working directory and yields nothing, as does an error.
std::optional<std::string> canonical_text(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}
}  // namespace

// If the path is a link, its target at this moment is what gets stored, so pointing the link
// elsewhere later does not carry the grant along. A path that cannot be resolved is passed over in
// silence.
void App::grant_file(std::string_view label, const std::filesystem::path& path) const {
  auto c = canonical_text(path);
  if (!c) return;
  std::lock_guard lock(core_->grants_mutex);
  core_->granted_files[std::string(label)].insert(*c);
}

namespace {
// Resolves the path anew for every question, and does so before taking the lock because it reads
// the file system. Looking up with find() avoids adding an empty entry for a window that has no
// files.
bool granted(AppCore& core, std::string_view label, const std::filesystem::path& path) {
  auto c = canonical_text(path);
  if (!c) return false;
  std::lock_guard lock(core.grants_mutex);
  auto it = core.granted_files.find(label);
  return it != core.granted_files.end() && it->second.contains(*c);
}
}  // namespace

bool App::file_in_scope(std::string_view label, const std::filesystem::path& path, const ScopeSet& scope) const {
  // Grants are asked first, so a deny pattern of the scope does not take back a file the user
  // handed over.
  if (granted(*core_, label, path)) return true;
  return path_scope_of(scope).allows(path, core_->access.scope_variables);
}

bool App::asset_in_scope(std::string_view label, const std::filesystem::path& path) const {
  if (granted(*core_, label, path)) return true;
  // Unlike the file commands, which bring the scope of their request, assets share one scope fixed
  // in the setup.
  return core_->access.asset_scope.allows(path, core_->access.scope_variables);
}

void App::deep_links_opened(std::vector<std::string> urls) const {
  {
    std::lock_guard lock(core_->links_mutex);
    // Stored before the event goes out, so a page that was not listening yet can still fetch the
    // links afterwards.
    core_->deep_links = urls;
  }
  emit("deep-link://new-url", Json(std::move(urls)));
}

std::optional<std::vector<std::string>> App::current_deep_links() const {
  // Reading does not clear the links, so asking again gives the same batch until a new one
  // arrives.
  std::lock_guard lock(core_->links_mutex);
  return core_->deep_links;
}

void App::restart() const {
  // Set before the loop is told to end, so that whoever sees it end already finds the request. The
  // exit code alone would not tell a restart from a normal exit.
  core_->restart = true;
  core_->backend->quit(0);
}

bool App::restart_requested() const { return core_->restart; }

// Joins the scopes of the entries that admitted the call with the global scope of the command's
// module. For "plugin:fs|stat" admitted by an entry without a scope id, only the global scope of
// "fs" is added. Deny entries from either source end up in one list and so apply to the whole.
ScopeSet CommandRequest::scope() const {
  ScopeSet out;
  const auto& table = core->access.table;
  if (!table) return out;
  auto append = [&](const ScopeSet& s) {
    out.allow_entries.insert(out.allow_entries.end(), s.allow_entries.begin(), s.allow_entries.end());
    out.deny_entries.insert(out.deny_entries.end(), s.deny_entries.begin(), s.deny_entries.end());
  };
  // An entry without a scope id, or with one the table does not list, adds nothing and is no
  // error.
  for (const auto& entry : admitted)
    if (entry.scope_id)
      if (auto it = table->command_scopes.find(*entry.scope_id); it != table->command_scopes.end()) append(it->second);
  if (auto it = table->global_scopes.find(module_of(name)); it != table->global_scopes.end()) append(it->second);
  return out;
}

// --------------------------------------------------------------- Builder ----

AppBuilder::AppBuilder(std::unique_ptr<Backend> backend) : core_(std::make_shared<AppCore>()) {
  core_->backend = std::move(backend);
  // A plain pointer, because the core owns the backend; a shared one back to the core would keep
  // both alive for good.
  core_->backend->attach(core_.get());
  // Done before the application can register anything through this builder, so a later
  // registration under the same key replaces a built-in handler.
  register_framework_modules(App(core_));
}
AppBuilder& AppBuilder::access(AccessSetup setup) {
  core_->access = std::move(setup);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupFn fn) {
  core_->setup = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventFn fn) {
  core_->window_event = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler fn) {
  core_->command_handler = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::prompt_commands(std::function<bool(std::string_view)> is_prompt) {
  // Asked once per page call, before the call is queued and on the thread that delivers it, so it
  // should return quickly.
  core_->is_prompt = std::move(is_prompt);
  return *this;
}

Expected<int> AppBuilder::run(RunEventFn on_run_event) {
  core_->run_event = std::move(on_run_event);
  int code = core_->backend->run_loop();
  // A failed setup also ends the loop with code 1; the error text takes precedence, so the caller
  // gets the reason and not just the number.
  if (core_->setup_error) return std::unexpected(*core_->setup_error);
  return code;
}

}  // namespace vellacor::desktop
