/*
 * Runs the desktop windows of the application on GTK 3 and WebKitGTK over X11. State holds the
 * windows, web contexts, timers and main loop, and GTK and WebKit signals reach it through a raw
 * pointer to a window's Win or to State itself. Page messages enter through on_script_message, go
 * to the host, and come back as scripts posted to the main thread and evaluated in the view. Work
 * posted from other threads is guarded by a shared alive flag, because the default main context
 * outlives the backend. create() must run first, then attach(), and run_loop() makes its calling
 * thread the main one and releases windows and contexts when the loop ends.
 */
#include "desktop/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <cerrno>
#include <cstdio>

#include "core/entropy.hpp"
#include "core/log.hpp"
#include "desktop/asset.hpp"
#include "desktop/asset_server.hpp"
#include "desktop/gtk/bridge_script.hpp"

namespace vellacor::desktop {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::desktop::gtk";
// The operating system as the pages see it.
constexpr std::string_view kOsType = "linux";
// Events a deferred page not yet ready keeps (oldest dropped first).
constexpr std::size_t kHeldEventsLimit = 256;
// Given back for the clipboard and for the primary selection alike, whenever GTK returns no text.
constexpr std::string_view kClipboardEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

using gtk_detail::kBridgeHandler;
using gtk_detail::kBridgeScript;

// A fresh value for each window, so that one window's page cannot pass its messages off as
// another's.
std::string random_token() { return core::random_hex(16); }

// WebDriver may drive the windows only when a test asks for it: automation
// hands the whole page, its scripts and its bridge to whoever connects to the
// inspector port, so it stays off in every normal run.
bool automation_requested() {
  // Exactly "1" turns it on; unset, empty, "0" or "true" leave it off.
  const char* v = std::getenv("VELLACOR_TEST_AUTOMATION");
  return v && std::string_view(v) == "1";
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty, as an empty string is found at every
// position.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Works byte by byte on ASCII letters in the C locale. The cast to unsigned char matters: tolower
// is undefined for the negative values a plain char takes for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty for null and for text without a scheme, so callers can compare the result without a check
// of their own.
std::string uri_scheme(const char* uri) {
  if (!uri) return {};
  const char* scheme = g_uri_peek_scheme(uri);  // lower-cased, interned
  return scheme ? scheme : "";
}

// The application's own page origin, exactly: the scheme's other hosts (the
// deep links' "vellacor://auth/...", any a page makes up) are no page of ours.
bool is_app_uri(const char* uri) {
  // Null and unparsable text end here or at the next check as "not ours", so callers may pass what
  // webkit_web_view_get_uri returns before anything is loaded.
  if (uri_scheme(uri) != kPageScheme) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool own = host && std::string_view(host) == kPageOrigin.substr(kPageScheme.size() + 3) &&
                   g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return own;
}

// Scheme and host only: URIs may carry tokens that must not reach a log line.
std::string uri_origin(const char* uri) {
  if (!uri) return "(none)";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return uri_scheme(uri) + ":";
  const char* host = g_uri_get_host(parsed);
  std::string out = fmt::format("{}://{}", g_uri_get_scheme(parsed), host ? host : "");
  g_uri_unref(parsed);
  return out;
}

// One line of JSON that can be pasted into a script as a literal. Invalid UTF-8 is replaced
// instead of throwing, so a stray byte in a payload does not lose the whole reply or event.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Dark when the settings prefer it or when the theme's name contains "dark" in any case. GTK_THEME
// replaces only the name: with the preference set, GTK_THEME=Adwaita still gives dark.
Theme current_theme() {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme_name = name ? lower(name) : "";
  g_free(name);
  // GTK_THEME overrides the configured theme (for example "Adwaita:dark").
  if (const char* env = std::getenv("GTK_THEME"); env && *env) theme_name = lower(env);
  if (prefer_dark || theme_name.find("dark") != std::string::npos) return Theme::dark;
  return Theme::light;
}

// GDK counts in application pixels and the callers expect physical ones, so positions and sizes
// are multiplied by the scale: 1920x1080 at scale 2 becomes 3840x2160. `index` serves only to name
// a monitor that reports no model.
Monitor to_monitor(GdkMonitor* m, int index) {
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  Monitor out;
  out.name = model && *model ? model : fmt::format("monitor-{}", index);
  out.position = {g.x * scale, g.y * scale};
  out.size = {g.width * scale, g.height * scale};
  out.work_position = {w.x * scale, w.y * scale};
  out.work_size = {w.width * scale, w.height * scale};
  out.scale_factor = scale;
  return out;
}

// Looks up the monitor's index so that a nameless one gets the same "monitor-N" here as in
// monitors(). Null gives nullopt; a monitor no longer in the list is described with index 0.
std::optional<Monitor> monitor_of(GdkDisplay* display, GdkMonitor* m) {
  if (!m) return std::nullopt;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == m) return to_monitor(m, i);
  return to_monitor(m, 0);
}

// Turns a configured URL into one of our own pages: "" gives the origin's "/", "/a" and "a" both
// give the origin plus "/a", and a full URI passes only if is_app_uri accepts it. Every other
// scheme is an error, so create_window fails before it has made anything.
Expected<std::string> page_uri_for(const std::string& url) {
  if (url.empty()) return std::string(kPageOrigin) + "/";
  if (url.front() == '/') return std::string(kPageOrigin) + url;
  if (is_app_uri(url.c_str())) return url;
  if (g_uri_peek_scheme(url.c_str()))
    return std::unexpected(fmt::format("a window shows only the application's own pages, not {}", uri_origin(url.c_str())));
  return std::string(kPageOrigin) + "/" + url;
}

// Hands the URI to the desktop's default application. Success means the launch was accepted; what
// the application does afterwards is not seen here.
Result launch_uri(const std::string& uri) {
  GError* err = nullptr;
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(ctx), &err);
  g_object_unref(ctx);
  if (ok) return {};
  std::string msg = err ? err->message : "unknown error";
  g_clear_error(&err);
  return std::unexpected(msg);
}

// Needs an absolute path, which g_filename_to_uri insists on; a path it cannot convert gives an
// empty string.
std::string file_uri(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  g_clear_error(&err);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Exceptions stop here because the callers are GLib callbacks, and C++ exceptions must not unwind
// through C frames. The function object is not freed here: that is left to the destroy notify of
// the source that carries it.
void run_task(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error(kTarget, "a task on the main thread failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a task on the main thread failed");
  }
}
}  // namespace

// ------------------------------------------------------------------ state ----

struct GtkBackend::Win {
  // Signal handlers get only the Win as their data and reach everything else through this pointer.
  // State owns the Win through its `windows` map, so it outlives it.
  State* s = nullptr;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;
  // Belongs to `window` as its child and goes when that is destroyed; no reference of its own is
  // kept here.
  WebKitWebView* view = nullptr;
  // Holds a reference of its own, released in destroy_window after the signals are disconnected.
  WebKitUserContentManager* content = nullptr;
  Theme theme = Theme::light;
  std::optional<LogicalPosition> place;  // requested or last known, restored on show
  // Starts at a value no real window has, so the first configure event counts as a move; last_size
  // does the same for the resize.
  PhysicalPosition last_position{INT_MIN, INT_MIN};
  PhysicalSize last_size{-1, -1};
  std::string token;  // the bridge's: only the top frame's script knows it
  bool file_drag = false;  // files from outside are over the window
  bool dropping = false;   // a drop waits for its data
  // Where the drop happened, in application pixels. The paths arrive later in
  // on_drag_data_received, which reports them with this position.
  int drop_x = 0, drop_y = 0;
  std::string page_uri;
  // Set by start_page, which then does nothing on later calls: a window's page is requested once,
  // however often it is shown.
  bool page_requested = false;
  bool page_ready = false;  // the page said it drew its first screen
  struct Held {
    std::string event, to, script;
  };
  // Events for a deferred page that is not ready yet, in order: a panel
  // shown at once must still hear why it was shown.
  std::deque<Held> held_events;
  // The listeners the page announced in its current load (`listen_key`):
  // the event and the window whose events it hears (none: its own).
  struct Listener {
    // One listener as the page described it in its "listen" message.
    std::string event;
    std::optional<std::string> target;
  };
  // Identifies one load of the page. A message with a different key means the page was loaded
  // anew, and the listeners of the earlier load are forgotten.
  std::string listen_key;
  // Keyed by the id the page chose, which is also what its "unlisten" message names.
  std::map<std::int64_t, Listener> listeners;

  // Whether a listener of the page may hear `event` sent to `to` ("" = every
  // window); the bridge in the page decides the same way which ones do.
  bool hears(const std::string& event, const std::string& to) const {
    // In window "main", a listener without a target hears events sent to "" and to "main", but not
    // to "panel"; one with the target "panel" hears those sent to "" and "panel". Any one match is
    // enough, since the script is evaluated once per page.
    return std::any_of(listeners.begin(), listeners.end(), [&](const auto& entry) {
      const Listener& l = entry.second;
      return l.event == event && (to.empty() || to == l.target.value_or(label));
    });
  }
};

