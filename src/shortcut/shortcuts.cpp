/*
 * Sends each shortcut binding to the framework's shortcut service or to the native keyboard hook.
 * Registering, unregistering and validating follow the implementation in the settings, except that
 * a combination with fn goes to the hook either way; the start-up and cancel paths address one
 * side directly. The hook's state is managed state of the application: start-up and
 * register_shortcut create it, while unregistering and cancel only look it up. install() publishes
 * the layer, which forwards to the free functions here, and the cancel hooks, whose tasks run one
 * at a time.
 */
#include "shortcut/shortcuts.hpp"

#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "kestu_keys/hotkey.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "remote_stt/offered.hpp"
#include "settings/defaults.hpp"
#include "settings/store.hpp"
#include "shortcut/framework.hpp"
#include "shortcut/kestu_keys_state.hpp"
#include "shortcut/shortcut_layer.hpp"

namespace vellacor::shortcut {
namespace {

// Trims Unicode white space and lower-cases ASCII, which is all the "fn"
// test needs.
std::string trim_lower(std::string_view s) {
  std::string out(core::trim_unicode_white_space(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The bindings registered at start-up: the defaults (stored versions where
// there are), without "cancel", unless post-processing is on without
// "transcribe_with_post_process", and without "toggle_chat" when there is no
// remote service for the chat panel to ask.
std::vector<settings::ShortcutBinding> startup_set(const desktop::App& app, const settings::AppSettings& defaults,
                                                   const settings::AppSettings& stored) {
  std::vector<settings::ShortcutBinding> out;
  // The defaults decide which ids are considered: a stored binding with an id they lack is not
  // registered, and a stored entry only replaces the default of the same id.
  for (const auto& [id, default_binding] : defaults.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
    if (!binding_registrable(app, id)) continue;
    auto it = stored.bindings.find(id);
    out.push_back(it != stored.bindings.end() ? it->second : default_binding);
  }
  return out;
}

class Layer final : public ShortcutLayer {
 public:
  std::expected<void, std::string> init_kestu_keys_shortcuts(const desktop::App& app) override {
    // The qualification matters: inside this class the bare name finds the member, which would
    // call itself without end.
    return shortcut::init_kestu_keys_shortcuts(app);
  }
  std::expected<void, std::string> register_shortcut(const desktop::App& app,
                                                     const settings::ShortcutBinding& binding) override {
    return shortcut::register_shortcut(app, binding);
  }
  void init_framework_shortcuts(const desktop::App& app) override { shortcut::init_framework_shortcuts(app); }
};

// The result points into `s`, so callers hold the settings object in a local while they use it.
// Null means there is no cancel binding.
const settings::ShortcutBinding* find_cancel(const settings::AppSettings& s) {
  auto it = s.bindings.find("cancel");
  return it == s.bindings.end() ? nullptr : &it->second;
}

// One strand for the cancel shortcut's tasks, so that the last call decides
// the final state even when a registration and an unregistration are
// started close together.
class CancelTasks : public std::enable_shared_from_this<CancelTasks> {
 public:
  // Queues the task and starts a drain only when none is running. If a registration is still
  // running when the unregistration arrives, the second call just appends, and the same drain runs
  // it afterwards.
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
    // The captured pointer keeps this object alive until the queue is empty, so a shared_ptr must
    // own it. The mutex is still held and drain() locks it, so the task must not run inside this
    // call.
    core::Runtime::global().spawn_dictation([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        // Finding the queue empty and clearing running_ happen under one lock. Otherwise a task
        // appended between the two would see a running drain, start none, and stay in the queue.
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        task = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
      task();
    }
  }
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  bool running_ = false;
};

void register_cancel_shortcut_framework(const desktop::App& app) {
  const auto s = settings::current_settings();
  auto* cancel = find_cancel(*s);
  if (!cancel) return;
  if (auto r = register_framework_shortcut(app, clone_shortcut_binding(*cancel)); !r)
    log::error(kLogTarget, "Failed to register cancel shortcut: {}", r.error());
}

void register_cancel_shortcut_kestu(const desktop::App& app) {
  const auto s = settings::current_settings();
  auto* cancel = find_cancel(*s);
  if (!cancel) return;
  // Looks the state up without creating it, so cancel has no effect, and logs nothing, while the
  // hook has not been started.
  auto state = lookup_kestu_keys_state(app);
  if (!state) return;
  if (auto r = state->register_binding(clone_shortcut_binding(*cancel)); !r)
    log::error(kLogTarget, "Failed to register cancel shortcut: {}", r.error());
}

// The result is dropped because there may be nothing registered, for example after a refused
// registration, and the wanted state is then already reached.
void unregister_cancel_shortcut_framework(const desktop::App& app) {
  const auto s = settings::current_settings();
  auto* cancel = find_cancel(*s);
  if (!cancel) return;
  (void)unregister_framework_shortcut(app, clone_shortcut_binding(*cancel));
}

void unregister_cancel_shortcut_kestu(const desktop::App& app) {
  const auto s = settings::current_settings();
  auto* cancel = find_cancel(*s);
  if (!cancel) return;
  if (auto state = lookup_kestu_keys_state(app)) (void)state->unregister(cancel->id);
}

// Both hooks share one CancelTasks; with one each, a registration and the unregistration after it
// could run in either order.
std::shared_ptr<overlay::CancelShortcutHooks> cancel_hooks() {
  auto tasks = std::make_shared<CancelTasks>();
  auto hooks = std::make_shared<overlay::CancelShortcutHooks>();
  hooks->register_cancel_shortcut = [tasks](const desktop::App& app) {
    // Read at call time and captured by value: a later change of the setting does not redirect a
    // queued task. `app` is copied too, as the task may outlive the caller's reference.
    bool kestu = settings::current_settings()->keyboard_implementation == settings::KeyboardImplementation::kestu_keys;
    tasks->run([app, kestu] {
      if (kestu)
        register_cancel_shortcut_kestu(app);
      else
        register_cancel_shortcut_framework(app);
    });
  };
  hooks->unregister_cancel_shortcut = [tasks](const desktop::App& app) {
    bool kestu = settings::current_settings()->keyboard_implementation == settings::KeyboardImplementation::kestu_keys;
    tasks->run([app, kestu] {
      if (kestu)
        unregister_cancel_shortcut_kestu(app);
      else
        unregister_cancel_shortcut_framework(app);
    });
  };
  return hooks;
}

}  // namespace

// Compares whole parts between plus signs, trimmed and in lower case. "Ctrl + Function + A" gives
// "ctrl", then "function", and returns true; "fnord" is one part and does not match. Empty text is
// a single empty part and gives false.
bool binding_needs_kestu_keys(std::string_view combination, settings::KeyboardImplementation implementation) {
  if (implementation == settings::KeyboardImplementation::kestu_keys) return true;
  std::size_t pos = 0;
  for (;;) {
    std::size_t plus = combination.find('+', pos);
    auto part = trim_lower(combination.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos));
    if (part == "fn" || part == "function") return true;
    if (plus == std::string_view::npos) return false;
    pos = plus + 1;
  }
}

bool binding_registrable(const desktop::App& app, std::string_view id) {
  return id != "toggle_chat" || remote_stt::remote_service_offered(app);
}

std::expected<void, std::string> register_shortcut(const desktop::App& app, settings::ShortcutBinding binding) {
  auto s = settings::get_settings();
  // The state has to exist first, as register_kestu_keys_binding returns an error without it. This
  // lets an fn binding reach the hook while the framework is selected.
  if (binding_needs_kestu_keys(binding.current_binding, s.keyboard_implementation)) {
    (void)ensure_kestu_keys_state(app);
    return register_kestu_keys_binding(app, std::move(binding));
  }
  return register_framework_shortcut(app, std::move(binding));
}

// Chooses by the present setting and the given combination, so both must still lead to the side
// where the registration was made. Creates no hook state; without one the hook side returns an
// error.
std::expected<void, std::string> unregister_shortcut(const desktop::App& app, settings::ShortcutBinding binding) {
  auto s = settings::get_settings();
  if (binding_needs_kestu_keys(binding.current_binding, s.keyboard_implementation))
    return unregister_kestu_keys_binding(app, std::move(binding));
  return unregister_framework_shortcut(app, std::move(binding));
}

std::expected<void, std::string> validate_kestu_keys_shortcut(std::string_view combination,
                                                              settings::KeyboardImplementation implementation) {
  if (!binding_needs_kestu_keys(combination, implementation)) return validate_framework_shortcut(combination);
  if (trim_lower(combination).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  if (auto h = kestu_keys::Hotkey::parse(combination); !h)
    return std::unexpected("Invalid shortcut for KestuKeys: " + h.error().message());
  return {};
}

std::expected<void, std::string> ensure_kestu_keys_state(const desktop::App& app) {
  if (lookup_kestu_keys_state(app)) return {};
  // Two callers racing here both create one; the registry keeps the first.
  desktop::App(app).manage(KestuKeysState::create(app));
  return {};
}

std::expected<void, std::string> register_kestu_keys_binding(const desktop::App& app,
                                                             settings::ShortcutBinding binding) {
  auto state = lookup_kestu_keys_state(app);
  if (!state) return std::unexpected(std::string("KestuKeysState not initialized"));
  return state->register_binding(binding);
}

std::expected<void, std::string> unregister_kestu_keys_binding(const desktop::App& app,
                                                               settings::ShortcutBinding binding) {
  auto state = lookup_kestu_keys_state(app);
  if (!state) return std::unexpected(std::string("KestuKeysState not initialized"));
  return state->unregister(binding.id);
}

std::expected<void, std::string> init_kestu_keys_shortcuts(const desktop::App& app) {
  // The bindings are registered on the local state before it becomes managed, so a lookup does not
  // find it half filled.
  auto state = KestuKeysState::create(app);
  auto defaults = settings::default_app_settings();
  auto stored = settings::load_or_create_app_settings();
  for (const auto& binding : startup_set(app, defaults, stored))
    if (auto r = state->register_binding(binding); !r)
      log::error(kLogTarget, "Failed to register kestu-keys shortcut {} during init: {}", binding.id, r.error());
  // When one is registered already it stays; ours goes with its registrations.
  desktop::App(app).manage(std::move(state));
  log::info(kLogTarget, "kestu-keys shortcuts initialized");
  return {};
}

void init_framework_shortcuts(const desktop::App& app) {
  auto defaults = settings::default_app_settings();
  auto stored = settings::load_or_create_app_settings();
  for (const auto& binding : startup_set(app, defaults, stored))
    if (auto r = register_framework_shortcut(app, binding); !r)
      log::error(kLogTarget, "Failed to register shortcut {} during init: {}", binding.id, r.error());
}

void install(const desktop::App& app) {
  desktop::App a(app);
  // The explicit type is the one callers ask for; deduced from the argument it would be Layer,
  // which code outside this file cannot name.
  a.manage<ShortcutLayer>(std::make_shared<Layer>());
  a.manage(cancel_hooks());
}

}  // namespace vellacor::shortcut
