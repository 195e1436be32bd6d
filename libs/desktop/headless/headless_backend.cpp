/*
 * Answers desktop requests from memory and runs a real task loop for the host's callbacks. A
 * request that can fail first goes through record(), which logs it and may return a planned
 * failure; window requests get there through window_op(). Events injected by a test are queued
 * with post() and reach the host from the thread in run_loop(), while call() and asset_allowed()
 * enter the host on the caller's own thread. One non-recursive mutex guards the shared state and
 * is released before tasks and host callbacks run. It does not cover host_, so attach() has to
 * come before other threads use the backend.
 */
#include "desktop/headless/headless_backend.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vellacor::desktop {

namespace {
std::string policy_name(ActivationPolicy p) {
  switch (p) {
    case ActivationPolicy::regular: return "regular";
    case ActivationPolicy::accessory: return "accessory";
    case ActivationPolicy::prohibited: return "prohibited";
  }
  // Reached only for a value outside the enumerators; leaving out a default label lets the
  // compiler warn when a new policy has no case.
  return "?";
}
}  // namespace

// At scale 1.0 logical and physical numbers agree, so a test that sets no monitors can compare
// them directly.
HeadlessBackend::HeadlessBackend() {
  // One 1920x1080 monitor unless a test says otherwise.
  monitors_.push_back(Monitor{"headless-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0});
}

// Blocks its caller, which counts as the main thread until the loop returns. Work runs one task at
// a time, in queue order.
int HeadlessBackend::run_loop() {
  {
    // The thread id is set before on_ready(), so that is_main_thread() already answers true inside
    // that callback.
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  if (host_) host_->on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // Due timers join the queue behind what was posted before them.
        auto now = std::chrono::steady_clock::now();
        // With A and B queued and a timer T due, the order becomes A, B, T. The multimap is sorted
        // by due time, so the scan can stop at the first timer that still lies ahead.
        while (!timers_.empty() && timers_.begin()->first <= now) {
          tasks_.push_back(std::move(timers_.begin()->second));
          timers_.erase(timers_.begin());
        }
        // Queued tasks win over quitting: what was posted before quit(), and what those tasks post
        // in turn, still runs before the loop ends.
        if (!tasks_.empty() || quitting_) break;
        // Neither wait needs a predicate, because the enclosing loop looks at timers, tasks and
        // quitting_ again after every wake-up. A new timer that is due earlier also wakes the
        // loop, which then picks the shorter deadline.
        if (timers_.empty())
          cv_.wait(lock);
        else
          cv_.wait_until(lock, timers_.begin()->first);
      }
      if (tasks_.empty() && quitting_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, since a task may call post(), quit() or a window request, and
    // each of these takes the mutex.
    task();
  }
  // Timers not yet due at quit are discarded without running. `dropped` is declared before the
  // lock and so destroyed after it: a captured object whose destructor calls back into the backend
  // finds the mutex free.
  decltype(timers_) dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(timers_);
  // An empty id equals no running thread, so is_main_thread() is false for everyone once the loop
  // has ended, just as before it began.
  main_thread_ = {};
  return exit_code_;
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first call wins: quit(0) followed by quit(3) leaves the exit code at 0.
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

void HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  // Wakes all waiters because the loop and wait_for_page_event() share cv_; a single wake-up could
  // go to the one that has no use for it.
  cv_.notify_all();
}

// The due time is fixed at the moment of the call. Even a delay of zero passes through timers_, so
// the task joins the queue only when the loop next looks at the timers.
void HeadlessBackend::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  cv_.notify_all();
}

bool HeadlessBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

// Logs the line even when the request is then made to fail, so requests() shows attempts and not
// just successes. Planned failures are tried in the order they were added, and the first match is
// used up. Matching is by plain prefix: "show" also catches "show_inactive main", while "show
// main" does not.
Result HeadlessBackend::record(std::string line) {
  std::lock_guard lock(mutex_);
  requests_.push_back(line);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (line.rfind(it->first, 0) == 0) {
      auto err = it->second;
      failures_.erase(it);
      return std::unexpected(err);
    }
  }
  return {};
}