// What the backend's methods and the C callbacks share. Its address is given to GLib and WebKit as
// callback data, so it lives on the heap and must not move; the unique_ptr that owns it may.
struct GtkBackend::State {
  // Null until attach() is called and not owned. Code that uses it checks for null first, so
  // events before that are dropped and page commands are answered with an error.
  BackendHost* host = nullptr;
  std::shared_ptr<const PageServer> pages;
  // Atomic because is_main_thread() may be asked from any thread while run_loop() sets it.
  std::atomic<std::thread::id> main_thread;
  // Posted internal tasks check this: they may outlive the backend.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Guards the loop pointer, `quitting` and `exit_code`, which quit() may touch from another
  // thread.
  std::mutex loop_mutex;
  GMainLoop* loop = nullptr;
  bool quitting = false;
  int exit_code = 0;

  // Main thread only from here on.
  std::map<std::string, std::unique_ptr<Win>> windows;
  // Each entry holds one reference, given up at the end of run_loop or in the destructor,
  // whichever comes first.
  std::map<std::string, WebKitWebContext*> contexts;  // by data directory, "" = default
  // Borrowed from `contexts`; null in normal runs, in which case no view is marked as controlled
  // by automation.
  WebKitWebContext* automated = nullptr;  // the context test automation may drive
  ActivationPolicy policy = ActivationPolicy::regular;
  Theme theme = Theme::light;
  // Ids of the handlers on the global GtkSettings, which outlives the backend, so they have to be
  // disconnected by hand.
  std::vector<gulong> settings_handlers;
  std::unique_ptr<AssetServer> assets;
  // Remembers a failed start, so that later windows neither try again nor log the same error.
  bool assets_failed = false;

  // The loopback server of media files, started with the first window.
  AssetServer* media_server() {
    if (!assets && !assets_failed) {
      // The check captures a weak reference to the alive flag and looks at it before it touches
      // `self`, as a request may still come in while the backend is going away. Then the host
      // decides by window label and path.
      auto started = AssetServer::start(
          [alive = std::weak_ptr<std::atomic<bool>>(alive), self = this](const std::string& label,
                                                                          const std::filesystem::path& path) {
            auto a = alive.lock();
            return a && a->load() && self->host && self->host->asset_allowed(label, path);
          });
      if (started) {
        assets = std::move(*started);
      } else {
        assets_failed = true;
        log::error(kTarget, "Recordings cannot be played: {}", started.error());
      }
    }
    // Null when the server could not be started; the page is then told there is no base address
    // for media.
    return assets.get();
  }

  Win* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // May be called from any thread: the task moves to the heap and waits in the default main
  // context until the main thread picks it up. Tasks of this priority run in the order they were
  // posted.
  static void post(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    GSource* src = g_idle_source_new();
    // Default priority: posted work is as urgent as input, not starved by redraws.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    // The source runs once and its destroy notify deletes the function, so it is also freed when
    // the source is removed without having run.
    g_source_set_callback(
        src,
        [](gpointer d) -> gboolean {
          run_task(d);
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    g_source_attach(src, g_main_context_default());
    // The context took its own reference on attach; this drops the one from creation.
    g_source_unref(src);
  }

  // Posts a task that runs only while the backend behind `self` exists;
  // `self` is not touched before that is known, on the main thread.
  static void post_guarded(std::weak_ptr<std::atomic<bool>> alive, State* self, std::function<void(State&)> fn) {
    // The flag is checked when the task runs, not when it is posted. A backend destroyed in
    // between makes the task do nothing, and its captures are freed as usual.
    post([alive = std::move(alive), self, fn = std::move(fn)] {
      auto a = alive.lock();
      if (a && a->load()) fn(*self);
    });
  }
  // For callers that know the backend is alive now. Code that may run later than that has to keep
  // the weak flag itself and use the static form, as the page replies do.
  void post_guarded(std::function<void(State&)> fn) { post_guarded(alive, this, std::move(fn)); }

  // Delayed calls are kept until they run, so that the loop's end can drop
  // them: the default main context outlives this backend's loop.
  std::mutex timers_mutex;
  // Holds one reference for each pending timer. Whoever takes a source out of the set, the timer
  // as it fires or drop_timers, releases that reference, so it happens exactly once.
  std::set<GSource*> timers;
  // Once set it stays set: a call that comes after the loop's end is discarded instead of being
  // left in a context that nobody clears.
  bool timers_closed = false;

  // The data of one delayed call, owned by its source and deleted by the destroy notify. `state`
  // may be used only after `alive` was found to be true.
  struct Timer {
    State* state;
    std::weak_ptr<std::atomic<bool>> alive;
    GSource* source;
    std::function<void()> fn;
  };

  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // Held until the source is attached, so drop_timers sees a timer either completely or not at
    // all, and a timer firing at once waits for its entry in the set.
    std::lock_guard lock(timers_mutex);
    if (timers_closed) return;
    // A negative delay becomes 0, since the cast to unsigned would turn it into weeks.
    GSource* src = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, delay.count())));
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    auto* timer = new Timer{this, alive, src, std::move(fn)};
    g_source_set_callback(
        src,
        [](gpointer d) -> gboolean {
          auto* t = static_cast<Timer*>(d);
          auto a = t->alive.lock();
          // The backend is gone, and its State with it: return without touching the mutex or the
          // set.
          if (!a || !a->load()) return G_SOURCE_REMOVE;
          {
            // The inner scope releases the mutex before the task runs. The task may itself call
            // post_after, which takes the same mutex and would deadlock.
            std::lock_guard lock(t->state->timers_mutex);
            if (t->state->timers.erase(t->source)) g_source_unref(t->source);
          }
          run_task(&t->fn);
          return G_SOURCE_REMOVE;
        },
        timer, [](gpointer d) { delete static_cast<Timer*>(d); });
    timers.insert(src);  // keeps the reference
    g_source_attach(src, g_main_context_default());
  }

  // The set is swapped out under the lock and emptied outside it: destroying a source frees its
  // function, and the destructors of what that captured may run code that calls post_after.
  void drop_timers() {
    std::set<GSource*> pending;
    {
      std::lock_guard lock(timers_mutex);
      timers_closed = true;
      pending.swap(timers);
    }
    for (GSource* src : pending) {
      // Removes the timer from the main context and frees its Timer; the unref then gives up the
      // set's own reference.
      g_source_destroy(src);
      g_source_unref(src);
    }
  }

  // Calls the host directly on the main thread, so the handler may create or destroy windows, this
  // one included. Callers copy what they still need before the call.
  void window_event(const std::string& label, const WindowEvent& ev) {
    if (host) host->on_window_event(label, ev);
  }

  WebKitWebContext* context_for(const std::optional<std::filesystem::path>& dir);
  void destroy_window(const std::string& label, bool notify);
  void apply_min_size(Win& w);
  void apply_taskbar(Win& w);
  void on_theme_setting();
  void evaluate(Win& w, const std::string& script);
  void start_page(Win& w);
};

