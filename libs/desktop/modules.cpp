/*
 * Registers the `plugin:` commands that pages can call and defines the locale and URL pattern
 * helpers they use. A handler reads its arguments from the JSON payload, checks them and, where
 * files or URLs are involved, the window's scope, then answers through req.reply. Backend calls go
 * through app.on_main(), and an error they return becomes a rejection. The commands are linked by
 * file grants: what the user picks in plugin:dialog|open is granted to that window, and the fs and
 * opener commands later ask file_in_scope() about it.
 */
#include "desktop/modules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "desktop/backend.hpp"

namespace vellacor::desktop {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::desktop::modules";

// A payload that is not a JSON object counts as one without keys, so lookups miss instead of
// throwing. The result refers into the request or to the static object; it must not outlive `req`.
const Json& args_of(const CommandRequest& req) {
  static const Json kEmpty = Json::object();
  const Json* a = std::get_if<Json>(&req.payload);
  return a && a->is_object() ? *a : kEmpty;
}

std::string bad_arg(const CommandRequest& req, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, req.name, expected);
}

// A missing key and a value of another type look the same to the caller, which then rejects or
// falls back to a default. contains() has to come first, since operator[] on a const object may
// not be given an absent key.
std::optional<std::string> text_arg(const CommandRequest& req, const char* key) {
  const Json& a = args_of(req);
  if (!a.contains(key) || !a[key].is_string()) return std::nullopt;
  return a[key].get<std::string>();
}

// A required absolute path argument; answers the refusal itself when it is
// missing or relative.
std::optional<std::filesystem::path> path_arg(CommandRequest& req, const char* key = "path") {
  auto text = text_arg(req, key);
  // A NUL inside the text is refused because system calls stop reading there: "/tmp/a", NUL, "b"
  // would be opened as "/tmp/a", not as the path that was checked.
  if (!text || text->empty() || text->find('\0') != std::string::npos || text->front() != '/') {
    req.reply.reject(bad_arg(req, key, "an absolute path"));
    return std::nullopt;
  }
  return std::filesystem::path(*text);
}

// Accepts "files:changed" and refuses "a b" and the empty name. The characters are taken as
// unsigned because std::isalnum is undefined for negative values.
bool valid_event_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Events a page sends go where the back end's would: to the pages (and, for
// emit, the back-end listeners).
void register_event(const App& app) {
  // One handler serves both commands and tells them apart by req.name; only emit_to needs a
  // target.
  auto handler = [](CommandRequest& req) {
    auto event = text_arg(req, "event");
    if (!event || !valid_event_name(*event)) {
      req.reply.reject(bad_arg(req, "event", "an event name of letters, digits, '-', '/', ':' and '_'"));
      return;
    }
    const Json& a = args_of(req);
    // A missing payload is sent on as null and is not an error.
    Json payload = a.contains("payload") ? a["payload"] : Json(nullptr);
    if (req.name == "plugin:event|emit") {
      req.app().emit(*event, std::move(payload));
    } else {
      auto target = text_arg(req, "target");
      if (!target || target->empty()) {
        req.reply.reject(bad_arg(req, "target", "a window label"));
        return;
      }
      req.app().emit_to(*target, *event, std::move(payload));
    }
    req.reply.resolve(nullptr);
  };
  app.register_module_command("plugin:event|emit", handler);
  app.register_module_command("plugin:event|emit_to", handler);
}

void register_app_and_process(const App& app) {
  app.register_module_command("plugin:app|version",
                              [](CommandRequest& req) { req.reply.resolve(req.app().access().version); });
  app.register_module_command("plugin:process|restart", [](CommandRequest& req) {
    // Answers before restarting, so the reply is handed over while this process still runs.
    req.reply.resolve(nullptr);
    req.app().restart();
  });
}

