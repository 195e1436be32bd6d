#pragma once
// The keyboard hook proper: a listener thread that watches every key and
// mouse button on the X display, tracks the held modifiers by side, reports
// raw events, and swallows the keys of registered hotkeys; and a manager that
// turns raw events into presses and releases of registered hotkeys.
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/channel.hpp"
#include "kestu_keys/hotkey.hpp"

namespace vellacor::kestu_keys {

struct KeyEvent {
  std::optional<Modifiers> changed_modifier;  // one bit: a modifier key went down or up
  Modifiers modifiers = 0;                    // held after the event
  bool pressed = false;
  std::optional<Key> key;
  bool operator==(const KeyEvent&) const = default;
};

// The hotkeys whose keys the listener swallows; shared by a manager and its
// listener. Whoever changes it asks the listener thread to re-apply its
// grabs (TapControl::request_grabs).
struct RegisteredHotkeys {
  std::mutex mutex;
  std::unordered_set<Hotkey> hotkeys;
};

bool modifiers_match(Modifiers registered, Modifiers held);
bool is_registered_match(const std::shared_ptr<RegisteredHotkeys>& set, Modifiers held, std::optional<Key> key);

// Modifier tracking and raw-event reporting, independent of the display
// connection that feeds it. Runs on the listener thread only.
class TapState {
 public:
  TapState(core::Sender<KeyEvent> events, std::shared_ptr<RegisteredHotkeys> registered)
      : events_(std::move(events)), registered_(std::move(registered)) {}

  Modifiers held() const { return modifiers_; }
  // A modifier key went down or up.
  void modifier_key(Modifiers bit, bool down);
  // Any other key; nothing is reported for an unknown key while fn is held.
  void key(std::optional<Key> key, bool down);
  // Caps lock reports its new locked state.
  void caps_lock_toggled(bool locked);
  void button(Key button, bool down);
  // Brings the tracked set in line with the generic modifier state the
  // server reports (a modifier held before the listener started counts as
  // its left side).
  void sync_generic(bool shift, bool ctrl, bool opt, bool cmd);
  // Whether a press of this key (or modifier bit) now belongs to a
  // registered hotkey and is kept from the focused application.
  bool swallows(std::optional<Key> key, Modifiers modifier_bit) const;

 private:
  void send(KeyEvent e) { (void)events_.try_send(e); }
  core::Sender<KeyEvent> events_;
  std::shared_ptr<RegisteredHotkeys> registered_;
  Modifiers modifiers_ = 0;
};

// Shared between a listener and its thread.
struct TapControl {
  std::atomic<bool> running{true};
  int wake_fd = -1;  // eventfd that wakes the thread
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t requested = 0;  // grab generation asked for
  std::uint64_t applied = 0;    // grab generation in force
  bool ended = false;
  ~TapControl();
  // Asks the thread to bring its grabs in line with the registered set and
  // waits until it has (or has ended).
  void request_grabs();
};

class KeyboardListener {
 public:
  KeyboardListener(KeyboardListener&&) noexcept = default;
  KeyboardListener& operator=(KeyboardListener&&) noexcept = default;
  ~KeyboardListener();

  std::optional<KeyEvent> try_recv();
  std::expected<KeyEvent, HotkeyError> recv_timeout(std::chrono::milliseconds timeout);
  // Waits for the next event; an error once the listener's thread has ended.
  std::expected<KeyEvent, HotkeyError> recv();

 private:
  friend std::expected<KeyboardListener, HotkeyError> start_listener(std::shared_ptr<RegisteredHotkeys>);
  friend class HotkeyManager;
  KeyboardListener() = default;
  void stop();

  core::Receiver<KeyEvent> events_;
  std::shared_ptr<TapControl> control_;
  std::thread thread_;
  std::shared_ptr<RegisteredHotkeys> registered_;
};

// Opens its own connection to $DISPLAY and returns once it listens.
std::expected<KeyboardListener, HotkeyError> start_listener(std::shared_ptr<RegisteredHotkeys> registered);

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state;
  bool operator==(const HotkeyEvent&) const = default;
};

class HotkeyManager {
 public:
  // `on_event`, when given, runs on the dispatch thread after events were
  // queued, so that an owner waiting on something else can be woken.
  static std::expected<std::unique_ptr<HotkeyManager>, HotkeyError> create(std::function<void()> on_event = {});
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  std::expected<HotkeyId, HotkeyError> register_hotkey(const Hotkey& hotkey);
  std::expected<void, HotkeyError> unregister(HotkeyId id);
  std::optional<HotkeyEvent> try_recv();
  // Waits for the next event; for callers that have nothing else to do.
  std::optional<HotkeyEvent> recv_timeout(std::chrono::milliseconds timeout);

 private:
  struct Registry {
    std::mutex mutex;
    std::unordered_map<HotkeyId, Hotkey> hotkeys;
    std::unordered_set<HotkeyId> active;
    std::uint32_t next_id = 0;
  };
  HotkeyManager() = default;
  static void dispatch(KeyboardListener listener, core::Sender<HotkeyEvent> out, std::shared_ptr<Registry> registry,
                       std::shared_ptr<std::atomic<bool>> running, std::function<void()> on_event);

  core::Receiver<HotkeyEvent> events_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
  std::shared_ptr<RegisteredHotkeys> registered_;
  // The dispatch thread owns the listener; registration reaches its grab
  // control through this.
  std::shared_ptr<TapControl> control_;
};

}  // namespace vellacor::kestu_keys