namespace {

// ------------------------------------------------------------ page scheme ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // Serves the application's pages. A URI of the page scheme with some other host gets the 404
  // below instead of a page.
  auto* s = static_cast<GtkBackend::State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse r;
  if (s->pages && is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    // Reads `assets` directly instead of calling media_server(), so that a page request does not
    // start the server. create_window has started it before the first page loads, so the policy
    // already names its origin.
    r = s->pages->serve(path ? path : "/");
    // The media player loads files from the loopback server only.
    if (AssetServer* media = s->assets.get())
      for (auto& [k, v] : r.headers)
        if (lower(k) == "content-security-policy") v = add_policy_source(v, "media-src", media->origin());
  } else {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = fmt::format("asset not found: {}", path ? path : "");
  }
  // The bytes are copied, so the response body need not outlive this function while WebKit reads
  // the stream.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // The response takes a reference to the stream, hence the unref after it; the length is known
  // because the whole body is in memory.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ------------------------------------------------------------ asset scheme ---

void finish_plain(WebKitURISchemeRequest* request, int status, std::string text,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // Answers with a short text and optional extra headers, for refusals and errors. An empty text
  // is a valid body of length 0, as used for status 416.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Files a page may load: the recordings and what the user handed to that
// window, streamed from disk with range requests.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  // The steps run from cheap to costly: find the window, check its right to the file, resolve the
  // file, plan the range, and only then open it. Each failure finishes the request itself and
  // returns, as an unfinished request would leave the page waiting.
  auto* s = static_cast<GtkBackend::State*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label;
  // The request names only its view, while the host grants files per window label. A view that
  // belongs to no window leaves the label empty and is refused.
  for (const auto& [l, w] : s->windows)
    if (w->view == view) label = l;
  auto path = asset_file_path(webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "");
  if (label.empty() || !view || !is_app_uri(webkit_web_view_get_uri(view)) || !path || !s->host ||
      !s->host->asset_allowed(label, *path)) {
    // The path is left out of the log line; the window is enough to find the page that asked.
    log::warn(kTarget, "Refused an asset request of window {} outside its scope", label.empty() ? "(none)" : label);
    finish_plain(request, 403, "forbidden");
    return;
  }
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(*path, ec);
  // file_size reports through `ec` as well, so the check below covers a path that cannot be
  // resolved, a missing file and one that cannot be examined. Directories and devices fail the
  // regular-file test.
  const auto size = ec ? 0 : std::filesystem::file_size(resolved, ec);
  if (ec || !std::filesystem::is_regular_file(resolved)) {
    finish_plain(request, 404, "not found");
    return;
  }
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  // Decides status, offset, length and headers from the size read above; nothing has been opened
  // yet.
  AssetPlan plan = plan_asset_response(resolved, size, range);
  log::debug(kTarget, "Asset request of window {}: {} ({} bytes from {} of {}, range {})", label, plan.status,
             plan.length, plan.offset, size, range.value_or("none"));
  // A range the file cannot satisfy: no body, but the plan's headers go along.
  if (plan.status == 416) {
    finish_plain(request, 416, "", plan.headers);
    return;
  }
  GFile* file = g_file_new_for_path(resolved.c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(file, nullptr, &err);
  g_object_unref(file);
  // A seek is needed only for a non-zero offset. The condition fails both when opening failed and
  // when seeking failed, so `in` may be null or open afterwards.
  if (!in || (plan.offset && !g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(plan.offset), G_SEEK_SET, nullptr, &err))) {
    log::warn(kTarget, "Failed to read an asset of window {}: {}", label, err ? err->message : "unknown error");
    g_clear_error(&err);
    if (in) g_object_unref(in);
    finish_plain(request, 404, "not found");
    return;
  }
  GInputStream* stream = G_INPUT_STREAM(in);
  // Of 1000 bytes, offset 200 with length 300 ends at 500, before the end of the file, and is
  // copied into memory: the file stream itself would run on to the end. Offset 200 with length 800
  // ends at 1000 and is streamed from disk without a copy.
  if (plan.offset + plan.length < size) {
    // A bounded range: exactly its bytes (capped), read now.
    std::vector<std::uint8_t> buffer(plan.length);
    gsize got = 0;
    // Fewer bytes than planned count as a failure, since the headers have promised the full
    // length. It can happen when the file shrank after its size was read.
    bool ok = g_input_stream_read_all(stream, buffer.data(), buffer.size(), &got, nullptr, &err) && got == buffer.size();
    g_object_unref(in);
    if (!ok) {
      log::warn(kTarget, "Failed to read an asset of window {}: {}", label, err ? err->message : "the file is shorter");
      g_clear_error(&err);
      finish_plain(request, 404, "not found");
      return;
    }
    GBytes* bytes = g_bytes_new(buffer.data(), buffer.size());
    // Takes the place of the file stream, which was released above, so the code below handles both
    // cases alike.
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(plan.length));
  // Drops our reference to whichever stream was used; the response keeps its own.
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : plan.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(plan.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, plan.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ------------------------------------------------------------ web view -------

// The window manager moves the window with the pointer until the button is released.
Result begin_drag(GtkBackend::Win& w) {
  // The move is started on the window's GDK window, which exists only after realization, and it
  // must be visible for the window manager to move it. Both missing cases give the same error.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !gtk_widget_get_visible(GTK_WIDGET(w.window)))
    return std::unexpected(fmt::format("window not shown: {}", w.label));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
  if (!pointer) return std::unexpected(std::string("no pointer device"));
  // Root coordinates, which the move request needs; it names button 1, the one whose release ends
  // the drag.
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

// All messages of the page's bridge arrive here and are tried in order: policy violation, listener
// change, ready, drag, and last a command for the host. Every kind needs the token, and all but
// the violation report also need one of our own pages in the view.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object, so
  // the next check refuses it.
  Json msg = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg.contains("token") || !msg["token"].is_string() || msg["token"] != w->token) {
    log::warn(kTarget, "Refused a page message without the bridge token of window {} (a subframe?)", w->label);
    return;
  }
  if (msg.contains("violation") && msg["violation"].is_object()) {
    const Json& v = msg["violation"];
    auto text = [&](const char* k) { return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string(); };
    // A keyword such as "inline" has no colon and is logged as it is; anything with a colon is
    // treated as a URI and cut down to its origin.
    std::string blocked = text("blocked");
    // Origins only: a blocked URL may carry a token.
    if (blocked.find(':') != std::string::npos) blocked = uri_origin(blocked.c_str());
    std::string source = text("source");
    if (source.find(':') != std::string::npos) source = uri_origin(source.c_str());
    log::warn(kTarget, "Content-Security-Policy of window {} blocked {} ({}) in {}", w->label,
              blocked.empty() ? "a resource" : blocked, text("directive"), source.empty() ? "the page" : source);
    return;
  }
  if (msg.contains("listen") || msg.contains("unlisten")) {
    if (!is_app_uri(webkit_web_view_get_uri(w->view)) || !msg.contains("key") || !msg["key"].is_string()) return;
    // A new load of the page starts without listeners.
    if (msg["key"] != w->listen_key) {
      // Covers listen and unlisten alike: whichever is the first message of a new load empties the
      // table, so ids reused by that load cannot meet old entries.
      w->listen_key = msg["key"].get<std::string>();
      w->listeners.clear();
    }
    if (msg.contains("unlisten")) {
      // An id that is not in the table is ignored.
      if (msg["unlisten"].is_number_integer()) w->listeners.erase(msg["unlisten"].get<std::int64_t>());
      return;
    }
    const Json& l = msg["listen"];
    // "target" may be missing, null or a string. Missing and null mean the same, the window's own
    // events; any other type makes the message malformed.
    if (!l.is_object() || !l.contains("event") || !l["event"].is_string() || !l.contains("id") ||
        !l["id"].is_number_integer() || (l.contains("target") && !l["target"].is_null() && !l["target"].is_string())) {
      log::warn(kTarget, "Ignored a malformed listener of window {}", w->label);
      return;
    }
    std::optional<std::string> target;
    if (l.contains("target") && l["target"].is_string()) target = l["target"].get<std::string>();
    // A second announcement with the same id replaces the first.
    w->listeners[l["id"].get<std::int64_t>()] = {l["event"].get<std::string>(), std::move(target)};
    return;
  }
  if (msg.contains("ready") && msg["ready"] == true) {
    if (!is_app_uri(webkit_web_view_get_uri(w->view))) return;
    // Set before the held events go out; from now on deliver_to_page evaluates events directly
    // instead of queueing them.
    w->page_ready = true;
    // Filtered now, against the listeners announced so far: the page has to announce its listeners
    // before it says it is ready, because held events nobody hears are dropped with the rest of
    // the queue.
    for (const auto& held : w->held_events)
      if (w->hears(held.event, held.to)) w->s->evaluate(*w, held.script);
    w->held_events.clear();
    w->s->window_event(w->label, WindowEvent{WindowEventKind::page_ready});
    return;
  }
  // A drag must start while the button is still down: no command queue.
  if (msg.contains("drag") && msg["drag"] == "start") {
    // The result is ignored because a drag message carries no id to answer.
    if (is_app_uri(webkit_web_view_get_uri(w->view))) (void)begin_drag(*w);
    return;
  }
  // A command needs a string key, an integer id and a string name. Without the key and id there
  // would be nothing to address a reply to, so a malformed one is only logged.
  if (!msg.contains("key") || !msg["key"].is_string() || !msg.contains("id") ||
      !msg["id"].is_number_integer() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    log::warn(kTarget, "Ignored a malformed page message from window {}", w->label);
    return;
  }
  GtkBackend::State* s = w->s;
  std::string key = msg["key"].get<std::string>();
  std::int64_t id = msg["id"].get<std::int64_t>();
  std::string cmd = msg["cmd"].get<std::string>();
  // Arguments are optional: the host then gets an empty object, not null.
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();

  // Replies may come from any thread, also after the backend is gone.
  auto reply = [alive = std::weak_ptr<std::atomic<bool>>(s->alive), s, label = w->label, key, id](bool ok, Json v) {
    // Built here so that the main thread only evaluates.
    std::string script = fmt::format("window.__VELLACOR__&&window.__VELLACOR__.__reply({},{},{},{})",
                                     json_text(Json(key)), id, ok ? "true" : "false", json_text(v));
    // The window is looked up again by label on the main thread, since it may have been closed
    // while the command ran; the reply is then dropped. The Win pointer itself must not be
    // captured here.
    GtkBackend::State::post_guarded(alive, s, [label, script = std::move(script)](GtkBackend::State& st) {
      if (auto* win = st.find(label)) st.evaluate(*win, script);
    });
  };
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!is_app_uri(uri)) {
    // The log and the answer both name only the origin of the page, not its full URI.
    log::warn(kTarget, "Refused command {} from a page outside the application ({})", cmd, uri_origin(uri));
    reply(false, Json(fmt::format("Command {} not allowed from {}", cmd, uri_origin(uri))));
    return;
  }
  if (!s->host) {
    reply(false, Json(fmt::format("command {} not found", cmd)));
    return;
  }
  // Everything is handed over by move, and the host answers through `reply` whenever it is done,
  // at once or later from another thread.
  s->host->on_page_call(w->label, std::move(cmd), std::move(args), std::move(reply));
}

// ------------------------------------------------------------ file drops -----
// Files dragged from another application reach the page as the window's drop
// events with their paths, instead of the web view loading them.

GdkAtom uri_list_target(GtkWidget* widget, GdkDragContext* context) {
  // GDK_NONE means that the drag offers no URI list, as with text or elements dragged inside the
  // page. The temporary list describes what we accept and is freed right away.
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  GdkAtom target = gtk_drag_dest_find_target(widget, context, list);
  gtk_target_list_unref(list);
  return target;
}

void report_drop(GtkBackend::Win& w, FileDropKind kind, std::vector<std::string> paths, int x, int y) {
  if (!w.s->host) return;
  // GTK gives application pixels and the event carries physical ones: (100, 50) at scale 2 is
  // reported as (200, 100).
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  FileDropEvent ev{kind, std::move(paths), PhysicalPosition{x * scale, y * scale}};
  w.s->host->on_file_drop(w.label, ev);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  // FALSE passes the drag on to the web view's own handling; TRUE further down keeps it away from
  // the view.
  if (uri_list_target(widget, context) == GDK_NONE) return FALSE;  // the page's own drags
  if (!w->file_drag) {
    w->file_drag = true;
    // No paths yet: the data is requested only at the drop. "enter" is sent once per drag, "over"
    // on every motion, the first included.
    report_drop(*w, FileDropKind::enter, {}, x, y);
  }
  report_drop(*w, FileDropKind::over, {}, x, y);
  // Tells the source that a drop here would be accepted as a copy; without a status the drop would
  // not be offered.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  if (!w->file_drag) return;
  // GTK sends a leave right before a drop too; the drop ends the drag itself.
  w->file_drag = false;
  GtkBackend::State* s = w->s;
  std::string label = w->label;
  // The leave is reported from the queue, after GTK had the chance to deliver the drop that may
  // follow at once. If a drop began or the files came back over the window by then, the page hears
  // no leave.
  s->post_guarded([label](GtkBackend::State& st) {
    GtkBackend::Win* win = st.find(label);
    if (win && !win->file_drag && !win->dropping) report_drop(*win, FileDropKind::leave, {}, 0, 0);
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  GdkAtom target = uri_list_target(widget, context);
  if (target == GDK_NONE) return FALSE;
  // Set before the data is requested: it marks the data that arrives as ours and silences the
  // leave waiting in the queue.
  w->dropping = true;
  w->drop_x = x;
  w->drop_y = y;
  // The answer comes through on_drag_data_received, which also finishes the drag.
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  // Data that was not requested by on_drag_drop belongs to the web view and is left to its
  // handler.
  if (!w->dropping) return;
  w->dropping = false;
  std::vector<std::string> paths;
  // Null when the source sent no usable list. The drop is still reported, with no paths, so that
  // the page can end its drag display.
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      // Local files only: a dragged web address is no file to read.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  report_drop(*w, FileDropKind::drop, std::move(paths), w->drop_x, w->drop_y);
  // Success without deletion: the source must keep its files, as this was a copy.
  gtk_drag_finish(context, TRUE, FALSE, time);
  // Keeps the web view's own handler, which runs after this one, from treating the same data as a
  // drop of its own.
  g_signal_stop_emission_by_name(w->view, "drag-data-received");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  // Has to come first: a response decision is not a navigation decision and the cast below would
  // not fit it. FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string scheme = uri_scheme(uri);
  // Only a navigation inside the view may go to our pages. A new-window request for one falls
  // through and is dropped, as no page gets a second window this way.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Pages stay inside the application. A web link the user clicked, or a new
  // window the user asked for, opens in the system browser; anything else is
  // dropped.
  webkit_policy_decision_ignore(decision);
  bool users_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
                     webkit_navigation_action_is_user_gesture(action));
  // Both conditions are needed: a script that navigates to a web page by itself is blocked, and so
  // is a clicked link of any other scheme.
  if ((scheme == "http" || scheme == "https") && users_link) {
    if (auto r = launch_uri(uri); !r) log::warn(kTarget, "Failed to open {} in the browser: {}", uri_origin(uri), r.error());
    return TRUE;
  }
  log::warn(kTarget, "Blocked navigation of window {} to {}", w->label, uri_origin(uri));
  // TRUE says that the decision was made here; otherwise WebKit would apply its default after the
  // ignore.
  return TRUE;
}

// window.open() from a page: no page gets a window of its own; a web page
// the user asked for opens in the system browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // A click is needed here too, so a script cannot fill the system browser with pages. The null at
  // the end tells WebKit that no view was made.
  auto* w = static_cast<GtkBackend::Win*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string scheme = uri_scheme(uri);
  if ((scheme == "http" || scheme == "https") && webkit_navigation_action_is_user_gesture(action)) {
    if (auto r = launch_uri(uri); !r) log::warn(kTarget, "Failed to open {} in the browser: {}", uri_origin(uri), r.error());
  } else {
    log::warn(kTarget, "Blocked a new window of window {} for {}", w->label, uri_origin(uri));
  }
  return nullptr;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Granted are the microphone alone and the list of devices, and only to our own pages. A request
  // for microphone and camera together is denied as a whole.
  bool own_page = is_app_uri(webkit_web_view_get_uri(view));
  bool microphone_only = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
                         webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
                         !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
  bool device_list = WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (own_page && (microphone_only || device_list))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // Every request is answered one way or the other, so WebKit's default handling is not needed.
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  log::error(kTarget, "The web process of window {} ended ({})", w->label,
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory or was terminated");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  // Cancelled loads and those interrupted by a policy decision are the normal result of
  // on_decide_policy ignoring a navigation, not errors worth a log line.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    log::error(kTarget, "Failed to load the page of window {} ({}): {}", w->label, uri_origin(uri), error->message);
  // FALSE lets WebKit go on with its usual error handling.
  return FALSE;
}

// ------------------------------------------------------------ window ---------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  GtkBackend::State* s = w->s;
  std::string label = w->label;  // `w` may be gone once the handler ran
  // The handler gets the event as const but can still set the flag behind `close_prevented`, which
  // is read after the call returns.
  WindowEvent ev{WindowEventKind::close_requested};
  s->window_event(label, ev);
  // If the handler destroyed the window itself, the label is no longer found and this does
  // nothing, so "destroyed" is not reported twice.
  if (!*ev.close_prevented) s->destroy_window(label, true);
  // TRUE stops GTK from destroying the window on its own, which would bypass destroy_window and
  // leave a Win with a dead pointer.
  return TRUE;
}

// GTK sends configure events for moves, resizes and changes of neither; comparing with the last
// values turns them into separate events and drops repeats.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return FALSE;
  GdkRectangle frame{};
  // The position is that of the frame with its decorations, matching outer_position, while the
  // size is that of the content without them.
  gdk_window_get_frame_extents(gw, &frame);
  PhysicalPosition pos{frame.x * scale, frame.y * scale};
  PhysicalSize size{gdk_window_get_width(gw) * scale, gdk_window_get_height(gw) * scale};
  std::string label = w->label;
  GtkBackend::State* s = w->s;
  bool moved = pos != w->last_position, resized = size != w->last_size;
  // Stored before the host is told, because `w` must not be touched afterwards: the handler of the
  // move may destroy the window, and the resize then needs only the copied label and `s`.
  w->last_position = pos;
  w->last_size = size;
  if (moved) s->window_event(label, WindowEvent{WindowEventKind::moved});
  if (resized) s->window_event(label, WindowEvent{WindowEventKind::resized});
  return FALSE;
}