// Expects a status that followed symbolic links, as std::filesystem::status() gives it; it
// describes the target, hence the fixed isSymlink. `readonly` looks at the owner's write bit
// alone: mode 0444 gives true, 0644 gives false.
Json stat_json(const std::filesystem::path& path, const std::filesystem::file_status& st, std::uintmax_t size) {
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  Json modified = nullptr;
  if (!ec) {
    // file_clock has an epoch of its own, so the time is converted to the system clock before it
    // is counted in milliseconds. If the time cannot be read, mtime stays null and the rest is
    // still reported.
    auto sys = std::chrono::file_clock::to_sys(mtime);
    modified = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  }
  return Json{{"isFile", std::filesystem::is_regular_file(st)},
              {"isDirectory", std::filesystem::is_directory(st)},
              {"isSymlink", false},
              {"size", size},
              {"mtime", modified},
              {"readonly", (st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none}};
}

// The file-access module serves a path only within the window's scope: the
// table's file patterns and the files the user handed to that window.
bool in_scope_or_refuse(CommandRequest& req, const std::filesystem::path& path) {
  // On false the request has been rejected already; the caller just returns and must not answer
  // again.
  if (req.app().file_in_scope(req.window_label, path, req.scope())) return true;
  log::warn(kTarget, "{} refused a path outside the scope of window {}", req.name, req.window_label);
  req.reply.reject(fmt::format("forbidden path: {}", path.string()));
  return false;
}

void register_fs(const App& app) {
  app.register_module_command("plugin:fs|stat", [](CommandRequest& req) {
    auto path = path_arg(req);
    // Both helpers reject by themselves. The scope is checked before the disk is touched, so a
    // path outside it gets the same answer whether or not it exists.
    if (!path || !in_scope_or_refuse(req, *path)) return;
    std::error_code ec;
    auto st = std::filesystem::status(*path, ec);
    // Asks for both because a missing file may show up as an error code or only in the status; the
    // fixed text covers the second case.
    if (ec || !std::filesystem::exists(st)) {
      req.reply.reject(fmt::format("failed to get metadata of path: {}: {}", path->string(),
                                   ec ? ec.message() : "No such file or directory"));
      return;
    }
    // Anything but a regular file reports size 0. The file can also vanish after the status call,
    // in which case the size falls back to 0 and the request still succeeds.
    std::uintmax_t size = std::filesystem::is_regular_file(st) ? std::filesystem::file_size(*path, ec) : 0;
    if (ec) size = 0;
    req.reply.resolve(stat_json(*path, st, size));
  });
  app.register_module_command("plugin:fs|read_file", [](CommandRequest& req) {
    auto path = path_arg(req);
    if (!path || !in_scope_or_refuse(req, *path)) return;
    std::error_code ec;
    // Rules out directories, and also pipes and devices, where reading to the end might block or
    // never finish.
    if (!std::filesystem::is_regular_file(*path, ec)) {
      req.reply.reject(fmt::format("failed to open file at path: {}: not a readable file", path->string()));
      return;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      req.reply.reject(fmt::format("failed to open file at path: {}", path->string()));
      return;
    }
    // Reads the whole file into memory. The extra parentheses around the first iterator keep the
    // line from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    req.reply.resolve(Json(std::move(bytes)));
  });
}

void register_dialog(const App& app) {
  app.register_module_command("plugin:dialog|open", [](CommandRequest& req) {
    const Json& a = args_of(req);
    // Options may be nested under "options" or stand directly among the arguments; `o` refers into
    // the payload either way.
    const Json& o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
    OpenDialogOptions options;
    // Simple options of the wrong type are skipped by the checks below. A filter that is not an
    // object, or whose extensions are not a list of texts, makes value() throw and rejects the
    // whole request.
    try {
      if (o.contains("title") && o["title"].is_string()) options.title = o["title"].get<std::string>();
      if (o.contains("multiple") && o["multiple"].is_boolean()) options.multiple = o["multiple"].get<bool>();
      if (o.contains("directory") && o["directory"].is_boolean()) options.directory = o["directory"].get<bool>();
      if (o.contains("defaultPath") && o["defaultPath"].is_string())
        options.default_path = o["defaultPath"].get<std::string>();
      if (o.contains("filters") && o["filters"].is_array())
        for (const auto& f : o["filters"])
          options.filters.push_back(
              FileFilter{f.value("name", std::string()), f.value("extensions", std::vector<std::string>{})});
    } catch (const Json::exception&) {
      req.reply.reject(bad_arg(req, "options", "dialog options"));
      return;
    }
    const App app = req.app();
    const std::string label = req.window_label;
    // The lambda refers to locals of this handler, which works because on_main() hands back its
    // result and so has finished with them.
    auto chosen = app.on_main([&] { return app.backend().open_dialog(label, options); });
    if (!chosen) {
      req.reply.reject(chosen.error());
      return;
    }
    // An empty choice means the user cancelled: the page gets null and not an error. It also
    // ensures that front() below has an element.
    if (chosen->empty()) {
      req.reply.resolve(nullptr);
      return;
    }
    // The user's choice: this window may read exactly these files.
    for (const auto& p : *chosen) app.grant_file(label, p);
    // With `multiple` the page gets an array even for a single file, otherwise a plain text. The
    // grants come before the answer, so a read sent in response already finds the file in scope.
    req.reply.resolve(options.multiple ? Json(*chosen) : Json(chosen->front()));
  });
  app.register_module_command("plugin:dialog|ask", [](CommandRequest& req) {
    auto message = text_arg(req, "message");
    if (!message) {
      req.reply.reject(bad_arg(req, "message", "a text"));
      return;
    }
    // Only the message is required. A missing title or button label becomes an empty text, and a
    // missing kind becomes "info".
    MessageDialogOptions options;
    options.message = *message;
    options.title = text_arg(req, "title").value_or("");
    options.kind = text_arg(req, "kind").value_or("info");
    options.ok_label = text_arg(req, "okLabel").value_or("");
    options.cancel_label = text_arg(req, "cancelLabel").value_or("");
    const App app = req.app();
    const std::string label = req.window_label;
    auto answer = app.on_main([&] { return app.backend().ask_dialog(label, options); });
    if (!answer) {
      req.reply.reject(answer.error());
      return;
    }
    req.reply.resolve(*answer);
  });
}

void register_opener(const App& app) {
  app.register_module_command("plugin:opener|open_url", [](CommandRequest& req) {
    auto url = text_arg(req, "url");
    if (!url) {
      req.reply.reject(bad_arg(req, "url", "a URL text"));
      return;
    }
    // Only web and mail addresses leave the application, and only those the
    // opener's scope names: a page never opens a local file or program.
    auto patterns = url_patterns_of(req.scope());
    // An empty pattern list matches nothing, so a scope without URL patterns refuses every URL.
    bool in_scope = std::any_of(patterns.begin(), patterns.end(),
                                [&](const std::string& p) { return url_pattern_match(p, *url); });
    if (!opener_scheme_allowed(*url) || !in_scope) {
      // The log names the window but not the URL; the URL goes back only to the page that sent it.
      log::warn(kTarget, "Refused to open a URL of window {} outside the opener's schemes", req.window_label);
      req.reply.reject(fmt::format("Not allowed to open url {}", *url));
      return;
    }
    const std::string target = opener_url(*url);
    if (target != *url) log::info(kTarget, "Opening a mail link of window {} without the fields a mail does not need", req.window_label);
    const App app = req.app();
    auto r = app.on_main([&] { return app.backend().open_url(target); });
    if (!r) {
      req.reply.reject(fmt::format("Failed to open url: {}", r.error()));
      return;
    }
    req.reply.resolve(nullptr);
  });
  app.register_module_command("plugin:opener|open_path", [](CommandRequest& req) {
    auto path = path_arg(req);
    if (!path) return;
    // Opening hands the file to another program: only a file the user chose
    // or dropped on this window, never a pattern of the scope.
    if (!req.app().file_in_scope(req.window_label, *path, ScopeSet{})) {
      log::warn(kTarget, "Refused to open a path the user did not hand to window {}", req.window_label);
      req.reply.reject(fmt::format("Not allowed to open path {}", path->string()));
      return;
    }
    const App app = req.app();
    auto r = app.on_main([&] { return app.backend().open_path(path->string()); });
    if (!r) {
      req.reply.reject(fmt::format("Failed to open path: {}", r.error()));
      return;
    }
    req.reply.resolve(nullptr);
  });
}

void register_deep_link_and_os(const App& app) {
  app.register_module_command("plugin:deep-link|get_current", [](CommandRequest& req) {
    auto links = req.app().current_deep_links();
    req.reply.resolve(links ? Json(*links) : Json(nullptr));
  });
  app.register_module_command("plugin:os|locale", [](CommandRequest& req) {
    auto locale = system_locale();
    req.reply.resolve(locale ? Json(*locale) : Json(nullptr));
  });
}

void register_window(const App& app) {
  // Turns a function returning Expected<Json> into a command handler. `fn` is captured by value
  // because the handler outlives this function. The label is that of the calling window, so a page
  // cannot use these commands on another one.
  auto query = [](auto fn) {
    return [fn](CommandRequest& req) {
      const App app = req.app();
      const std::string label = req.window_label;
      auto r = app.on_main([&] { return fn(app.backend(), label); });
      if (!r)
        req.reply.reject(r.error());
      else
        req.reply.resolve(*r);
    };
  };
  // These two helpers turn a backend value into the object the page gets and pass an error through
  // unchanged for query() to reject.
  auto position = [](Expected<PhysicalPosition> p) -> Expected<Json> {
    if (!p) return std::unexpected(p.error());
    return Json{{"x", p->x}, {"y", p->y}};
  };
  auto size = [](Expected<PhysicalSize> s) -> Expected<Json> {
    if (!s) return std::unexpected(s.error());
    return Json{{"width", s->width}, {"height", s->height}};
  };
  app.register_module_command("plugin:window|inner_position", query([position](Backend& b, const std::string& l) {
                                return position(b.inner_position(l));
                              }));
  app.register_module_command("plugin:window|outer_position", query([position](Backend& b, const std::string& l) {
                                return position(b.outer_position(l));
                              }));
  app.register_module_command("plugin:window|inner_size", query([size](Backend& b, const std::string& l) {
                                return size(b.inner_size(l));
                              }));
  app.register_module_command("plugin:window|scale_factor",
                              query([](Backend& b, const std::string& l) -> Expected<Json> {
                                auto s = b.scale_factor(l);
                                if (!s) return std::unexpected(s.error());
                                return Json(*s);
                              }));
  app.register_module_command("plugin:window|start_dragging",
                              query([](Backend& b, const std::string& l) -> Expected<Json> {
                                auto r = b.start_drag(l);
                                if (!r) return std::unexpected(r.error());
                                // There is nothing to report, but query() needs a value to resolve
                                // with, so success is null.
                                return Json(nullptr);
                              }));
}

}  // namespace

