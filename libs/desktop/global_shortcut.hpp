#pragma once
// The global-shortcut service: system-wide key combinations whose presses and
// releases reach a handler on the main thread, wherever the keyboard focus is.
//
// The application registers one service as managed state under
// GlobalShortcutService. The gtk backend's service grabs the keys on the X
// root window; every other backend gets an in-memory one that tests drive.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::desktop {

class App;
struct AppCore;

class GlobalShortcutService {
 public:
  // The service's own value of a parsed combination; equal values are the
  // same shortcut.
  struct Shortcut {
    std::string canonical;
    bool operator==(const Shortcut&) const = default;
  };
  // Called on the main thread; every press is followed by its release.
  using Handler = std::function<void(const App&, const Shortcut& fired, bool pressed)>;

  virtual ~GlobalShortcutService() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<Shortcut, std::string> parse(std::string_view text) const = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, Handler handler) = 0;
  // Drops the handler too.
  virtual std::expected<void, std::string> unregister(const Shortcut& shortcut) = 0;
  virtual std::string render(const Shortcut& shortcut) const = 0;
};

inline constexpr std::string_view kShortcutServiceName = "Desktop";

// A combination as the service reads it: modifiers plus exactly one main key.
struct ShortcutCombo {
  enum : std::uint8_t { ctrl = 1, alt = 2, shift = 4, super = 8 };
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;  // X keysym of the main key
  std::string key;           // the key's name as the service writes it
};

// The service's parser: parts joined by "+", case and blanks around them
// ignored. Modifiers: ctrl/control, alt/option/opt, shift, and
// super/cmd/command/meta/win/windows; a combination needs exactly one main key.
std::expected<ShortcutCombo, std::string> parse_shortcut_combo(std::string_view text);

// The '+'-separated parts of a combination text, trimmed and in ASCII lower
// case ("Ctrl + K" gives "ctrl", "k"); an empty part stays empty.
std::vector<std::string> shortcut_parts(std::string_view text);
// "ctrl+alt+shift+super+<key>", the modifiers that are set in this order.
std::string render_shortcut_combo(const ShortcutCombo& combo);

// Registrations kept in memory, for backends without a window system. Tests
// fire shortcuts and make combinations refuse registration as if another
// application held them.
class InMemoryShortcutService final : public GlobalShortcutService {
 public:
  explicit InMemoryShortcutService(const App& app);

  std::string_view name() const override { return kShortcutServiceName; }
  std::expected<Shortcut, std::string> parse(std::string_view text) const override;
  bool is_registered(const Shortcut& shortcut) const override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  std::expected<void, std::string> unregister(const Shortcut& shortcut) override;
  std::string render(const Shortcut& shortcut) const override { return shortcut.canonical; }

  // Later registrations of `text` fail with `reason`.
  void refuse(std::string_view text, std::string reason);
  // Delivers a press or release of `text` to its handler on the main thread,
  // as the desktop would; false when nothing is registered under it.
  bool fire(std::string_view text, bool pressed);
  std::vector<std::string> registered() const;

 private:
  std::weak_ptr<AppCore> core_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> refused_;
};

// The service that suits the application's backend: key grabs on the X
// display for gtk, in memory otherwise. An error when the display cannot
// serve global shortcuts.
std::expected<std::shared_ptr<GlobalShortcutService>, std::string> make_global_shortcut_service(const App& app);

}  // namespace vellacor::desktop