void on_active_changed(GObject* obj, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  WindowEvent ev{WindowEventKind::focused};
  // Read from the window, since the property notification does not carry the new value.
  ev.focused = gtk_window_is_active(GTK_WINDOW(obj));
  w->s->window_event(w->label, ev);
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<GtkBackend::Win*>(data);
  // Done on realize because the functions are set on the GDK window, which does not exist before
  // that.
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw && !w->config.maximizable)
    // GDK_FUNC_ALL together with others means "all but these".
    gdk_window_set_functions(gw, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
}

// A WebDriver session asks for a browsing context: it gets the main window's
// web view (or any window's when there is no main window yet).
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* s = static_cast<GtkBackend::State*>(data);
  GtkBackend::Win* w = s->find("main");
  // The first in label order, as the map is sorted. With no window at all the session gets null.
  if (!w && !s->windows.empty()) w = s->windows.begin()->second.get();
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vellacor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // `data` is the State and is passed on, so the view is chosen when the session asks for it, not
  // when it starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

// One context per data directory, made on first use and kept. A directory D gets its data in D and
// its cache in D/cache; windows without one share the default context under the key "".
WebKitWebContext* GtkBackend::State::context_for(const std::optional<std::filesystem::path>& dir) {
  std::string key = dir ? dir->string() : "";
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  WebKitWebContext* ctx;
  if (dir) {
    auto cache = (*dir / "cache").string();
    WebKitWebsiteDataManager* m = webkit_website_data_manager_new("base-data-directory", key.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr);
    ctx = webkit_web_context_new_with_website_data_manager(m);
    g_object_unref(m);
  } else {
    ctx = webkit_web_context_new();
  }
  // Only our own pages, each loaded once: a cache of decoded resources and
  // of pages navigated away from only held memory (about 20 MB of the web
  // process once every page of the main window was seen).
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kPageScheme);
  // `this` goes to the handlers without a destroy notify, so State must outlive the context. The
  // same holds for the asset scheme below.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Secure and CORS-enabled, or module scripts of the pages do not load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Local files for media and image elements, checked per window.
  std::string asset(kAssetScheme);
  webkit_web_context_register_uri_scheme(ctx, asset.c_str(), on_asset_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset.c_str());
  // One context may be automated; the first one (all windows share it unless
  // one asks for its own data directory) is.
  if (automation_requested() && contexts.empty()) {
    log::warn(kTarget, "Test automation is on: WebDriver may drive the windows");
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
    // create_window compares a window's context with this to decide whether its view is marked as
    // controlled by automation.
    automated = ctx;
  }
  contexts[key] = ctx;
  return ctx;
}