// Common path of the window requests and queries. The logged line is the operation followed by the
// label, as in "set_size 800x600 main". `fn` runs with the mutex held, so it may only touch the
// state it is given; calling another locking method from it would deadlock.
Result HeadlessBackend::window_op(const std::string& label, const std::string& op,
                                  const std::function<void(WindowState&)>& fn) {
  // record() takes the mutex itself, so it has to finish before the lock below. A planned failure
  // therefore comes before the "window not found" answer, and a request for an unknown label is
  // logged as well.
  if (auto r = record(op + " " + label); !r) return r;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  fn(it->second);
  return {};
}

Result HeadlessBackend::create_window(const WindowConfig& config) {
  if (auto r = record("create_window " + config.label); !r) return r;
  std::lock_guard lock(mutex_);
  WindowState w;
  w.config = config;
  w.visible = config.visible;
  // A deferred page still starts loading when the window is created visible; only a hidden window
  // with load_deferred waits for load_page(), show() or show_inactive().
  w.page_loading = !config.load_deferred || config.visible;
  w.size = config.size;
  w.min_size = config.min_size;
  if (config.position) w.position = *config.position;
  // A label already in use has its whole state replaced; refusing duplicates is not done at this
  // level.
  windows_[config.label] = w;
  return {};
}

bool HeadlessBackend::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

