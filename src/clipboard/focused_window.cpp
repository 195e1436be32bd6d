/*
 * Asks the X server for the WM_CLASS of the window that has the keyboard and compares it with a
 * table of terminal names. The window manager's active window is tried first; if that gives no
 * class, the search starts at the input focus and climbs towards the root. The queries run on the
 * simulator's connection, and a failed one counts as no answer rather than as an error.
 */
#include "clipboard/focused_window.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace vellacor::clipboard {

namespace {

// XCB replies are allocated with malloc, so they must be released with free and not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// Asks only for an existing atom: a name no client has registered gives XCB_ATOM_NONE, and so does
// a failed request.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<WindowClass> class_of(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  // A window without the property answers with format 0, so this covers a missing class as well as
  // a failed request.
  if (!r || r->format != 8) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  const std::string_view value(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  if (value.empty()) return std::nullopt;
  // "instance\0class\0"
  const auto end = value.find('\0');
  // For "xterm\0XTerm\0" the first NUL is at 5: instance "xterm", name "XTerm". Without a NUL the
  // whole value becomes the instance and the name stays empty.
  WindowClass out{std::string(value.substr(0, end)), {}};
  if (end != std::string_view::npos) {
    auto rest = value.substr(end + 1);
    out.name = std::string(rest.substr(0, rest.find('\0')));
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::optional<WindowClass> focused_window_class(InputSimulator& simulator) {
  xcb_connection_t* c = simulator.connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW"); active != XCB_ATOM_NONE) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // The four bytes of a whole window id must be there before the value is read as one.
    if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
      auto w = *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
      if (w != XCB_NONE)
        if (auto found = class_of(c, w)) return found;
    }
  }
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus) return std::nullopt;
  // The climb ends at the root, at the special focus values that name no window, or after 16
  // windows, which bounds the number of round trips.
  xcb_window_t w = focus->focus;
  // A client may focus a child of its top-level window.
  for (int depth = 0; depth < 16 && w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != root; ++depth) {
    if (auto found = class_of(c, w)) return found;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) break;
    w = tree->parent;
  }
  return std::nullopt;
}

bool is_terminal(const WindowClass& window) {
  // Class or instance names of the common terminal emulators, in lower case.
  static constexpr std::array<std::string_view, 44> kTerminals{
      "xterm", "uxterm", "urxvt", "rxvt", "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal",
      "org.gnome.console", "kgx", "ptyxis", "org.gnome.ptyxis", "xfce4-terminal", "mate-terminal", "lxterminal",
      "qterminal", "sakura", "terminator", "tilix", "com.gexperts.tilix", "konsole", "org.kde.konsole", "yakuake",
      "kitty", "alacritty", "wezterm", "org.wezfurlong.wezterm", "foot", "footclient", "st", "st-256color",
      "terminology", "guake", "tilda", "termite", "roxterm", "lilyterm", "eterm", "aterm", "mlterm",
      "cool-retro-term", "deepin-terminal", "io.elementary.terminal", "x-terminal-emulator", "ghostty",
  };
  // Whole names are compared, so the short entry "st" does not match a longer name that merely
  // begins with it.
  auto known = [](const std::string& name) { return std::ranges::find(kTerminals, lower(name)) != kTerminals.end(); };
  return known(window.name) || known(window.instance);
}

}  // namespace vellacor::clipboard