// The order matters. The Win leaves the map first, so that calls made during the teardown no
// longer find it; then the signals are disconnected, as their data points to it; only then is the
// widget destroyed, which takes the view along. The Win itself is freed on return.
void GtkBackend::State::destroy_window(const std::string& label, bool notify) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  std::unique_ptr<Win> w = std::move(it->second);
  windows.erase(it);
  g_signal_handlers_disconnect_by_data(w->content, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(w->window, w.get());
  gtk_widget_destroy(GTK_WIDGET(w->window));
  g_object_unref(w->content);
  // Sent last, when the label is free again, so a handler may create a new window under it.
  // Shutdown passes false and stays silent.
  if (notify) window_event(label, WindowEvent{WindowEventKind::destroyed});
}

// Also used to lift the limit: without a minimum it passes no geometry and no hints, which clears
// what was set before. Sizes are rounded, so 399.6 becomes 400.
void GtkBackend::State::apply_min_size(Win& w) {
  GdkGeometry g{};
  int hints = 0;
  if (w.config.min_size) {
    g.min_width = static_cast<int>(std::lround(w.config.min_size->width));
    g.min_height = static_cast<int>(std::lround(w.config.min_size->height));
    hints = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(w.window, nullptr, hints ? &g : nullptr, static_cast<GdkWindowHints>(hints));
}

// Called again for every window when the policy changes. A panel has no taskbar entry under any
// policy.
void GtkBackend::State::apply_taskbar(Win& w) {
  // Accessory and prohibited mean no taskbar entry, as a Dock icon would go.
  bool skip = w.config.panel || policy != ActivationPolicy::regular;
  gtk_window_set_skip_taskbar_hint(w.window, skip);
}

// Labels are copied and each window is looked up again, because a handler may open or close
// windows during the loop. Windows that already have the theme hear nothing, so two settings
// changed together cause one event, not two.
void GtkBackend::State::on_theme_setting() {
  Theme t = current_theme();
  theme = t;
  std::vector<std::string> labels;
  for (auto& [label, w] : windows) labels.push_back(label);
  for (const auto& label : labels) {
    Win* w = find(label);
    if (!w || w->theme == t) continue;
    w->theme = t;
    WindowEvent ev{WindowEventKind::theme_changed};
    ev.theme = t;
    window_event(label, ev);
  }
}

void GtkBackend::State::evaluate(Win& w, const std::string& script) {
  // Only the application's own pages get replies and events.
  if (!is_app_uri(webkit_web_view_get_uri(w.view))) return;
  // No callback is given: the result and any error of the script are not looked at.
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Called from window creation, show() and load_page(); whichever comes first starts the load.
void GtkBackend::State::start_page(Win& w) {
  if (w.page_requested) return;
  w.page_requested = true;
  webkit_web_view_load_uri(w.view, w.page_uri.c_str());
}

// ---------------------------------------------------------------- backend ----

GtkBackend::GtkBackend(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::unique_ptr<GtkBackend> GtkBackend::create(std::string* error, std::shared_ptr<const PageServer> pages) {
  // GLib ends the process on an error of its own, a thread it cannot start
  // at the per-user task limit among them: the log says why first.
  g_log_set_handler(
      "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
        // Logs first and then passes the message on to GLib's default handler, which ends the
        // process for a fatal error.
        log::error(kTarget, "GLib is ending the process: {}", message ? message : "");
        g_log_default_handler(domain, level, message, data);
      },
      nullptr);
  // The keyboard hook, key synthesis and selections speak X11: under Wayland
  // the windows go through XWayland as well.
  gdk_set_allowed_backends("x11");
  // The checking form returns false instead of ending the process, so the caller can report why no
  // window can open. Allowed backends must be set before this call to have an effect.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (error)
      *error = display && *display ? fmt::format("cannot open the X display {}", display)
                                   : std::string("cannot open an X display: DISPLAY is not set");
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->pages = std::move(pages);
  // A first value, so that is_main_thread() works before the loop runs; run_loop sets it again.
  s->main_thread = std::this_thread::get_id();
  s->theme = current_theme();
  GtkSettings* settings = gtk_settings_get_default();
  // Both properties feed current_theme(), so a change of either one recomputes the theme. The raw
  // State pointer stays valid when the unique_ptr is moved into the backend.
  auto cb = G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) { static_cast<State*>(d)->on_theme_setting(); });
  s->settings_handlers.push_back(
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", cb, s.get()));
  s->settings_handlers.push_back(g_signal_connect(settings, "notify::gtk-theme-name", cb, s.get()));
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(s)));
}

// The flag goes down first, which turns posted tasks into no-ops, then timers, windows and
// contexts follow. Windows go before contexts, since their views use them. After a finished
// run_loop those lists are already empty and only the settings handlers are left to disconnect.
GtkBackend::~GtkBackend() {
  s_->alive->store(false);
  s_->drop_timers();
  std::vector<std::string> labels;
  for (auto& [label, w] : s_->windows) labels.push_back(label);
  for (const auto& label : labels) s_->destroy_window(label, false);
  GtkSettings* settings = gtk_settings_get_default();
  for (gulong id : s_->settings_handlers) g_signal_handler_disconnect(settings, id);
  for (auto& [k, ctx] : s_->contexts) g_object_unref(ctx);
}

// To be called before run_loop, whose first task is the host's on_ready. The host must stay valid
// for as long as the backend can call it.
void GtkBackend::attach(BackendHost* host) { s_->host = host; }

// The old indicator is replaced only when the new one was made, so a failure leaves the existing
// tray as it was.
Result GtkBackend::create_tray(const TrayConfig& config) {
  auto indicator = gtk::make_tray_indicator(config, [this](const std::string& id) {
    if (s_->host) s_->host->on_tray_menu_event(id);
  });
  if (!indicator) return std::unexpected(indicator.error());
  tray_ = std::move(*indicator);
  return {};
}

Result GtkBackend::set_tray_menu(const std::vector<MenuItem>& items) {
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  return tray_->set_menu(items);
}

Result GtkBackend::set_tray_icon(const std::filesystem::path& icon) {
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  return tray_->set_icon(icon);
}