void register_framework_modules(const App& app) {
  register_event(app);
  register_app_and_process(app);
  register_fs(app);
  register_dialog(app);
  register_opener(app);
  register_deep_link_and_os(app);
  register_window(app);
}

// Drops the encoding and modifier, then rebuilds the tag: "de_DE.UTF-8@euro" is cut to "de_DE" and
// becomes "de-DE"; "es_419" becomes "es-419". "C.UTF-8" is cut to "C" and gives nothing.
std::optional<std::string> bcp47_from_posix(std::string_view locale) {
  auto cut = locale.find_first_of(".@");
  auto name = locale.substr(0, cut);
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  auto underscore = name.find('_');
  auto lang = name.substr(0, underscore);
  // A language needs two or three letters; a name such as "english" gives no tag at all.
  if (lang.size() < 2 || lang.size() > 3 ||
      !std::all_of(lang.begin(), lang.end(), [](unsigned char c) { return std::isalpha(c); }))
    return std::nullopt;
  std::string out;
  for (char c : lang) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (underscore == std::string_view::npos) return out;
  auto region = name.substr(underscore + 1);
  bool alpha = region.size() == 2 && std::all_of(region.begin(), region.end(), [](unsigned char c) { return std::isalpha(c); });
  bool digits = region.size() == 3 && std::all_of(region.begin(), region.end(), [](unsigned char c) { return std::isdigit(c); });
  // An unusual region costs only the region: in "zh_Hant_TW" the part after the first underscore
  // is "Hant_TW", neither two letters nor three digits, so the result is "zh".
  if (!alpha && !digits) return out;
  out += '-';
  for (char c : region) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and not empty decides, even if it yields no tag: LC_ALL=C
    // hides LANG=de_DE.UTF-8, and the result is empty.
    if (v && *v) return bcp47_from_posix(v);
  }
  return std::nullopt;
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  if (pattern.empty()) return url.empty();
  if (pattern.front() == '*') {
    // Runs up to and including url.size(), so that '*' may take nothing, or everything that is
    // left.
    for (std::size_t i = 0; i <= url.size(); ++i)
      if (url_pattern_match(pattern.substr(1), url.substr(i))) return true;
    return false;
  }
  return !url.empty() && pattern.front() == url.front() && url_pattern_match(pattern.substr(1), url.substr(1));
}

}  // namespace vellacor::desktop
