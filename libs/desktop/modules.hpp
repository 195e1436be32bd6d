#pragma once
// The framework's own module commands: events, application version, process
// restart, dialogs, file reading, the opener, deep links, the system locale
// and the window queries. Other modules (the updater, the permission checks)
// register theirs through App::register_module_command.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace vellacor::desktop {

void register_framework_modules(const App& app);

// "de_AT.UTF-8" -> "de-AT", "sr_RS@latin" -> "sr-RS"; nothing for "C",
// "POSIX" or a text that is no locale name.
std::optional<std::string> bcp47_from_posix(std::string_view locale);
// The locale of messages as the environment sets it (LC_ALL, LC_MESSAGES,
// LANG, in this order of precedence).
std::optional<std::string> system_locale();

// A URL pattern of the opener's scope: "*" stands for any text.
bool url_pattern_match(std::string_view pattern, std::string_view url);

}  // namespace vellacor::desktop