// Asks the session bus's status-notifier watcher (the registry tray icons
// announce themselves to) whether any host displays them. No bus, no
// watcher or no answer all mean no host.
bool GtkBackend::tray_host_present() {
  // Blocks the caller: the property read waits up to 1000 ms for its answer. The no-auto-start
  // flag keeps the question itself from launching a watcher.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  // Unpacks the variant into a reference of its own, released separately from the reply. Its type
  // is checked before it is read as a boolean, since that read requires one.
  g_variant_get(reply, "(v)", &value);
  const bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

Result GtkBackend::set_tray_visible(bool visible) {
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  return tray_->set_visible(visible);
}

int GtkBackend::run_loop() {
  // The thread that runs the loop is the main one from here on, even if another one created the
  // backend.
  s_->main_thread = std::this_thread::get_id();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(s_->loop_mutex);
    s_->loop = loop;
  }
  // Posted and not called, so that on_ready runs inside the running loop and may already quit it
  // or open windows.
  s_->post_guarded([](State& st) {
    if (st.host) st.host->on_ready();
  });
  g_main_loop_run(loop);
  // First of the cleanup, so that no delayed call can run against windows that are about to go.
  // From here on post_after discards what it is given.
  s_->drop_timers();
  // Windows go with the loop: their web processes end now, not at exit.
  std::vector<std::string> labels;
  // Copied because destroy_window erases from the map that would be iterated.
  for (auto& [label, w] : s_->windows) labels.push_back(label);
  for (const auto& label : labels) s_->destroy_window(label, false);
  // WebKit objects end on the thread that ran them, which the backend's own
  // destruction may not be.
  for (auto& [k, ctx] : s_->contexts) g_object_unref(ctx);
  // Emptied so that the destructor does not release the same contexts a second time.
  s_->contexts.clear();
  std::lock_guard lock(s_->loop_mutex);
  // Cleared under the lock before the loop is released: a quit task that runs later finds null and
  // leaves it alone.
  s_->loop = nullptr;
  g_main_loop_unref(loop);
  return s_->exit_code;
}

void GtkBackend::quit(int code) {
  {
    std::lock_guard lock(s_->loop_mutex);
    // The first call decides: quit(1) followed by quit(0) ends with exit code 1.
    if (s_->quitting) return;
    s_->quitting = true;
    s_->exit_code = code;
  }
  // Through the queue: a quit asked before the loop runs still ends it.
  s_->post_guarded([](State& st) {
    // By the time this runs the loop is set, as tasks run from within it; null means that it has
    // already ended.
    std::lock_guard lock(st.loop_mutex);
    if (st.loop) g_main_loop_quit(st.loop);
  });
}

// Posts without the alive check of post_guarded, so the task itself must hold on to whatever it
// uses.
void GtkBackend::post(std::function<void()> fn) { s_->post(std::move(fn)); }
// Unlike post(), a call still pending when the loop ends is dropped and not run.
void GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  s_->post_after(delay, std::move(fn));
}

bool GtkBackend::is_main_thread() const { return s_->main_thread.load() == std::this_thread::get_id(); }

// All checks come first, so an error leaves nothing behind. Then the content manager with the
// bridge script, the view, the window around it, and finally the entry in the map and the first
// show.
Result GtkBackend::create_window(const WindowConfig& c) {
  if (c.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (s_->find(c.label)) return std::unexpected(fmt::format("a window labelled {} already exists", c.label));
  auto uri = page_uri_for(c.url);
  if (!uri) return std::unexpected(uri.error());

  auto w = std::make_unique<Win>();
  // The raw pointer is the data of every signal below. It stays valid when `w` is moved into the
  // map, because the object itself does not move.
  Win* win = w.get();
  w->s = s_.get();
  w->label = c.label;
  w->config = c;
  w->theme = s_->theme;
  w->place = c.position;

  w->content = webkit_user_content_manager_new();
  w->token = random_token();
  // The placeholders are replaced by JSON literals with their quotes, so a label with a quote or a
  // backslash in it cannot break the script.
  std::string bridge = replace_all(kBridgeScript, "__VELLACOR_TOKEN__", json_text(Json(w->token)));
  bridge = replace_all(std::move(bridge), "__VELLACOR_LABEL__", json_text(Json(c.label)));
  bridge = replace_all(std::move(bridge), "__VELLACOR_OS_TYPE__", json_text(Json(kOsType)));
  bridge = replace_all(std::move(bridge), "__VELLACOR_ASSET_BASE__",
                       json_text(s_->media_server() ? Json(s_->media_server()->base_for(c.label)) : Json(nullptr)));
  // Injected into the top frame only and before any of the page's own scripts run, so they find
  // the bridge in place and subframes never get the token.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  std::string signal = fmt::format("script-message-received::{}", kBridgeHandler);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), win);
  webkit_user_content_manager_register_script_message_handler(w->content, kBridgeHandler);

  // Drawn without the compositor's graphics stack: our pages are small forms
  // and a meter, and the stack alone would cost the web process tens of
  // megabytes (its buffers and driver) for as long as it runs.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-media-stream", TRUE, "javascript-can-open-windows-automatically",
      FALSE, "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  // Must come before the comparison with `automated` below, as the first call is the one that may
  // set it.
  WebKitWebContext* ctx = s_->context_for(c.data_directory);
  // The windows of one context share one web process: each further process
  // would cost tens of megabytes for pages that are all our own.
  WebKitWebView* related = nullptr;
  // The first view with the same context is enough: being related to it puts the new one in the
  // same web process. A window with its own data directory finds none and starts a process.
  for (auto& [l, other] : s_->windows)
    if (webkit_web_view_get_context(other->view) == ctx) {
      related = other->view;
      break;
    }
  gboolean automated = ctx == s_->automated ? TRUE : FALSE;
  // A related view brings its context along; naming the context too is refused.
  if (related)
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           w->content, "settings", settings, "is-controlled-by-automation", automated,
                                           nullptr));
  else
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", w->content,
                                           "settings", settings, "is-controlled-by-automation", automated, nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), win);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), win);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), win);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), win);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), win);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), win);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), win);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), win);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* widget = GTK_WIDGET(w->window);
  gtk_window_set_title(w->window, c.title.c_str());
  // GTK takes whole pixels, so 300.5 becomes 301; lround rounds halves away from zero.
  int width = static_cast<int>(std::lround(c.size.width)), height = static_cast<int>(std::lround(c.size.height));
  gtk_window_set_default_size(w->window, width, height);
  gtk_window_set_resizable(w->window, c.resizable);
  // A fixed-size window takes the size of what it holds.
  if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  gtk_window_set_decorated(w->window, c.decorations);
  if (c.position)
    gtk_window_move(w->window, static_cast<int>(std::lround(c.position->x)),
                    static_cast<int>(std::lround(c.position->y)));
  s_->apply_min_size(*w);
  // Needs the whole chain: a visual with alpha, a window whose background GTK does not paint, and
  // a view with a clear background. The visual has to be set before the window is realized.
  if (c.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  // A panel stays above other windows on every workspace, is left out of the pager and takes no
  // focus when mapped. The type hint follows whether it accepts the keyboard: a utility window if
  // so, a notification if not.
  if (c.panel) {
    gtk_window_set_keep_above(w->window, TRUE);
    gtk_window_stick(w->window);
    gtk_window_set_skip_pager_hint(w->window, TRUE);
    gtk_window_set_focus_on_map(w->window, FALSE);
    gtk_window_set_accept_focus(w->window, c.panel_accepts_keyboard);
    gtk_window_set_type_hint(w->window, c.panel_accepts_keyboard ? GDK_WINDOW_TYPE_HINT_UTILITY
                                                                 : GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  s_->apply_taskbar(*w);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), win);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), win);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), win);
  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), win);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Only the child is shown here; it appears once the window itself is shown.
  gtk_widget_show(GTK_WIDGET(w->view));

  w->page_uri = *uri;
  // Deferral counts only for a window that starts hidden; its page then loads at the first show()
  // or load_page(). A visible one loads at once whatever it asked for.
  if (!c.load_deferred || c.visible) s_->start_page(*w);
  // In the map before it is shown, since showing emits signals whose handlers may look the window
  // up by label.
  s_->windows[c.label] = std::move(w);
  if (c.visible) gtk_widget_show(widget);
  return {};
}

// False again as soon as destroy_window begins, before the widget itself is gone.
bool GtkBackend::has_window(const std::string& label) const { return s_->find(label) != nullptr; }

// In alphabetical order, as the map is sorted by label, not in order of creation.
std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> out;
  for (auto& [label, w] : s_->windows) out.push_back(label);
  return out;
}

// Declares `w` in the calling function and returns an error from it when the label is unknown. It
// expands to several statements, so it stands alone at the top of a function that returns Result
// or Expected, once per scope.
#define VELLACOR_FIND_WINDOW(label)                                                    \
  Win* w = s_->find(label);                                                          \
  if (!w) return std::unexpected(fmt::format("window not found: {}", label))

// A hidden window is moved to its remembered place before it is mapped; a visible one stays where
// the user put it. Starting the page here is what loads a deferred one.
Result GtkBackend::show(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window)) && w->place)
    gtk_window_move(w->window, static_cast<int>(std::lround(w->place->x)), static_cast<int>(std::lround(w->place->y)));
  s_->start_page(*w);
  gtk_widget_show(GTK_WIDGET(w->window));
  return {};
}

