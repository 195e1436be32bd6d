/*
 * Turns the text of a key combination into one canonical form and keeps the in-memory service that
 * works on it. Text is split at '+', the parts are matched against the modifier and key tables,
 * and the result is written back with a fixed name and order, so that aliases meet in one map key.
 * The in-memory service registers, refuses and fires by that canonical string; it looks handlers
 * up under its mutex but has them run later on the main thread. The factory at the end picks this
 * service or the X11 one by the backend's name.
 */
#include "desktop/global_shortcut.hpp"

#include <X11/keysym.h>

#include <array>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/gtk/global_shortcut_x11.hpp"

namespace vellacor::desktop {
namespace {

// Works on ASCII without the locale, so the bytes of multi-byte characters pass through unchanged.
// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
std::string trim_lower(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Modifier {
  std::string_view name;
  std::uint8_t bit;
};
// Several names share one bit, so a modifier given twice or by two aliases adds nothing:
// "win+meta+a" sets super once.
constexpr std::array<Modifier, 12> kModifiers{{{"ctrl", ShortcutCombo::ctrl},
                                               {"control", ShortcutCombo::ctrl},
                                               {"alt", ShortcutCombo::alt},
                                               {"option", ShortcutCombo::alt},
                                               {"opt", ShortcutCombo::alt},
                                               {"shift", ShortcutCombo::shift},
                                               {"super", ShortcutCombo::super},
                                               {"cmd", ShortcutCombo::super},
                                               {"command", ShortcutCombo::super},
                                               {"meta", ShortcutCombo::super},
                                               {"win", ShortcutCombo::super},
                                               {"windows", ShortcutCombo::super}}};

struct NamedKey {
  std::string_view name;  // the first name of a keysym is how it is written
  std::uint32_t keysym;
};
// Order matters: where a keysym has several names, the one listed first goes into the canonical
// text. "escape" stands before "esc", so both are written "escape"; a new alias belongs after the
// name it stands for.
constexpr std::array<NamedKey, 37> kNamedKeys{{
    {"space", XK_space},         {"enter", XK_Return},         {"return", XK_Return},
    {"tab", XK_Tab},             {"escape", XK_Escape},        {"esc", XK_Escape},
    {"backspace", XK_BackSpace}, {"delete", XK_Delete},        {"del", XK_Delete},
    {"insert", XK_Insert},       {"ins", XK_Insert},           {"home", XK_Home},
    {"end", XK_End},             {"pageup", XK_Prior},         {"pagedown", XK_Next},
    {"left", XK_Left},           {"right", XK_Right},          {"up", XK_Up},
    {"down", XK_Down},           {"printscreen", XK_Print},    {"pause", XK_Pause},
    {"minus", XK_minus},         {"equal", XK_equal},          {"comma", XK_comma},
    {"period", XK_period},       {"slash", XK_slash},          {"backslash", XK_backslash},
    {"semicolon", XK_semicolon}, {"quote", XK_apostrophe},     {"grave", XK_grave},
    {"backtick", XK_grave},      {"bracketleft", XK_bracketleft}, {"bracketright", XK_bracketright},
    {"uparrow", XK_Up},          {"downarrow", XK_Down},       {"leftarrow", XK_Left},
    {"rightarrow", XK_Right},
}};

// Single characters written as themselves.
constexpr std::string_view kPunctuation = "-=,./\\;'`[]";
// Parallel to kPunctuation, index by index: '/' is at 4 there and becomes "slash" here. Each name
// must also be in kNamedKeys, where main_key looks it up next.
constexpr std::array<std::string_view, 11> kPunctuationNames{"minus",     "equal", "comma",    "period",
                                                             "slash",     "backslash", "semicolon", "quote",
                                                             "grave",     "bracketleft", "bracketright"};

// Expects a part already trimmed and in lower case. Gives the keysym with its canonical name, or
// nothing for an unknown key.
std::optional<std::pair<std::uint32_t, std::string>> main_key(const std::string& part) {
  if (part.size() == 1) {
    char c = part[0];
    // The X keysyms of a-z and 0-9 equal their ASCII codes, so the character is its own keysym.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::pair{std::uint32_t(c), part};
    // The names are longer than one character, so the function calls itself once at most and ends
    // in the table search.
    if (auto i = kPunctuation.find(c); i != std::string_view::npos)
      return main_key(std::string(kPunctuationNames[i]));
    return std::nullopt;
  }
  // At most two digits follow the 'f', so stoi cannot overflow; a lone "f" was taken as a letter
  // above. "f12" gives n = 12 and XK_F1 + 11, while "f0", "f05" and "f25" are refused.
  if (part[0] == 'f' && part.size() <= 3 && part.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(part.substr(1));
    if (n >= 1 && n <= 24 && part[1] != '0') return std::pair{std::uint32_t(XK_F1 + n - 1), part};
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys) {
    if (k.name != part) continue;
    // Aliases are written with the first name of their keysym.
    for (const auto& first : kNamedKeys)
      if (first.keysym == k.keysym) return std::pair{k.keysym, std::string(first.name)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> shortcut_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // A '+' at the end leaves pos equal to the size, which substr accepts, so "ctrl+" gives "ctrl"
  // and an empty part. Empty text gives one empty part.
  for (;;) {
    std::size_t plus = text.find('+', pos);
    parts.push_back(trim_lower(text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos)));
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  return parts;
}

std::expected<ShortcutCombo, std::string> parse_shortcut_combo(std::string_view text) {
  ShortcutCombo combo;
  bool have_key = false;
  for (const std::string& part : shortcut_parts(text)) {
    if (part.empty()) return std::unexpected(std::string("empty key name"));
    bool is_modifier = false;
    for (const auto& m : kModifiers)
      if (m.name == part) {
        combo.modifiers |= m.bit;
        is_modifier = true;
      }
    if (!is_modifier) {
      auto key = main_key(part);
      // Checked before the number of main keys, so "a+foo" is reported as an unknown key.
      if (!key) return std::unexpected("unknown key '" + part + "'");
      // "a+a" fails here as well: parts are counted, not different keys.
      if (have_key) return std::unexpected("more than one main key ('" + combo.key + "' and '" + key->second + "')");
      combo.keysym = key->first;
      combo.key = key->second;
      have_key = true;
    }
  }
  if (!have_key) return std::unexpected(std::string("no main key"));
  return combo;
}

// The result parses back to the same combination, which the X11 service relies on when it
// registers from the canonical text alone.
std::string render_shortcut_combo(const ShortcutCombo& combo) {
  std::string out;
  constexpr std::pair<std::uint8_t, std::string_view> order[] = {{ShortcutCombo::ctrl, "ctrl"},
                                                                 {ShortcutCombo::alt, "alt"},
                                                                 {ShortcutCombo::shift, "shift"},
                                                                 {ShortcutCombo::super, "super"}};
  for (auto [bit, name] : order)
    if (combo.modifiers & bit) (out += name) += '+';
  return out + combo.key;
}

// The core is held weakly, so the service does not keep the application alive.
InMemoryShortcutService::InMemoryShortcutService(const App& app) : core_(app.core()) {}

std::expected<GlobalShortcutService::Shortcut, std::string> InMemoryShortcutService::parse(
    std::string_view text) const {
  auto combo = parse_shortcut_combo(text);
  if (!combo) return std::unexpected(std::move(combo.error()));
  return Shortcut{render_shortcut_combo(*combo)};
}

bool InMemoryShortcutService::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(shortcut.canonical);
}

std::expected<void, std::string> InMemoryShortcutService::register_shortcut(const Shortcut& shortcut,
                                                                            Handler handler) {
  std::lock_guard lock(mutex_);
  // A refusal is looked up first, so its reason wins even over a shortcut that is registered
  // already.
  if (auto it = refused_.find(shortcut.canonical); it != refused_.end()) return std::unexpected(it->second);
  if (handlers_.contains(shortcut.canonical)) return std::unexpected(std::string("the shortcut is registered already"));
  handlers_[shortcut.canonical] = std::move(handler);
  return {};
}

std::expected<void, std::string> InMemoryShortcutService::unregister(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (!handlers_.erase(shortcut.canonical)) return std::unexpected(std::string("the shortcut is not registered"));
  return {};
}

void InMemoryShortcutService::refuse(std::string_view text, std::string reason) {
  auto shortcut = parse(text);
  std::lock_guard lock(mutex_);
  // Text that does not parse is kept as it stands. A handler registered earlier stays in place.
  refused_[shortcut ? shortcut->canonical : std::string(text)] = std::move(reason);
}

bool InMemoryShortcutService::fire(std::string_view text, bool pressed) {
  auto shortcut = parse(text);
  auto core = core_.lock();
  if (!shortcut || !core) return false;
  // Copied out so that the mutex is free again before anything is posted. A handler unregistered
  // after this point still gets this event.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(shortcut->canonical);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  App app(core);
  app.post_to_main([app, handler = std::move(handler), fired = *shortcut, pressed] { handler(app, fired, pressed); });
  return true;
}

std::vector<std::string> InMemoryShortcutService::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map keeps its keys sorted, so the list is in the order of the canonical strings.
  for (const auto& [canonical, handler] : handlers_) out.push_back(canonical);
  return out;
}

// A failed X connection is returned as an error and not replaced by the in-memory service, which
// would accept shortcuts that no key press can fire.
std::expected<std::shared_ptr<GlobalShortcutService>, std::string> make_global_shortcut_service(const App& app) {
  if (app.backend().name() == "gtk") {
    auto x11 = X11ShortcutService::connect(app);
    if (!x11) return std::unexpected(std::move(x11.error()));
    return std::shared_ptr<GlobalShortcutService>(std::move(*x11));
  }
  return std::make_shared<InMemoryShortcutService>(app);
}

}  // namespace vellacor::desktop
