#pragma once
// The per-user directories of the application on a freedesktop system.
#include <filesystem>
#include <string_view>

namespace vellacor::desktop {

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
std::filesystem::path app_data_dir(std::string_view identifier);
// $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state/<identifier>/logs).
std::filesystem::path app_log_dir(std::string_view identifier);
// $XDG_CONFIG_HOME (default ~/.config).
std::filesystem::path user_config_dir();
// Directory of the running executable.
std::filesystem::path executable_dir();

}  // namespace vellacor::desktop
