#pragma once
// Global shortcuts on X11: passive key grabs on the root window, made on a
// connection of their own, for the combination under every state of the lock
// modifiers (Caps Lock, Num Lock, Scroll Lock) so that a lit lock does not
// stop it. A thread reads the grabbed presses and releases and hands them to
// the handlers on the main thread. The focused window does not see them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/global_shortcut.hpp"

struct xcb_connection_t;

namespace vellacor::desktop {

class X11ShortcutService final : public GlobalShortcutService,
                                 public std::enable_shared_from_this<X11ShortcutService> {
 public:
  // Opens its own connection to $DISPLAY and starts its reader thread.
  static std::expected<std::shared_ptr<X11ShortcutService>, std::string> connect(const App& app);
  ~X11ShortcutService() override;
  X11ShortcutService(const X11ShortcutService&) = delete;
  X11ShortcutService& operator=(const X11ShortcutService&) = delete;

  std::string_view name() const override { return kShortcutServiceName; }
  std::expected<Shortcut, std::string> parse(std::string_view text) const override;
  bool is_registered(const Shortcut& shortcut) const override;
  // Refused when another client holds the combination (the X server answers
  // BadAccess); nothing of it stays grabbed then.
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  std::expected<void, std::string> unregister(const Shortcut& shortcut) override;
  std::string render(const Shortcut& shortcut) const override { return shortcut.canonical; }

 private:
  struct Grab {
    std::uint8_t keycode;
    std::uint16_t modifiers;  // including one combination of lock modifiers
  };
  struct Entry {
    std::vector<std::uint8_t> keycodes;
    std::uint16_t modifiers = 0;  // without the lock modifiers
    std::shared_ptr<const Handler> handler;
  };
  // A grabbed key that went down: its release goes to the same handler, even
  // when the shortcut was unregistered meanwhile.
  struct Held {
    std::string canonical;
    std::shared_ptr<const Handler> handler;
  };

  X11ShortcutService() = default;
  void load_keyboard();  // under mutex_
  std::vector<Grab> grabs_for(const std::vector<std::uint8_t>& keycodes, std::uint16_t modifiers) const;
  std::expected<void, std::string> grab(const std::vector<Grab>& grabs);
  void ungrab(const std::vector<Grab>& grabs);
  std::expected<std::pair<std::vector<std::uint8_t>, std::uint16_t>, std::string> resolve(
      const ShortcutCombo& combo) const;
  void read_events();
  void on_key(std::uint8_t keycode, std::uint16_t state, bool pressed);
  void deliver(const std::shared_ptr<const Handler>& handler, std::string canonical, bool pressed);

  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
  std::weak_ptr<AppCore> core_;
  int wake_fd_ = -1;
  std::atomic<bool> running_{true};
  std::thread reader_;

  // Guards the keyboard tables and the registrations; grab requests are made
  // under it so that two registrations of one key cannot interleave.
  mutable std::mutex mutex_;
  std::uint8_t min_keycode_ = 8, max_keycode_ = 255;
  std::vector<std::uint32_t> keysyms_;  // (max - min + 1) * per_keycode_
  int per_keycode_ = 0;
  std::uint16_t alt_mask_ = 0, super_mask_ = 0;
  std::vector<std::uint16_t> lock_masks_;  // every combination of the lock modifiers, 0 first
  std::map<std::string, Entry> entries_;

  // Reader thread only.
  std::map<std::uint8_t, Held> held_;
};

}  // namespace vellacor::desktop