// Shows without taking the focus by switching focus_on_map off around show() and putting the old
// value back afterwards.
Result GtkBackend::show_inactive(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  GtkWidget* widget = GTK_WIDGET(w->window);
  GdkWindow* gw = gtk_widget_get_window(widget);
  // A window manager raises and focuses a minimised window that asks to be
  // mapped again; one that was withdrawn first is a new window to it, and a
  // new window with a user time of 0 (focus_on_map off) is not focused.
  if (gw && gtk_widget_get_visible(widget) && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) {
    // Done as in hide(): the place is saved first, and because the window is then hidden, show()
    // moves it back there.
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    w->place = LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
    gtk_widget_hide(widget);
  }
  gtk_window_deiconify(w->window);
  // Panels have this off from creation, so the saved value is restored instead of simply setting
  // TRUE.
  const gboolean focus_on_map = gtk_window_get_focus_on_map(w->window);
  gtk_window_set_focus_on_map(w->window, FALSE);
  if (auto r = show(label); !r) return r;
  // Later shows (the tray's "open", a second launch) focus again.
  gtk_window_set_focus_on_map(w->window, focus_on_map);
  return {};
}

// Loads a deferred page while its window stays hidden. Calling it again, or after a show, changes
// nothing.
Result GtkBackend::load_page(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  s_->start_page(*w);
  return {};
}

Result GtkBackend::realize(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  // The web view's resources, and with them its window's (a child is
  // realized after its parents); the first show then only maps them.
  gtk_widget_realize(GTK_WIDGET(w->view));
  return {};
}

Result GtkBackend::hide(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  // Only for a visible window: hiding twice must not overwrite the place, which set_position may
  // have changed in between.
  if (gtk_widget_get_visible(GTK_WIDGET(w->window))) {
    // The window manager places a re-mapped window anew; keep its place.
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    w->place = LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
  }
  gtk_widget_hide(GTK_WIDGET(w->window));
  return {};
}

// Panels without keyboard are raised only if already visible, others are presented, which also
// shows a hidden window.
Result GtkBackend::focus(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (w->config.panel && !w->config.panel_accepts_keyboard) {
    // A panel that never takes the keyboard only comes to the front.
    if (gw && gtk_widget_get_visible(GTK_WIDGET(w->window))) gdk_window_raise(gw);
    return {};
  }
  // A fresh server timestamp: window managers refuse activations that look
  // older than the user's last input.
  guint32 ts = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w->window, ts);
  return {};
}

// The same drag as the page's own "drag" message, for callers that come by label. It still needs
// the button to be down.
Result GtkBackend::start_drag(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  return begin_drag(*w);
}

Result GtkBackend::unminimize(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  gtk_window_deiconify(w->window);
  return {};
}

Result GtkBackend::iconify(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  gtk_window_iconify(w->window);
  return {};
}

Result GtkBackend::set_position(const std::string& label, LogicalPosition pos) {
  VELLACOR_FIND_WINDOW(label);
  // Remembered as well as applied, so that a window positioned while hidden appears there on its
  // next show.
  w->place = pos;
  gtk_window_move(w->window, static_cast<int>(std::lround(pos.x)), static_cast<int>(std::lround(pos.y)));
  return {};
}

Result GtkBackend::set_size(const std::string& label, LogicalSize size) {
  VELLACOR_FIND_WINDOW(label);
  // At least 1 in each direction, because GTK refuses a size of 0 or less: a requested 0x200
  // becomes 1x200.
  int width = std::max(1, static_cast<int>(std::lround(size.width)));
  int height = std::max(1, static_cast<int>(std::lround(size.height)));
  w->config.size = size;
  // A window that cannot be resized follows the size request of its content, so the view's request
  // has to change along with the window.
  if (!w->config.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  gtk_window_resize(w->window, width, height);
  return {};
}

// Without a size the minimum is lifted; the configuration is updated first because apply_min_size
// reads it from there.
Result GtkBackend::set_min_size(const std::string& label, std::optional<LogicalSize> size) {
  VELLACOR_FIND_WINDOW(label);
  w->config.min_size = size;
  s_->apply_min_size(*w);
  return {};
}

Result GtkBackend::set_ignore_cursor_events(const std::string& label, bool ignore) {
  VELLACOR_FIND_WINDOW(label);
  // An empty input shape lets clicks fall through to the window below.
  cairo_region_t* empty = ignore ? cairo_region_create() : nullptr;
  // Null removes the shape set earlier, so the whole window takes input again.
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w->window), empty);
  if (empty) cairo_region_destroy(empty);
  return {};
}

// A minimised window counts as not visible although GTK still calls it visible, since for GTK that
// only means it was shown.
Expected<bool> GtkBackend::is_visible(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return false;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  return !(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
}

// The source depends on the state: a mapped window is asked for its frame, an unmapped one gives
// its remembered place, and one without a place gives what GTK last knew. A place of x 100.5 at
// scale 2 gives 201, as scaling comes before rounding.
Expected<PhysicalPosition> GtkBackend::outer_position(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    return PhysicalPosition{frame.x * scale, frame.y * scale};
  }
  if (w->place)
    return PhysicalPosition{static_cast<int>(std::lround(w->place->x * scale)),
                            static_cast<int>(std::lround(w->place->y * scale))};
  int x = 0, y = 0;
  gtk_window_get_position(w->window, &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}

// The origin of the content, inside the decorations. An unmapped window has no frame to tell
// apart, so the outer position stands in for it.
Expected<PhysicalPosition> GtkBackend::inner_position(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) return outer_position(label);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}

// Size of the content without the window manager's decorations, in physical pixels.
Expected<PhysicalSize> GtkBackend::inner_size(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  return PhysicalSize{width * scale, height * scale};
}

Expected<double> GtkBackend::scale_factor(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

// The theme last recorded for the window, which is updated just before its theme_changed event
// goes out, so a handler already reads the new one.
Expected<Theme> GtkBackend::theme(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  return w->theme;
}

Expected<std::optional<Monitor>> GtkBackend::current_monitor(const std::string& label) {
  VELLACOR_FIND_WINDOW(label);
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  GdkMonitor* m = nullptr;
  // An unmapped window is on no monitor yet, so the one at its remembered place is used, or the
  // one at (0, 0) when it has none.
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    m = gdk_display_get_monitor_at_window(display, gw);
  } else {
    int x = 0, y = 0;
    if (w->place) {
      x = static_cast<int>(std::lround(w->place->x));
      y = static_cast<int>(std::lround(w->place->y));
    }
    m = gdk_display_get_monitor_at_point(display, x, y);
  }
  return monitor_of(display, m);
}
#undef VELLACOR_FIND_WINDOW

// An empty label addresses every window and becomes null in the script. May be called from any
// thread: the windows and their listeners are looked at only in the posted task, so events keep
// the order in which they were sent.
void GtkBackend::deliver_to_page(const std::string& label, const std::string& event, const Json& payload) {
  // Serialised by the emitter; the main thread only evaluates.
  // Only the pages with a listener that may hear it get it, with its target;
  // the bridge hands it to those listeners.
  std::string script = fmt::format("window.__VELLACOR__&&window.__VELLACOR__.__emit({},{},{})", json_text(Json(event)),
                                   json_text(payload), label.empty() ? "null" : json_text(Json(label)));
  s_->post_guarded([event, label, script = std::move(script)](State& st) {
    for (auto& [l, w] : st.windows) {
      if (w->config.load_deferred && !w->page_ready) {
        // Bounded: level events keep coming while a page never loads.
        if (w->held_events.size() == kHeldEventsLimit) w->held_events.pop_front();
        // Kept without asking for listeners, since the page may not have announced any yet. The
        // event name and target are stored with the script so that they can be matched when the
        // page is ready. With 256 waiting, the next one pushes out the oldest.
        w->held_events.push_back({event, label, script});
      } else if (w->hears(event, label)) {
        st.evaluate(*w, script);
      }
    }
  });
}

ActivationPolicy GtkBackend::activation_policy() const { return s_->policy; }

// Applies to existing windows at once; later ones read the stored policy when they are created.
Result GtkBackend::set_activation_policy(ActivationPolicy policy) {
  s_->policy = policy;
  for (auto& [label, w] : s_->windows) s_->apply_taskbar(*w);
  return {};
}

// In GDK's own order, whose index also names monitors without a model.
std::vector<Monitor> GtkBackend::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
  return out;
}

std::optional<Monitor> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X11 need not have a primary monitor set; the first one stands in then, and only a display
  // without monitors gives nullopt.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return monitor_of(display, m);
}

