/*
 * Checks shortcut bindings and registers or removes them through the global shortcut service held
 * in the app's state. Registration runs in a fixed order: validate the text, require the service,
 * parse, refuse duplicates, then hand over a handler that forwards key events to the actions
 * module. Removal parses the binding text again to find what to unregister. Failures are logged
 * and returned as error text.
 */
#include "shortcut/framework.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "core/log.hpp"
#include "shortcut/shortcut_layer.hpp"

namespace vellacor::shortcut {
namespace {

std::shared_ptr<GlobalShortcutService> service_of(const desktop::App& app) {
  // May be null when no service is installed, so both callers test the result before parsing.
  return app.try_state<GlobalShortcutService>();
}

}  // namespace

std::expected<void, std::string> validate_framework_shortcut(std::string_view text, std::string_view service_name) {
  auto parts = desktop::shortcut_parts(text);
  if (parts.size() == 1 && parts[0].empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  // Parts are compared exactly, here and in the modifier table, so only these lower-case spellings
  // match.
  if (std::ranges::any_of(parts, [](const std::string& p) { return p == "fn" || p == "function"; }))
    return std::unexpected(fmt::format("The 'fn' key is not supported by {} global shortcuts", service_name));
  static constexpr std::array<std::string_view, 11> modifiers = {"alt",    "cmd",     "win",     "ctrl",
                                                                 "meta",   "shift",   "super",   "option",
                                                                 "control", "command", "windows"};
  // Parts "ctrl" and "shift" are both in the table and are rejected; adding "a" makes the test
  // false and the text passes. An empty list would also be rejected here, since all_of is true for
  // no elements.
  if (std::ranges::all_of(parts, [](const std::string& p) { return std::ranges::find(modifiers, p) != modifiers.end(); }))
    return std::unexpected(fmt::format(
        "{} shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers", service_name));
  return {};
}

std::expected<void, std::string> register_framework_shortcut(const desktop::App& app,
                                                             settings::ShortcutBinding binding) {
  const std::string& s = binding.current_binding;
  auto service = service_of(app);
  // Runs before the null check, so a bad binding gets its own error even without a service; the
  // fallback name only fills in the message.
  if (auto v = validate_framework_shortcut(s, service ? service->name() : kDefaultServiceName); !v) {
    log::warn(kLogTarget, "register_framework_shortcut validation error for binding '{}': {}", s, v.error());
    return v;
  }
  if (!service) {
    // Start-up installs the service before anything registers; say so
    // instead of failing without a trace.
    log::error(kLogTarget, "register_framework_shortcut: the global shortcut service is not available");
    return std::unexpected(std::string("The global shortcut service is not available"));
  }
  auto shortcut = service->parse(s);
  if (!shortcut) {
    auto m = fmt::format("Failed to parse shortcut '{}': {}", s, shortcut.error());
    log::error(kLogTarget, "register_framework_shortcut parse error: {}", m);
    return std::unexpected(m);
  }
  if (service->is_registered(*shortcut)) {
    auto m = fmt::format("Shortcut '{}' is already in use", s);
    log::warn(kLogTarget, "register_framework_shortcut duplicate error: {}", m);
    return std::unexpected(m);
  }
  // The id and shortcut are copied because binding ends with this call while the handler lives on.
  // The weak pointer keeps a handler stored by the service from keeping that service alive.
  auto handler = [id = binding.id, own = *shortcut, weak = std::weak_ptr<GlobalShortcutService>(service)](
                     const desktop::App& a, const GlobalShortcutService::Shortcut& fired, bool pressed) {
    // Events for any other shortcut are dropped, so this id only reacts to its own keys.
    if (!(fired == own)) return;
    auto svc = weak.lock();
    if (!svc) return;
    actions::handle_shortcut_event(a, id, svc->render(fired), pressed);
  };
  if (auto r = service->register_shortcut(*shortcut, std::move(handler)); !r) {
    auto m = fmt::format("Couldn't register shortcut '{}': {}", s, r.error());
    log::error(kLogTarget, "register_framework_shortcut registration error: {}", m);
    return std::unexpected(m);
  }
  return {};
}

std::expected<void, std::string> unregister_framework_shortcut(const desktop::App& app,
                                                               settings::ShortcutBinding binding) {
  const std::string& s = binding.current_binding;
  auto service = service_of(app);
  if (!service) {
    log::error(kLogTarget, "unregister_framework_shortcut: the global shortcut service is not available");
    return std::unexpected(std::string("The global shortcut service is not available"));
  }
  // The lookup uses the text, not the id, so current_binding must still hold the registered
  // shortcut; unregister before changing it.
  auto shortcut = service->parse(s);
  if (!shortcut) {
    auto m = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", s, shortcut.error());
    log::error(kLogTarget, "unregister_framework_shortcut parse error: {}", m);
    return std::unexpected(m);
  }
  if (auto r = service->unregister(*shortcut); !r) {
    auto m = fmt::format("Failed to unregister shortcut '{}': {}", s, r.error());
    log::error(kLogTarget, "unregister_framework_shortcut error: {}", m);
    return std::unexpected(m);
  }
  return {};
}

settings::ShortcutBinding clone_shortcut_binding(const settings::ShortcutBinding& binding) { return binding; }

}  // namespace vellacor::shortcut
