/*
 * Carries out the settings pages' shortcut commands: each wrapper reads its arguments, calls the
 * matching function, and turns the result into JSON or an error. Two services can hold a
 * combination, the framework's and the native hook, and the stored implementation plus the
 * combination itself decide which one gets it. Changing a binding unregisters the old combination,
 * then validates, registers and stores the new one; switching implementation does this for the
 * default bindings and undoes itself if a registration fails. Key recording shares the hook's
 * state object with a detached thread, and stop has to clear what start set.
 */
#include "commands/bindings.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/setting_changes.hpp"
#include "core/log.hpp"
#include "kestu_keys/keymap.hpp"
#include "kestu_keys/listener.hpp"
#include "llm_client/text.hpp"
#include "settings/settings.hpp"
#include "shortcut/framework.hpp"
#include "shortcut/kestu_keys_state.hpp"
#include "shortcut/key_recording.hpp"
#include "shortcut/shortcut_layer.hpp"
#include "shortcut/shortcuts.hpp"

namespace vellacor::commands {

namespace {

using desktop::App;
using settings::KeyboardImplementation;
using shortcut::kLogTarget;

// Handled apart from the other bindings: a switch of implementation skips it, and a change to its
// stored entry neither validates nor registers anything.
constexpr std::string_view kCancelId = "cancel";
// A switch registers this binding only while post-processing is enabled in the settings.
constexpr std::string_view kPostProcessId = "transcribe_with_post_process";

// An ordinary reply whose success field is false. The command itself still succeeds, unlike with
// std::unexpected, which the page receives as a failed call.
BindingResponse refused(std::string error) { return {.success = false, .binding = std::nullopt, .error = error}; }

// The display form for logs and messages, such as "KestuKeys"; enum_text gives the form the page
// exchanges, such as "kestu_keys".
std::string_view log_name(KeyboardImplementation implementation) { return settings::variant_name(implementation); }

// Reverts the setting when the native hook cannot be started for a switch.
std::string revert_to_framework(const App& app, const std::string& error) {
  log::error(kLogTarget, "Failed to initialize KestuKeys: {}", error);
  settings::update_settings([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::framework; });
  // The switch has already unregistered the stored bindings by now, so the framework's service has
  // to register them again.
  shortcut::init_framework_shortcuts(app);
  return "Failed to initialize KestuKeys: " + error +
         ". The keyboard implementation was reverted to the framework's shortcut service.";
}

// Turns a typed result into what the dispatcher expects: an error passes through, a void success
// becomes null, and other values go through their to_json overload.
template <typename T>
CommandResult reply(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // Has to be decided at compile time, because a void result has no value to hand to to_json.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return to_json(*r);
  }
}

CommandResult change_binding_command(const App& app, const Args& a) {
  auto id = a.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto binding = a.get<std::string>("binding");
  if (!binding) return std::unexpected(binding.error());
  return reply(change_binding(app, *id, *binding));
}

// Adapts a function taking the app and an id to the plain signature the command table stores. Fn
// may return a BindingResponse or nothing, since reply handles both.
template <auto Fn>
CommandResult by_id(const App& app, const Args& a) {
  auto id = a.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  return reply(Fn(app, *id));
}

CommandResult change_keyboard_implementation_setting(const App& app, const Args& a) {
  auto text = a.get<std::string>("implementation");
  if (!text) return std::unexpected(text.error());
  return reply(change_keyboard_implementation(app, *text));
}

CommandResult get_keyboard_implementation(const App&, const Args&) {
  return Json(settings::enum_text(settings::get_settings().keyboard_implementation));
}

CommandResult start_recording_command(const App& app, const Args& a) {
  // The page has to send this argument as bindingId; a call that spells it binding_id is answered
  // as missing the key.
  auto id = a.get<std::string>("binding_id");
  if (!id) return std::unexpected(id.error());
  return reply(start_kestu_keys_recording(app, *id));
}

CommandResult stop_recording_command(const App& app, const Args&) { return reply(stop_kestu_keys_recording(app)); }

// Whether a shortcut made of "fn" can fire on this display at all: most X
// keymaps have no key that produces Fn, and onboarding then offers another.
CommandResult keymap_has_fn_key(const App&, const Args&) {
  auto has = kestu_keys::keymap_has_fn_key();
  // Failing to find out is an error of the command, kept distinct from the answer false.
  if (!has) return std::unexpected(std::move(has.error()));
  return Json(*has);
}

// A binding registered by a switch, and with which implementation, so that a
// failed switch can take it back.
struct Registered {
  settings::ShortcutBinding binding;
  // Tells the undo step which service to unregister from. The implementation alone would not do:
  // an fn binding sits with the hook even after a switch to the framework.
  bool hook = false;
};

// Registers with `implementation` as the switch routes it; the fn key always
// goes to the native hook.
std::expected<Registered, std::string> register_with(const App& app, const settings::ShortcutBinding& binding,
                                                     KeyboardImplementation implementation) {
  if (shortcut::binding_needs_kestu_keys(binding.current_binding, implementation)) {
    // The hook may not be running yet when the framework is the chosen implementation and only
    // this one binding needs it.
    if (auto e = shortcut::ensure_kestu_keys_state(app); !e) {
      log::error(kLogTarget, "Failed to initialize KestuKeys for shortcut '{}': {}", binding.id, e.error());
      return std::unexpected(std::move(e.error()));
    }
    if (auto r = shortcut::register_kestu_keys_binding(app, binding); !r) return std::unexpected(std::move(r.error()));
    return Registered{binding, true};
  }
  if (auto r = shortcut::register_framework_shortcut(app, binding); !r) return std::unexpected(std::move(r.error()));
  return Registered{binding, false};
}

// Guards both recording commands. It reads the setting rather than looking for the hook's state,
// because that state can exist while the framework is active, for instance after switching back.
std::expected<void, std::string> require_kestu_keys() {
  if (settings::get_settings().keyboard_implementation != KeyboardImplementation::kestu_keys)
    return std::unexpected(std::string("kestu-keys is not the active keyboard implementation"));
  return {};
}

}  // namespace