Expected<PhysicalPosition> GtkBackend::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("no pointer device"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The scale of the monitor under the pointer is used, so the result agrees with the physical
  // positions computed for windows on that monitor.
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  int scale = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Expected<std::string> GtkBackend::read_clipboard_text() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK runs the main loop while it waits for the owner of the selection, so posted tasks and
  // signals may run before this returns.
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text) return std::unexpected(std::string(kClipboardEmpty));
  std::string out = text;
  g_free(text);
  return out;
}

Result GtkBackend::write_clipboard_text(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK copies the text and offers it to other applications on request, so the string need not
  // outlive the call.
  gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  return {};
}

Expected<std::string> GtkBackend::read_primary_text() {
  // The primary selection holds the text last marked with the mouse, apart from the clipboard;
  // waiting and the error for no text work as there.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
  if (!text) return std::unexpected(std::string(kClipboardEmpty));
  std::string out = text;
  g_free(text);
  return out;
}

Result GtkBackend::write_primary_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text.c_str(), static_cast<gint>(text.size()));
  return {};
}

Result GtkBackend::open_url(const std::string& url) { return launch_uri(url); }

// Runs modally on the main thread with GTK's loop inside. An unknown label just means a dialog
// without a parent, and a cancelled dialog gives an empty list, not an error.
Expected<std::vector<std::string>> GtkBackend::open_dialog(const std::string& label, const OpenDialogOptions& o) {
  Win* w = s_->find(label);
  GtkWindow* parent = w ? w->window : nullptr;
  GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, o.multiple);
  gtk_file_chooser_set_local_only(fc, TRUE);
  // A directory is opened as the current folder; anything else is taken as a file to preselect.
  // The error code keeps is_directory from throwing.
  if (o.default_path) {
    std::error_code ec;
    if (std::filesystem::is_directory(*o.default_path, ec))
      gtk_file_chooser_set_current_folder(fc, o.default_path->c_str());
    else
      gtk_file_chooser_set_filename(fc, o.default_path->c_str());
  }
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    if (!f.name.empty()) gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Case-blind: "*.[mM][pP]3" matches "a.MP3" too.
      std::string pattern = "*.";
      // Letters become pairs for both cases, wildcard characters are left out so that an extension
      // cannot widen the pattern, and the rest stays: "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
      for (char c : ext) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u))
          pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)));
        else if (c == '[' || c == ']' || c == '*' || c == '?')
          continue;
        else
          pattern += c;
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  std::vector<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // The list and each name in it belong to us, so every name is copied and freed before the list
    // is.
    GSList* names = gtk_file_chooser_get_filenames(fc);
    for (GSList* it = names; it; it = it->next) {
      out.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(names);
  }
  // A native chooser is a plain object and not a widget, so dropping the reference ends it.
  g_object_unref(chooser);
  return out;
}

Expected<bool> GtkBackend::ask_dialog(const std::string& label, const MessageDialogOptions& o) {
  // Null for an unknown label, which gives a dialog without a parent.
  Win* w = s_->find(label);
  GtkMessageType type = o.kind == "warning" ? GTK_MESSAGE_WARNING
                        : o.kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_QUESTION;
  // The message is the page's text: "%s" keeps it from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(w ? w->window : nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  // Empty labels fall back to the defaults, whose underscore marks the keyboard shortcut.
  gtk_dialog_add_button(GTK_DIALOG(dialog), o.cancel_label.empty() ? "_Cancel" : o.cancel_label.c_str(),
                        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), o.ok_label.empty() ? "_OK" : o.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog with Escape or its close button gives yet another response and so counts as
  // "no".
  return response == GTK_RESPONSE_OK;
}

Result GtkBackend::open_path(const std::string& path) {
  std::error_code ec;
  // With an error code exists() returns false instead of throwing, so a path that may not be
  // examined is reported as missing too.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("No such file or directory: {}", path));
  // Made absolute because file_uri cannot convert a relative path.
  return launch_uri(file_uri(std::filesystem::absolute(path, ec).string()));
}

namespace {
// Travels through the two asynchronous calls of reveal_path by raw pointer. Whichever step ends
// the chain deletes it.
struct RevealRequest {
  std::string item_uri;
  std::string folder_uri;
};

// Takes over `r` and deletes it, so the caller must not use it afterwards. `why` must stay valid
// during the call, which is why callers free their error only after it.
void reveal_fallback(RevealRequest* r, const char* why) {
  log::debug(kTarget, "No file manager answered ShowItems ({}); opening the folder", why);
  if (auto res = launch_uri(r->folder_uri); !res) log::error(kTarget, "Failed to open the folder: {}", res.error());
  delete r;
}
}  // namespace

// Success means only that the path exists and the request is under way. What fails later falls
// back to opening the folder, and if that fails too it is logged.
Result GtkBackend::reveal_path(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("No such file or directory: {}", path));
  auto abs = std::filesystem::absolute(path, ec);
  auto* request = new RevealRequest{file_uri(abs.string()), file_uri(abs.parent_path().string())};
  // Asynchronous all the way: a file manager may take seconds to start and
  // the main thread must not wait for it.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<RevealRequest*>(data);
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_finish(res, &err);
        if (!bus) {
          reveal_fallback(r, err ? err->message : "no session bus");
          g_clear_error(&err);
          return;
        }
        // Null-terminated, as the "^as" format expects; the file manager gets the item's URI and
        // an empty startup id, and has 5000 ms to answer.
        const gchar* items[] = {r->item_uri.c_str(), nullptr};
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* res2, gpointer data2) {
              auto* r2 = static_cast<RevealRequest*>(data2);
              GError* e2 = nullptr;
              GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res2, &e2);
              if (v) {
                g_variant_unref(v);
                delete r2;
              } else {
                reveal_fallback(r2, e2 ? e2->message : "no answer");
              }
              g_clear_error(&e2);
            },
            r);
        // The pending call keeps the connection alive by itself, so our reference can go now.
        g_object_unref(bus);
      },
      request);
  return {};
}

// ------------------------------------------------------------- test hooks ----

std::optional<unsigned long> GtkBackend::x11_window(const std::string& label) const {
  // nullopt for an unknown label and also for a window not realized yet, which has no X window.
  Win* w = s_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
}

std::string GtkBackend::page_uri(const std::string& label) const {
  Win* w = s_->find(label);
  if (!w) return {};
  // Null until a load was requested, as with a deferred page; that is returned as an empty string.
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri ? uri : "";
}

// Runs `body` as the body of an async function in the page, so it may await and its return value
// comes back as JSON. `done` is called at once for an unknown window, otherwise later on the main
// thread.
void GtkBackend::call_page_function(const std::string& label, const std::string& body,
                                    std::function<void(Expected<Json>)> done) {
  Win* w = s_->find(label);
  if (!w) {
    done(std::unexpected(fmt::format("window not found: {}", label)));
    return;
  }
  // WebKit carries only a pointer, so the callback moves to the heap; the completion takes it into
  // a unique_ptr and frees it on either path.
  auto* cb = new std::function<void(Expected<Json>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Expected<Json>)>> fn(static_cast<std::function<void(Expected<Json>)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "script failed";
          g_clear_error(&err);
          (*fn)(std::unexpected(msg));
          return;
        }
        Json out;
        // A function that returns nothing gives undefined, which has no JSON form; `out` then
        // stays null.
        if (!jsc_value_is_undefined(v)) {
          gchar* text = jsc_value_to_json(v, 0);
          out = Json::parse(text ? text : "null", nullptr, false);
          g_free(text);
        }
        g_object_unref(v);
        (*fn)(std::move(out));
      },
      cb);
}

void GtkBackend::save_snapshot(const std::string& label, const std::string& png_path, std::function<void(Result)> done) {
  Win* w = s_->find(label);
  if (!w) {
    done(std::unexpected(fmt::format("window not found: {}", label)));
    return;
  }
  // Keeps the target path and the callback until the snapshot is ready; the completion owns and
  // deletes it.
  struct Job {
    std::string path;
    std::function<void(Result)> done;
  };
  // Takes only the visible part of the page, not its full length.
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!surface) {
          std::string msg = err ? err->message : "no snapshot";
          g_clear_error(&err);
          job->done(std::unexpected(msg));
          return;
        }
        // The status is read before the surface is used no further, so a path that cannot be
        // written reaches `done` as cairo's own error text.
        cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        if (st != CAIRO_STATUS_SUCCESS)
          job->done(std::unexpected(std::string(cairo_status_to_string(st))));
        else
          job->done({});
      },
      new Job{png_path, std::move(done)});
}

// Lets callers get the backend through the general interface; null with `error` filled in when no
// X display can be opened.
std::unique_ptr<Backend> make_gtk_backend(std::string* error, std::shared_ptr<const PageServer> pages) {
  return GtkBackend::create(error, std::move(pages));
}

}  // namespace vellacor::desktop
