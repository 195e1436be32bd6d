#pragma once
// The native keyboard hook as the rest of the program reaches it: one
// long-lived manager thread owns the hook, maps bindings to its registrations
// and turns each hotkey event into a shortcut event. Callers register and
// unregister by sending a command and waiting for the reply.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.hpp"
#include "desktop/app.hpp"
#include "kestu_keys/hotkey.hpp"
#include "kestu_keys/listener.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::shortcut {

using ShortcutEventFn =
    std::function<void(const desktop::App&, std::string_view binding_id, std::string_view hotkey, bool pressed)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How long the press of a modifier-only hotkey waits for a longer
// combination with the same modifiers before it counts on its own.
inline constexpr std::chrono::milliseconds kModifierOnlyHoldBack{140};

struct KestuKeysCommand {
  // Wake: the hook has events waiting; carries nothing itself.
  enum class Kind { Register, Unregister, Shutdown, Wake };
  using Reply = std::expected<void, std::string>;
  Kind kind = Kind::Shutdown;
  std::string binding_id;
  std::string hotkey;
  core::Sender<Reply> reply;
};

class KestuKeysState {
 public:
  struct Options {
    ShortcutEventFn on_event;  // default: actions::handle_shortcut_event
    MonotonicClock clock;      // default: std::chrono::steady_clock::now
  };

  // Starts the manager thread; does not wait for it.
  static std::shared_ptr<KestuKeysState> create(const desktop::App& app, Options options = {});
  ~KestuKeysState();
  KestuKeysState(const KestuKeysState&) = delete;
  KestuKeysState& operator=(const KestuKeysState&) = delete;

  std::expected<void, std::string> register_binding(const settings::ShortcutBinding& binding);
  std::expected<void, std::string> unregister(std::string_view binding_id);

  // Key-recording mode's slots, used by key recording.
  std::mutex recording_listener_mutex;
  std::optional<kestu_keys::KeyboardListener> recording_listener;
  std::mutex recording_binding_mutex;
  std::optional<std::string> recording_binding_id;
  // The current recording's flag; replaced and cleared under
  // recording_listener_mutex, each recording thread holding its own.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> recording{false};

 private:
  KestuKeysState() = default;
  std::expected<void, std::string> send(KestuKeysCommand::Kind kind, std::string binding_id, std::string hotkey,
                                        std::string_view verb);

  std::mutex command_mutex_;
  core::Sender<KestuKeysCommand> command_sender_;
  std::mutex thread_mutex_;
  std::optional<std::thread> manager_thread_;
};

// The state registered with the application, if any.
std::shared_ptr<KestuKeysState> lookup_kestu_keys_state(const desktop::App& app);

// "Hotkey { modifiers: CTRL_LEFT | CTRL_RIGHT, key: A }", for the logs.
std::string hotkey_debug(const kestu_keys::Hotkey& hotkey);

}  // namespace vellacor::shortcut