// All three keys are written in every reply, with null for an unset one, and in declaration order,
// which a test compares as text.
Json to_json(const BindingResponse& r) {
  Json o = Json::object();
  o["success"] = r.success;
  o["binding"] = r.binding ? Json(settings::serialize_shortcut_binding(*r.binding)) : Json(nullptr);
  o["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return o;
}

Json to_json(const ImplementationChangeResult& r) {
  Json o = Json::object();
  o["success"] = r.success;
  o["reset_bindings"] = Json(r.reset_bindings);
  return o;
}

std::map<std::string, settings::ShortcutBinding> get_bindings() { return settings::get_settings().bindings; }

// The old combination is unregistered before the new one is validated. When validation or the
// service then refuses, the store keeps the old combination but nothing is registered for it until
// resume_binding runs.
std::expected<BindingResponse, std::string> change_binding(const App& app, const std::string& id,
                                                           const std::string& binding) {
  // Only this test trims: the rest sees the text exactly as the page sent it.
  if (llm_client::trim_whitespace(binding).empty()) return std::unexpected(std::string("Binding cannot be empty"));

  auto s = settings::get_settings();
  settings::ShortcutBinding working;
  if (auto it = s.bindings.find(id); it != s.bindings.end()) {
    // Copies the whole entry, so its name and default combination survive; only current_binding is
    // replaced further down.
    working = it->second;
  } else {
    auto defaults = settings::default_app_settings();
    auto d = defaults.bindings.find(id);
    if (d == defaults.bindings.end()) {
      auto text = "Binding with id '" + id + "' not found in defaults";
      log::warn(kLogTarget, "change_binding error: {}", text);
      // An unknown id gives a reply with success false, whereas reset_binding answers the same
      // case with an error.
      return refused(std::move(text));
    }
    log::warn(kLogTarget, "Binding '{}' not found in settings, creating from defaults", id);
    working = d->second;
  }

  // The cancel combination is registered only while a dictation runs; here it
  // is only stored.
  if (id == kCancelId && s.bindings.contains(id)) {
    working.current_binding = binding;
    auto report = settings::update_settings([&](settings::AppSettings& fresh) { fresh.bindings[id] = working; });
    if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
    return BindingResponse{.success = true, .binding = working, .error = std::nullopt};
  }

  // Must run while working still holds the old combination. A failure is only logged, since the
  // binding may simply not be registered, for example after suspend_binding.
  if (auto r = shortcut::unregister_shortcut(app, working); !r)
    log::error(kLogTarget, "change_binding error: Failed to unregister shortcut: {}", r.error());

  // The rules depend on the active implementation: "ctrl+shift" is refused for the framework but
  // accepted by the hook, while "ctrl+foo" is refused by the hook as an unknown key.
  if (auto v = shortcut::validate_kestu_keys_shortcut(binding, s.keyboard_implementation); !v) {
    log::warn(kLogTarget, "change_binding validation error: {}", v.error());
    return std::unexpected(std::move(v.error()));
  }

  working.current_binding = binding;
  // A binding that may not be registered here is only stored.
  if (shortcut::binding_registrable(app, id)) {
    if (auto r = shortcut::register_shortcut(app, working); !r) {
      auto text = "Failed to register shortcut: " + r.error();
      log::error(kLogTarget, "change_binding error: {}", text);
      return refused(std::move(text));
    }
  }

  // Only this entry is replaced, in a fresh record, so that a change stored
  // meanwhile by another command is kept.
  auto report = settings::update_settings([&](settings::AppSettings& fresh) { fresh.bindings[id] = working; });
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return BindingResponse{.success = true, .binding = working, .error = std::nullopt};
}

// Goes through change_binding, so a reset unregisters, validates and registers in the same way,
// even when the default combination is already the current one.
std::expected<BindingResponse, std::string> reset_binding(const App& app, const std::string& id) {
  auto bindings = get_bindings();
  auto it = bindings.find(id);
  if (it == bindings.end()) {
    // Not stored: a default binding goes back to its default combination.
    auto defaults = settings::default_app_settings();
    auto d = defaults.bindings.find(id);
    if (d == defaults.bindings.end()) return std::unexpected("Binding with id '" + id + "' not found");
    // change_binding then builds the missing entry from the defaults and stores it.
    return change_binding(app, id, d->second.default_binding);
  }
  return change_binding(app, id, it->second.default_binding);
}

// Leaves the store alone, so resume_binding can find the combination again. An unknown id succeeds
// without effect, but suspending a binding that is not registered returns the service's error.
std::expected<void, std::string> suspend_binding(const App& app, const std::string& id) {
  auto bindings = get_bindings();
  auto it = bindings.find(id);
  if (it == bindings.end()) return {};
  if (auto r = shortcut::unregister_shortcut(app, it->second); !r) {
    log::error(kLogTarget, "suspend_binding error for id '{}': {}", id, r.error());
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Registers the stored combination. An id that is unknown or may not be registered here succeeds
// without effect. Cancel gets no special treatment, so resuming it does register it.
std::expected<void, std::string> resume_binding(const App& app, const std::string& id) {
  auto bindings = get_bindings();
  auto it = bindings.find(id);
  if (it == bindings.end() || !shortcut::binding_registrable(app, id)) return {};
  if (auto r = shortcut::register_shortcut(app, it->second); !r) {
    log::error(kLogTarget, "resume_binding error for id '{}': {}", id, r.error());
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation(const App& app,
                                                                                       const std::string& text) {
  const auto old_impl = settings::get_settings().keyboard_implementation;
  auto parsed = settings::enum_from_text<KeyboardImplementation>(text);
  if (!parsed) {
    log::warn(kLogTarget, "Invalid keyboard implementation '{}', defaulting to {}", text,
              settings::enum_text(KeyboardImplementation::framework));
  }
  // An unrecognised name counts as framework. Sent while the framework is active, it therefore
  // ends at the next line as no change; sent while the hook is active, it switches.
  const auto new_impl = parsed.value_or(KeyboardImplementation::framework);
  if (new_impl == old_impl) return ImplementationChangeResult{};

  log::info(kLogTarget, "Switching keyboard implementation from {} to {}", log_name(old_impl), log_name(new_impl));

  // Walks the stored bindings, not the defaults, so an entry outside the defaults is unregistered
  // too. Routing follows the old implementation, because that decided where each one was
  // registered.
  for (const auto& [id, binding] : get_bindings()) {
    if (id == kCancelId) continue;
    auto r = shortcut::binding_needs_kestu_keys(binding.current_binding, old_impl)
                 ? shortcut::unregister_kestu_keys_binding(app, binding)
                 : shortcut::unregister_framework_shortcut(app, binding);
    if (!r) log::warn(kLogTarget, "Failed to unregister shortcut '{}' during switch: {}", id, r.error());
  }

  settings::update_settings([&](settings::AppSettings& s) { s.keyboard_implementation = new_impl; });

  // The hook's state outlives a switch back to the framework, so this start happens only when none
  // exists yet. On this path no binding is validated or reset, and no change event is emitted.
  if (new_impl == KeyboardImplementation::kestu_keys && !shortcut::lookup_kestu_keys_state(app)) {
    // Starting the hook registers every binding with it.
    if (auto r = shortcut::init_kestu_keys_shortcuts(app); !r) return std::unexpected(revert_to_framework(app, r.error()));
    return ImplementationChangeResult{};
  }

  ImplementationChangeResult result;
  const auto defaults = settings::default_app_settings().bindings;
  // Taken before any reset is written, so it still holds the user's own combinations. The undo
  // below registers from it.
  const auto stored = settings::get_settings();
  // Replacements wait here until every registration has succeeded; a failed switch therefore
  // leaves the stored combinations untouched.
  std::map<std::string, settings::ShortcutBinding> reset;
  std::vector<Registered> registered;
  std::vector<std::string> failures;
  // Only ids with a default are registered again. A stored binding outside the defaults was
  // unregistered above and stays so, though its entry is kept.
  for (const auto& [id, default_binding] : defaults) {
    if (id == kCancelId) continue;
    if (id == kPostProcessId && !stored.post_process_enabled) continue;
    if (!shortcut::binding_registrable(app, id)) continue;
    auto it = stored.bindings.find(id);
    auto working = it != stored.bindings.end() ? it->second : default_binding;

    // Switching to the framework with "ctrl+shift" on the post-processing binding, for example,
    // puts back its default "option+shift+space" and reports the id to the page.
    if (auto v = shortcut::validate_kestu_keys_shortcut(working.current_binding, new_impl); !v) {
      log::info(kLogTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                working.current_binding, log_name(new_impl), v.error());
      working.current_binding = default_binding.current_binding;
      reset[id] = working;
      result.reset_bindings.push_back(id);
    }

    auto r = register_with(app, working, new_impl);
    if (r) {
      registered.push_back(*r);
    } else {
      log::error(kLogTarget, "Failed to register shortcut '{}' for {}: {}", id, log_name(new_impl), r.error());
      // The loop carries on after a failure, so that the final message names every binding that
      // could not be registered.
      failures.push_back(fmt::format("'{}' ({})", id, r.error()));
    }
  }

  if (!failures.empty()) {
    // Answering success here would leave the user without these shortcuts:
    // the switch is undone and every binding goes back to the old
    // implementation, unchanged.
    for (const auto& done : registered) {
      auto r = done.hook ? shortcut::unregister_kestu_keys_binding(app, done.binding)
                         : shortcut::unregister_framework_shortcut(app, done.binding);
      if (!r) log::warn(kLogTarget, "Failed to unregister shortcut '{}' while reverting: {}", done.binding.id, r.error());
    }
    settings::update_settings([&](settings::AppSettings& s) { s.keyboard_implementation = old_impl; });
    for (const auto& [id, default_binding] : defaults) {
      if (id == kCancelId) continue;
      if (id == kPostProcessId && !stored.post_process_enabled) continue;
      if (!shortcut::binding_registrable(app, id)) continue;
      auto it = stored.bindings.find(id);
      const auto& binding = it != stored.bindings.end() ? it->second : default_binding;
      // Failures here are only logged, as the caller is getting an error in any case.
      if (auto r = register_with(app, binding, old_impl); !r)
        log::error(kLogTarget, "Failed to register shortcut '{}' for {}: {}", id, log_name(old_impl), r.error());
    }
    // Two failures read "Failed to register shortcuts with", the implementation's name, then both
    // ids with their errors, separated by a semicolon.
    auto text = fmt::format("Failed to register {} with {}: {}. The keyboard implementation stays {}.",
                            failures.size() == 1 ? "shortcut" : "shortcuts", log_name(new_impl),
                            fmt::join(failures, "; "), log_name(old_impl));
    log::error(kLogTarget, "{}", text);
    return std::unexpected(std::move(text));
  }

  if (!reset.empty()) {
    settings::update_settings([&](settings::AppSettings& s) {
      for (const auto& [id, binding] : reset) s.bindings[id] = binding;
    });
  }

  Json payload = Json::object();
  payload["setting"] = "keyboard_implementation";
  // The text as the page sent it, so an unrecognised name is announced unchanged although the
  // framework was stored.
  payload["value"] = text;
  payload["reset_bindings"] = result.reset_bindings;
  emit_settings_changed(app, std::move(payload));

  log::info(kLogTarget, "Keyboard implementation switched to {}", log_name(new_impl));
  return result;
}

std::expected<void, std::string> start_kestu_keys_recording(const App& app, const std::string& binding_id) {
  if (auto r = require_kestu_keys(); !r) return r;
  auto state = shortcut::lookup_kestu_keys_state(app);
  if (!state) return std::unexpected(std::string("KestuKeysState not initialized"));
  // Claimed in one step, so two pages starting together cannot both pass.
  bool idle = false;
  // On failure the exchange overwrites idle with the value it found, which is why a local variable
  // is passed.
  if (!state->recording.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
    return std::unexpected(std::string("Already recording"));

  auto listener = kestu_keys::start_listener(nullptr);
  if (!listener) {
    // Without this, each later start would be answered "Already recording".
    state->recording.store(false, std::memory_order_release);
    return std::unexpected("Failed to create keyboard listener: " + listener.error().message());
  }
  std::shared_ptr<std::atomic<bool>> running;
  {
    std::lock_guard lock(state->recording_listener_mutex);
    state->recording_listener = std::move(*listener);
    // A fresh flag per recording: the thread of a recording stopped just
    // before has its own flag, already down, and cannot be revived.
    state->running = std::make_shared<std::atomic<bool>>(true);
    // The thread's own share of the flag: a later start replaces the pointer in the state, but not
    // this copy.
    running = state->running;
  }
  {
    std::lock_guard lock(state->recording_binding_mutex);
    state->recording_binding_id = binding_id;
  }

  try {
    // The thread is detached and can outlive this call, so it receives its own App and flag
    // instead of references.
    std::thread(shortcut::key_recording_loop, App(app), std::move(running)).detach();
  } catch (const std::system_error& e) {
    // No thread, no recording: everything set above is undone.
    (void)stop_kestu_keys_recording(app);
    return std::unexpected("Failed to start key recording: " + std::string(e.what()));
  }
  log::debug(kLogTarget, "Started kestu-keys recording mode");
  return {};
}

// Undoes what start set up. Calling it with no recording running succeeds, so callers need not
// check first.
std::expected<void, std::string> stop_kestu_keys_recording(const App& app) {
  if (auto r = require_kestu_keys(); !r) return r;
  auto state = shortcut::lookup_kestu_keys_state(app);
  if (!state) return std::unexpected(std::string("KestuKeysState not initialized"));
  {
    std::lock_guard lock(state->recording_listener_mutex);
    // Lowered under the mutex that start holds while replacing the flag, so the pointer cannot
    // change during the store.
    state->running->store(false, std::memory_order_release);
    state->recording_listener.reset();
  }
  state->recording.store(false, std::memory_order_release);
  {
    std::lock_guard lock(state->recording_binding_mutex);
    state->recording_binding_id.reset();
  }
  log::debug(kLogTarget, "Stopped kestu-keys recording mode");
  return {};
}

void register_binding_commands(CommandTable& table) {
  // The strings are the names the pages call. The functions must be captureless with this exact
  // signature, as the table holds plain pointers.
  const std::pair<const char*, CommandResult (*)(const App&, const Args&)> commands[] = {
      {"change_binding", change_binding_command},
      {"reset_binding", by_id<reset_binding>},
      {"suspend_binding", by_id<suspend_binding>},
      {"resume_binding", by_id<resume_binding>},
      {"change_keyboard_implementation_setting", change_keyboard_implementation_setting},
      {"get_keyboard_implementation", get_keyboard_implementation},
      {"start_kestu_keys_recording", start_recording_command},
      {"stop_kestu_keys_recording", stop_recording_command},
      {"keymap_has_fn_key", keymap_has_fn_key},
  };
  for (auto [name, body] : commands) table.add(name, Mode::sync, body);
}

}  // namespace vellacor::commands