// Leaves `minimized` alone, so is_visible() stays false for a minimized window until unminimize()
// or show_inactive() is called.
Result HeadlessBackend::show(const std::string& l) {
  return window_op(l, "show", [](WindowState& w) {
    w.visible = true;
    w.realized = true;
    w.page_loading = true;
  });
}
Result HeadlessBackend::load_page(const std::string& l) {
  return window_op(l, "load_page", [](WindowState& w) { w.page_loading = true; });
}
Result HeadlessBackend::realize(const std::string& l) {
  return window_op(l, "realize", [](WindowState& w) { w.realized = true; });
}
Result HeadlessBackend::hide(const std::string& l) {
  return window_op(l, "hide", [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}
Result HeadlessBackend::focus(const std::string& l) {
  // A panel that takes no keyboard input ends up unfocused, yet the request itself succeeds.
  return window_op(l, "focus", [](WindowState& w) { w.focused = !w.config.panel || w.config.panel_accepts_keyboard; });
}
// Nothing moves: the request is logged and fails only for an unknown label or a planned failure.
Result HeadlessBackend::start_drag(const std::string& l) {
  return window_op(l, "start_drag", [](WindowState&) {});
}
Result HeadlessBackend::unminimize(const std::string& l) {
  return window_op(l, "unminimize", [](WindowState& w) { w.minimized = false; });
}
Result HeadlessBackend::show_inactive(const std::string& l) {
  return window_op(l, "show_inactive", [](WindowState& w) {
    w.minimized = false;
    w.visible = true;
    w.page_loading = true;
  });
}
Result HeadlessBackend::iconify(const std::string& l) {
  // Logged as "minimize", not "iconify", so fail_next() and checks on requests() have to use that
  // word.
  return window_op(l, "minimize", [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}
// Answers from the flag alone, without a line in requests() and without a chance to fail.
bool HeadlessBackend::tray_host_present() {
  std::lock_guard lock(mutex_);
  return tray_host_;
}
Result HeadlessBackend::set_position(const std::string& l, LogicalPosition p) {
  return window_op(l, fmt::format("set_position {},{}", p.x, p.y), [&](WindowState& w) { w.position = p; });
}
Result HeadlessBackend::set_size(const std::string& l, LogicalSize s) {
  // The log keeps the size asked for, while the state keeps the size after the minimum is applied.
  // With a minimum of 400x300, a request for 200x500 is logged as 200x500 and stored as 400x500.
  return window_op(l, fmt::format("set_size {}x{}", s.width, s.height), [&](WindowState& w) {
    double width = s.width, height = s.height;
    if (w.min_size) {
      width = std::max(width, w.min_size->width);
      height = std::max(height, w.min_size->height);
    }
    w.size = {width, height};
  });
}
Result HeadlessBackend::set_min_size(const std::string& l, std::optional<LogicalSize> s) {
  // Changes the limit for later set_size() calls only; the current size stays even if it is now
  // below the minimum. An empty value removes the limit.
  return window_op(l, "set_min_size", [&](WindowState& w) { w.min_size = s; });
}
Result HeadlessBackend::set_ignore_cursor_events(const std::string& l, bool ignore) {
  return window_op(l, fmt::format("set_ignore_cursor_events {}", ignore),
                   [&](WindowState& w) { w.ignore_cursor = ignore; });
}

// Queries use window_op() too, so they appear in requests() and can be made to fail. The value
// leaves through a captured variable because window_op() itself returns only success or an error.
Expected<bool> HeadlessBackend::is_visible(const std::string& l) {
  bool v = false;
  if (auto r = window_op(l, "is_visible", [&](WindowState& w) { v = w.visible && !w.minimized; }); !r)
    return std::unexpected(r.error());
  return v;
}

Expected<PhysicalPosition> HeadlessBackend::outer_position(const std::string& l) {
  PhysicalPosition p;
  double scale = 1.0;
  {
    // The scale is read under a lock of its own, since the callback below already runs with the
    // mutex held and cannot take it again.
    std::lock_guard lock(mutex_);
    if (!monitors_.empty()) scale = monitors_[primary_].scale_factor;
  }
  if (auto r = window_op(l, "outer_position", [&](WindowState& w) {
        // Rounds to the nearest pixel instead of cutting off: logical 100.5 at scale 1.5 is 150.75
        // and becomes 151.
        p = {static_cast<int>(std::lround(w.position.x * scale)), static_cast<int>(std::lround(w.position.y * scale))};
      });
      !r)
    return std::unexpected(r.error());
  return p;
}

Expected<PhysicalSize> HeadlessBackend::inner_size(const std::string& l) {
  PhysicalSize s;
  double scale = 1.0;
  {
    std::lock_guard lock(mutex_);
    if (!monitors_.empty()) scale = monitors_[primary_].scale_factor;
  }
  if (auto r = window_op(l, "inner_size", [&](WindowState& w) {
        s = {static_cast<int>(std::lround(w.size.width * scale)), static_cast<int>(std::lround(w.size.height * scale))};
      });
      !r)
    return std::unexpected(r.error());
  return s;
}

Expected<double> HeadlessBackend::scale_factor(const std::string& l) {
  // Builds on current_monitor(), so the logged line starts with "current_monitor"; that is also
  // the prefix with which a test makes this query fail.
  auto m = current_monitor(l);
  if (!m) return std::unexpected(m.error());
  return *m ? (*m)->scale_factor : 1.0;
}

Expected<Theme> HeadlessBackend::theme(const std::string& l) {
  Theme t{};
  if (auto r = window_op(l, "theme", [&](WindowState& w) { t = w.theme; }); !r) return std::unexpected(r.error());
  return t;
}

Expected<std::optional<Monitor>> HeadlessBackend::current_monitor(const std::string& l) {
  LogicalPosition pos;
  if (auto r = window_op(l, "current_monitor", [&](WindowState& w) { pos = w.position; }); !r)
    return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  for (auto& m : monitors_) {
    // Monitor rectangles are in physical pixels, so the logical position is converted with the
    // scale of the monitor being tried. Right and bottom edges are exclusive: on the default
    // monitor x = 1919 is inside and x = 1920 is not.
    double x = pos.x * m.scale_factor, y = pos.y * m.scale_factor;
    if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
        y < m.position.y + m.size.height)
      return std::optional<Monitor>(m);
  }
  if (monitors_.empty()) return std::optional<Monitor>();
  // A position outside every monitor counts as being on the primary one. Having no monitors at all
  // is a success with an empty value, not an error.
  return std::optional<Monitor>(monitors_[primary_]);
}

// Only stores the event; no page code runs and the label is not checked against the windows. The
// notification is for wait_for_page_event().
void HeadlessBackend::deliver_to_page(const std::string& label, const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    page_events_.push_back({label, event, payload});
  }
  cv_.notify_all();
}

ActivationPolicy HeadlessBackend::activation_policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

Result HeadlessBackend::set_activation_policy(ActivationPolicy p) {
  if (auto r = record("set_activation_policy " + policy_name(p)); !r) return r;
  std::lock_guard lock(mutex_);
  policy_ = p;
  return {};
}

std::vector<Monitor> HeadlessBackend::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_[primary_];
}

Expected<PhysicalPosition> HeadlessBackend::cursor_position() {
  if (auto r = record("cursor_position"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  return cursor_;
}

Expected<std::string> HeadlessBackend::read_clipboard_text() {
  if (auto r = record("read_clipboard"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// The logged line leaves out the text; a test reads it back with read_clipboard_text(). The
// primary selection is stored apart, so writing one never changes the other.
Result HeadlessBackend::write_clipboard_text(const std::string& text) {
  if (auto r = record("write_clipboard"); !r) return r;
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return {};
}

Expected<std::string> HeadlessBackend::read_primary_text() {
  if (auto r = record("read_primary"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  return primary_selection_;
}

Result HeadlessBackend::write_primary_text(const std::string& text) {
  if (auto r = record("write_primary"); !r) return r;
  std::lock_guard lock(mutex_);
  primary_selection_ = text;
  return {};
}

Result HeadlessBackend::open_url(const std::string& url) {
  if (auto r = record("open_url " + url); !r) return r;
  std::lock_guard lock(mutex_);
  // URLs and paths, opened or revealed, share one list in call order; the lines in requests() tell
  // which kind each one was.
  opened_.push_back(url);
  return {};
}
Result HeadlessBackend::open_path(const std::string& path) {
  if (auto r = record("open_path " + path); !r) return r;
  std::lock_guard lock(mutex_);
  opened_.push_back(path);
  return {};
}
Result HeadlessBackend::reveal_path(const std::string& path) {
  if (auto r = record("reveal_path " + path); !r) return r;
  std::lock_guard lock(mutex_);
  opened_.push_back(path);
  return {};
}

Result HeadlessBackend::create_tray(const TrayConfig& config) {
  if (auto r = record("create_tray " + config.icon.string()); !r) return r;
  std::lock_guard lock(mutex_);
  // One tray at most. The check comes after record(), so a refused second icon still shows up in
  // requests().
  if (tray_) return std::unexpected(std::string("the tray icon exists already"));
  tray_ = TrayState{config, {}, true};
  return {};
}

Result HeadlessBackend::set_tray_menu(const std::vector<MenuItem>& items) {
  if (auto r = record(fmt::format("set_tray_menu {} items", items.size())); !r) return r;
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  tray_->menu = items;
  return {};
}

Result HeadlessBackend::set_tray_icon(const std::filesystem::path& icon) {
  if (auto r = record("set_tray_icon " + icon.string()); !r) return r;
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  tray_->config.icon = icon;
  return {};
}

Result HeadlessBackend::set_tray_visible(bool visible) {
  if (auto r = record(fmt::format("set_tray_visible {}", visible)); !r) return r;
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  tray_->visible = visible;
  return {};
}

// ----------------------------------------------------------- test controls --

std::vector<std::string> HeadlessBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
void HeadlessBackend::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}
// Failures queue up: adding the same prefix twice makes the next two matching requests fail.
// clear_requests() does not remove them.
void HeadlessBackend::fail_next(std::string prefix, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(std::move(prefix), std::move(error));
}
void HeadlessBackend::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  // Keeps primary_ a valid index whenever there are monitors, which the direct monitors_[primary_]
  // lookups rely on. With two monitors, a primary of 5 becomes 1.
  primary_ = monitors_.empty() ? 0 : std::min(primary, monitors_.size() - 1);
}
void HeadlessBackend::set_cursor(PhysicalPosition pos) {
  std::lock_guard lock(mutex_);
  cursor_ = pos;
}
// Acts like the user and not like the application: nothing is logged, no failure applies, an
// unknown label is ignored and, unlike in iconify(), the focus flag stays.
void HeadlessBackend::minimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = true;
}
void HeadlessBackend::inject_run_event(RunEvent event) {
  post([this, event] {
    if (host_) host_->on_run_event(event);
  });
}
Expected<std::vector<std::string>> HeadlessBackend::open_dialog(const std::string& label,
                                                                const OpenDialogOptions& options) {
  if (auto r = record("open_dialog " + label); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  // Stored only when no planned failure struck, so last_open_dialog() shows the last dialog that
  // was answered. The same prepared choice is returned until set_dialog_choice() replaces it.
  last_open_ = options;
  return dialog_choice_;
}

Expected<bool> HeadlessBackend::ask_dialog(const std::string& label, const MessageDialogOptions& options) {
  if (auto r = record("ask_dialog " + label); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  last_ask_ = options;
  return ask_answer_;
}

void HeadlessBackend::set_dialog_choice(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  dialog_choice_ = std::move(paths);
}

void HeadlessBackend::set_tray_host_present(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}
void HeadlessBackend::set_ask_answer(bool answer) {
  std::lock_guard lock(mutex_);
  ask_answer_ = answer;
}

std::optional<OpenDialogOptions> HeadlessBackend::last_open_dialog() const {
  std::lock_guard lock(mutex_);
  return last_open_;
}

std::optional<MessageDialogOptions> HeadlessBackend::last_ask_dialog() const {
  std::lock_guard lock(mutex_);
  return last_ask_;
}

// Blocks until the host has handled the drop. It needs a running loop and must not be called from
// the loop's own thread, which would then wait for a task only it can run.
void HeadlessBackend::inject_file_drop(const std::string& label, FileDropEvent event) {
  std::promise<void> done;
  auto fut = done.get_future();
  // `done` is captured by reference and lives on this stack; the wait below keeps it there until
  // the task has signalled it.
  post([this, label, event = std::move(event), &done] {
    if (host_) host_->on_file_drop(label, event);
    done.set_value();
  });
  fut.wait();
}

bool HeadlessBackend::asset_allowed(const std::string& label, const std::filesystem::path& path) const {
  return host_ && host_->asset_allowed(label, path);
}

void HeadlessBackend::inject_window_event(const std::string& label, WindowEvent event) {
  post([this, label, event] {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      // The window may have gone between the injection and this task; its event is then dropped.
      if (it == windows_.end()) return;
      if (event.kind == WindowEventKind::theme_changed) it->second.theme = event.theme;
    }
    // The lock above has ended by now, because the host's handler may well call back into the
    // backend.
    if (host_) host_->on_window_event(label, event);
    // Read after the host's handler has returned, so its decision counts: a close it did not
    // prevent removes the window here.
    if (event.kind == WindowEventKind::close_requested && !*event.close_prevented) {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
  });
}

// Needs an attached host. The promise is shared with the callback because the answer may come
// after this function has returned. It must be answered once: a second set_value() would throw.
std::future<std::pair<bool, Json>> HeadlessBackend::call(const std::string& label, std::string name, Json payload) {
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto fut = promise->get_future();
  host_->on_page_call(label, std::move(name), std::move(payload),
                      [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); });
  return fut;
}

std::vector<HeadlessBackend::PageEvent> HeadlessBackend::page_events() const {
  std::lock_guard lock(mutex_);
  return page_events_;
}

bool HeadlessBackend::wait_for_page_event(const std::string& event, std::chrono::milliseconds timeout,
                                          std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Counts from the beginning of the log and across all labels, so events delivered before the
  // call count too and the test cannot miss one by waiting late. Returns false when the timeout
  // passes first.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : page_events_)
      if (e.event == event) ++n;
    return n >= count;
  });
}

std::optional<HeadlessBackend::WindowState> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<HeadlessBackend::TrayState> HeadlessBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::future<void> HeadlessBackend::click_menu(std::string id) {
  // A shared promise, because std::function needs a copyable callable and std::promise can only be
  // moved. The future becomes ready even when no host is attached.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post([this, id = std::move(id), done] {
    if (host_) host_->on_tray_menu_event(id);
    done->set_value();
  });
  return fut;
}

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace vellacor::desktop
