#pragma once
// The per-user directories of the application on a freedesktop system.
#include <filesystem>
#include <string_view>

#include "desktop/types.hpp"

namespace vellacor::desktop {

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
std::filesystem::path app_data_dir(std::string_view identifier);
// $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state/<identifier>/logs).
std::filesystem::path app_log_dir(std::string_view identifier);
// $XDG_CONFIG_HOME (default ~/.config).
std::filesystem::path user_config_dir();
// Directory of the running executable.
std::filesystem::path executable_dir();

// The application's resource `relative` (for example
// "resources/models/silero_vad_v4.onnx"): looked up beside the executable,
// then in the build tree and the source tree this binary was built from (the
// build generates some resources, setup installs others). When it exists in
// none of them, the path beside the executable. A path that is absolute or
// leaves the resource directory is an error.
Expected<std::filesystem::path> resolve_resource(std::string_view relative);

}  // namespace vellacor::desktop
