#pragma once
// Bindings served by the desktop framework's global-shortcut service.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::shortcut {

inline constexpr std::string_view kDefaultServiceName = "Desktop";

// The desktop layer's global-shortcut service as this module uses it; the
// desktop layer registers its implementation as managed state under this
// type. Not provided by libs/desktop yet (left for the desktop layer).
class GlobalShortcutService {
 public:
  // The service's own value of a parsed combination; equal values are the
  // same shortcut.
  struct Shortcut {
    std::string canonical;
    bool operator==(const Shortcut&) const = default;
  };
  using Handler = std::function<void(const desktop::App&, const Shortcut& fired, bool pressed)>;

  virtual ~GlobalShortcutService() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<Shortcut, std::string> parse(std::string_view text) const = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, Handler handler) = 0;
  // Drops the handler too.
  virtual std::expected<void, std::string> unregister(const Shortcut& shortcut) = 0;
  virtual std::string render(const Shortcut& shortcut) const = 0;
};

// Refuses what the service cannot serve: an empty text, the fn key, and
// modifiers without a main key. `service_name` names it in the messages.
std::expected<void, std::string> validate_framework_shortcut(std::string_view text,
                                                             std::string_view service_name = kDefaultServiceName);
std::expected<void, std::string> register_framework_shortcut(const desktop::App& app,
                                                             settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_framework_shortcut(const desktop::App& app,
                                                               settings::ShortcutBinding binding);
settings::ShortcutBinding clone_shortcut_binding(const settings::ShortcutBinding& binding);

}  // namespace vellacor::shortcut
